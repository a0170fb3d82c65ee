// Integer literals in configuration texts: the base prefixes and digit separators operators
// know from the configuration's original tooling, with the same error texts.
#include <cstdio>
#include <string>

#include "base/strconv.h"
#include "config/internal.h"

namespace config::internal {
namespace {

std::unexpected<base::Error> NumError(const char* fn, std::string_view s, const char* what) {
  return base::Fail(std::string("strconv.") + fn + ": parsing " + QuoteText(s) + ": " + what);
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
  base::IntLiteral n = base::ParseUintLiteral(s);
  switch (n.err) {
    case base::NumError::kNone:
      return n.value;
    case base::NumError::kSyntax:
      return NumError("ParseUint", s, "invalid syntax");
    case base::NumError::kRange:
      break;
  }
  return NumError("ParseUint", s, "value out of range");
}

base::Result<int64_t> ParseIntLiteral(std::string_view s) {
  base::IntLiteral n = base::ParseIntLiteral(s);
  switch (n.err) {
    case base::NumError::kNone:
      break;
    case base::NumError::kSyntax:
      return NumError("ParseInt", s, "invalid syntax");
    case base::NumError::kRange:
      return NumError("ParseInt", s, "value out of range");
  }
  return static_cast<int64_t>(n.value);
}

}  // namespace config::internal
