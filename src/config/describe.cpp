// Showing and checking loaded settings, for `notifyd --check-config`.
#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/config.h"
#include "config/internal.h"

namespace config {
namespace {

// A text in double quotes; quotes, backslashes and control characters escaped.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Show(int64_t v, bool) { return std::to_string(v); }
std::string Show(bool v, bool) { return v ? "true" : "false"; }
std::string Show(std::chrono::milliseconds v, bool) { return std::to_string(v.count()) + "ms"; }
std::string Show(const SendRate& r) {
  if (!r.limited()) return "0";
  return std::to_string(r.count) + "/" + std::to_string(r.window.count()) + "ms";
}
std::string Show(const std::string& v, bool secret) {
  if (secret) return v.empty() ? "\"\"" : "\"********\"";
  return Quoted(v);
}

std::string Show(const std::vector<std::string>& v, bool secret) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += Show(v[i], secret);
  }
  return out + "]";
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool IsAddressLiteral(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

std::string Describe(const Config& cfg) {
  std::string out;
  internal::ForEachSection(cfg, [&](const char* section, const auto& record, const auto& fields) {
    for (const auto& f : fields) {
      std::visit(
          [&](auto member) {
            const std::string key = std::string(section) + "." + f.key;
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(record.*member)>,
                                         std::map<std::string, SendRate>>) {
              // One line per entry: "delivery.rate_limits.dingtalk: 20/60000ms".
              for (const auto& [name, rate] : record.*member) {
                out += key + "." + name + ": " + Show(rate) + "\n";
              }
            } else {
              out += key + ": " + Show(record.*member, f.secret) + "\n";
            }
          },
          f.member);
    }
  });
  return out;
}

std::vector<std::string> Validate(const Config& cfg) {
  std::vector<std::string> problems;
  auto port = [&](const char* key, int64_t v) {
    if (v < 0 || v > 65535) {
      problems.push_back(std::string(key) + ": " + std::to_string(v) + " is not a port (0-65535)");
    }
  };
  port("server.port", cfg.server.port);
  if (!cfg.server.bind.empty() && !IsAddressLiteral(cfg.server.bind)) {
    problems.push_back("server.bind: " + Quoted(cfg.server.bind) +
                       " is not an IPv4 or IPv6 address");
  }
  port("database.port", cfg.database.port);
  if (!cfg.redis.host.empty() && cfg.redis.sentinels.empty()) port("redis.port", cfg.redis.port);
  for (const std::string& s : cfg.redis.sentinels) {
    if (auto e = redis::ParseEndpoint(s); !e)
      problems.push_back("redis.sentinels: " + e.error().message);
  }
  if (!cfg.redis.sentinels.empty() && cfg.redis.master_name.empty()) {
    problems.push_back("redis.master_name: required with redis.sentinels");
  }
  port("smtp.port", cfg.smtp.port);
  if (cfg.redis.db < 0) problems.push_back("redis.db: must not be negative");
  if (cfg.metrics.enabled) {
    const std::string& p = cfg.metrics.path;
    if (!StartsWith(p, "/") || p == "/" || p.find_first_of(" ?#:") != std::string::npos) {
      problems.push_back("metrics.path: " + Quoted(p) + " is not an absolute path like /metrics");
    } else if (p == "/health" || p == "/ready" || StartsWith(p, "/api/") || p == "/api" ||
               StartsWith(p, "/ui")) {
      problems.push_back("metrics.path: " + Quoted(p) + " collides with the service's routes");
    }
  }
  return problems;
}

}  // namespace config
