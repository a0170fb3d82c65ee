// Source API keys: generation from the system's secure random source, and the digest that is
// all the database keeps of a key.
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "store/store.h"

namespace store {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0x0f];
  }
}

}  // namespace

std::string generateAPIKey() {
  unsigned char buf[32];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: no secure random bytes for an API key\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  std::string key = "nk-";
  key.reserve(3 + 2 * sizeof buf);
  AppendHex(key, buf, sizeof buf);
  return key;
}

std::string digestAPIKey(std::string_view api_key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(api_key.data(), api_key.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    // Without a digest no key can be stored or checked; there is no safe fallback.
    std::fputs("fatal: SHA-256 unavailable\n", stderr);
    std::abort();
  }
  std::string out;
  out.reserve(2 * len);
  AppendHex(out, md, len);
  return out;
}

}  // namespace store
