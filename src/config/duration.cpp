// Durations and rates as configuration texts: "1s", "300ms", "5m", "1h30m", "1.5s", "30d";
// "20/1m".
#include <charconv>
#include <cmath>
#include <string>

#include "config/internal.h"

namespace config::internal {

base::Result<std::chrono::milliseconds> ParseDuration(std::string_view s) {
  auto invalid = [&] { return base::Fail("time: invalid duration " + QuoteText(s)); };
  if (s.empty()) return invalid();
  if (s == "0") return std::chrono::milliseconds(0);
  double total = 0;  // milliseconds
  std::string_view rest = s;
  while (!rest.empty()) {
    size_t n = 0;
    while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) ++n;
    if (n == 0) return invalid();
    double v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, v);
    if (ec != std::errc() || end != rest.data() + n) return invalid();
    rest.remove_prefix(n);
    size_t u = 0;
    while (u < rest.size() && !((rest[u] >= '0' && rest[u] <= '9') || rest[u] == '.')) ++u;
    std::string_view unit = rest.substr(0, u);
    rest.remove_prefix(u);
    if (unit == "ms") {
      total += v;
    } else if (unit == "s") {
      total += v * 1e3;
    } else if (unit == "m") {
      total += v * 60e3;
    } else if (unit == "h") {
      total += v * 3600e3;
    } else if (unit == "d") {
      total += v * 86400e3;
    } else {
      return base::Fail("time: " + std::string(unit.empty() ? "missing" : "unknown") +
                        " unit in duration " + QuoteText(s));
    }
  }
  if (!std::isfinite(total) || total > 1e15) return invalid();
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(total)));
}

}  // namespace config::internal

namespace config {

base::Result<SendRate> ParseSendRate(std::string_view text) {
  auto invalid = [&](std::string why) {
    return base::Fail("invalid rate " + internal::QuoteText(text) + ": " + why);
  };
  if (text.empty() || text == "0") return SendRate{};
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid("want <count>/<duration>, e.g. 20/1m");
  std::string_view count = text.substr(0, slash);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  if (count.empty() || ec != std::errc() || end != count.data() + count.size() || n < 0) {
    return invalid("want <count>/<duration>, e.g. 20/1m");
  }
  auto window = internal::ParseDuration(text.substr(slash + 1));
  if (!window) return invalid(window.error().message);
  if (n > 0 && window->count() <= 0) return invalid("the duration must be positive");
  return SendRate{n, *window};
}

}  // namespace config
