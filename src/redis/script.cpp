// Server-side scripts: digest once, send by digest, fall back to the full text.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "redis/redis.h"

namespace redis {

std::string Sha1Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

Script::Script(std::string source) : source_(std::move(source)), sha1_(Sha1Hex(source_)) {}

Result<Reply> Client::Run(const base::Ctx& ctx, const Script& script,
                          std::span<const std::string_view> keys,
                          std::span<const std::string_view> args) {
  std::string numkeys = std::to_string(keys.size());
  std::vector<std::string_view> argv;
  argv.reserve(3 + keys.size() + args.size());
  argv.push_back("EVALSHA");
  argv.push_back(script.sha1());
  argv.push_back(numkeys);
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = Do(ctx, argv);
  if (r || !r.error().IsNotFound()) return r;
  argv[0] = "EVAL";
  argv[1] = script.source();
  return Do(ctx, argv);
}

}  // namespace redis
