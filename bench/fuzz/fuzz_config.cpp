// libFuzzer target for the configuration loader (bench/fuzz.sh config): the input is the text
// of config/config.yaml. It is parsed, overridden from a fixed environment, expanded and
// decoded exactly as Load does after reading the file; the expansion is also run over the raw
// text. Every input must load or fail with an error.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/internal.h"

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

namespace {

const std::map<std::string, std::string, std::less<>>& Env() {
  static const std::map<std::string, std::string, std::less<>> env = {
      {"NOTIFY_SERVER_PORT", "9090"},
      {"NOTIFY_REDIS_HOST", ""},
      {"PORT", "8080"},
      {"ADMIN_KEY", "k"},
      {"EMPTY", ""},
      {"NESTED", "${PORT}"},
      {"NOTIFY_DATABASE_PORT", "x"},
      {"NOTIFY_SMTP_FROM", "a@b"}};
  return env;
}

std::optional<std::string> GetEnv(std::string_view name) {
  auto it = Env().find(name);
  if (it == Env().end()) return std::nullopt;
  return it->second;
}

std::string Lookup(std::string_view inner) {
  size_t dash = inner.find(":-");
  std::string_view name = inner.substr(0, dash);
  auto v = GetEnv(name);
  if (v) return *v;
  return dash == std::string_view::npos ? std::string() : std::string(inner.substr(dash + 2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  (void)config::internal::Expand(input, Lookup);
  auto tree = config::internal::ParseYAML(input);
  if (!tree) return 0;
  config::internal::ApplyEnvironment(*tree, GetEnv, Lookup);
  config::Config cfg;
  (void)config::internal::Decode(*tree, cfg);
  return 0;
}
