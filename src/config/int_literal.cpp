// Integer literals in configuration texts: the base prefixes and digit separators operators
// know from the configuration's original tooling, with the same error texts.
#include <cstdio>
#include <limits>
#include <string>

#include "config/internal.h"

namespace config::internal {
namespace {

char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only stand between digits, or between a base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::unexpected<base::Error> NumError(const char* fn, std::string_view s, const char* what) {
  return base::Fail(std::string("strconv.") + fn + ": parsing " + QuoteText(s) + ": " + what);
}

enum class Outcome { kOK, kSyntax, kRange };

Outcome ParseUnsigned(std::string_view s, uint64_t& out) {
  out = 0;
  if (s.empty()) return Outcome::kSyntax;
  std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return Outcome::kSyntax;
    }
    if (d >= base) return Outcome::kSyntax;
    if (n >= cutoff) return Outcome::kRange;
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return Outcome::kRange;
    n = n1;
  }
  if (underscores && !UnderscoresOK(s0)) return Outcome::kSyntax;
  out = n;
  return Outcome::kOK;
}

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    // Well-formed multi-byte UTF-8 sequences are kept; every other byte is shown in hex.
    size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    if (c >= 0xf5) len = 0;
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    if (valid) {
      out.append(s.substr(i, len));
      i += len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  }
  out += '"';
  return out;
}

base::Result<uint64_t> ParseUintLiteral(std::string_view s) {
  uint64_t n;
  switch (ParseUnsigned(s, n)) {
    case Outcome::kOK:
      return n;
    case Outcome::kSyntax:
      return NumError("ParseUint", s, "invalid syntax");
    case Outcome::kRange:
      break;
  }
  return NumError("ParseUint", s, "value out of range");
}

base::Result<int64_t> ParseIntLiteral(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t n;
  switch (ParseUnsigned(digits, n)) {
    case Outcome::kOK:
      break;
    case Outcome::kSyntax:
      return NumError("ParseInt", s, "invalid syntax");
    case Outcome::kRange:
      return NumError("ParseInt", s, "value out of range");
  }
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if ((!neg && n >= kCutoff) || (neg && n > kCutoff)) {
    return NumError("ParseInt", s, "value out of range");
  }
  if (neg) return static_cast<int64_t>(0 - n);
  return static_cast<int64_t>(n);
}

}  // namespace config::internal
