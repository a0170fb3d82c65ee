#include "handler/textparse.h"

#include <limits>

namespace handler {
namespace {

enum class IntResult { kOk, kSyntax, kRange };

// Decimal with an optional sign, saturating at the int64 limits on overflow.
IntResult ParseDecimal(std::string_view s, int64_t& out) {
  out = 0;
  if (s.empty()) return IntResult::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntResult::kSyntax;
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool range = false;
  for (char c : s) {
    if (c < '0' || c > '9') return IntResult::kSyntax;
    if (!range) {
      uint64_t d = static_cast<uint64_t>(c - '0');
      if (v > (limit - d) / 10) {
        range = true;
      } else {
        v = v * 10 + d;
      }
    }
  }
  if (range) {
    out = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return IntResult::kRange;
  }
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return IntResult::kOk;
}

// Go's strconv.Quote for the texts that reach the integer parser's message.
std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string extractBearer(std::string_view authorization) {
  size_t sp = authorization.find(' ');
  if (sp == std::string_view::npos) return {};
  std::string_view scheme = authorization.substr(0, sp);
  static constexpr std::string_view kBearer = "bearer";
  if (scheme.size() != kBearer.size()) return {};
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBearer[i]) return {};
  }
  return std::string(authorization.substr(sp + 1));
}

int64_t parsePathID(std::string_view text) {
  int64_t v;
  return ParseDecimal(text, v) == IntResult::kSyntax ? 0 : v;
}

base::Result<int64_t> parseQueryInt(std::string_view text) {
  if (text.empty()) return 0;
  int64_t v;
  switch (ParseDecimal(text, v)) {
    case IntResult::kOk:
      return v;
    case IntResult::kSyntax:
      return base::Fail("strconv.ParseInt: parsing " + Quote(text) + ": invalid syntax");
    case IntResult::kRange:
      break;
  }
  return base::Fail("strconv.ParseInt: parsing " + Quote(text) + ": value out of range");
}

}  // namespace handler
