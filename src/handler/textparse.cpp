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

namespace {

// Days from 1970-01-01 to the proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

base::Result<base::Time> parseRFC3339(std::string_view text) {
  auto bad = [&] {
    return base::Fail("invalid time " + std::string(text) + ": want RFC 3339",
                      base::ErrorKind::kInvalid);
  };
  size_t pos = 0;
  auto digits = [&](size_t n, int64_t* out) {
    if (pos + n > text.size()) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      char ch = text[pos + i];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    pos += n;
    *out = v;
    return true;
  };
  auto expect = [&](std::string_view chars) {
    if (pos >= text.size() || chars.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
  };
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(4, &y) || !expect("-") || !digits(2, &mo) || !expect("-") || !digits(2, &d) ||
      !expect("Tt") || !digits(2, &h) || !expect(":") || !digits(2, &mi) || !expect(":") ||
      !digits(2, &sec)) {
    return bad();
  }
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || h > 23 || mi > 59 || sec > 60) {
    return bad();
  }
  int32_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++n) {
      if (n < 9) nsec = nsec * 10 + (text[pos] - '0');
    }
    if (n == 0) return bad();
    for (; n < 9; ++n) nsec *= 10;
  }
  int64_t offset = 0;
  if (expect("Zz")) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int64_t sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t oh = 0, om = 0;
    if (!digits(2, &oh) || !expect(":") || !digits(2, &om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  base::Time t;
  t.unix_sec = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  t.nsec = nsec;
  return t;
}

}  // namespace handler
