#include "tmpl/unicode.h"

#include <algorithm>

#include "base/utf8_text.h"

namespace tmpl::unicode {

extern const RuneRange kLetter[];
extern const size_t kLetterSize;
extern const RuneRange kDigit[];
extern const size_t kDigitSize;
extern const RuneRange kPrint[];
extern const size_t kPrintSize;

namespace {

bool InTable(const RuneRange* table, size_t n, int32_t r) {
  if (r < 0) return false;
  auto c = static_cast<char32_t>(r);
  const RuneRange* end = table + n;
  const RuneRange* it =
      std::upper_bound(table, end, c, [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
  if (it == table) return false;
  --it;
  return c <= it->hi;
}

bool IsCont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Decoded Decode(std::string_view s) { return base::DecodeRune(s); }

Decoded DecodeLast(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  // Walk back to a possible start byte (at most 4 bytes), then decode forward from it.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && IsCont(static_cast<unsigned char>(s[start]))) --start;
  Decoded d = Decode(s.substr(start));
  if (start + d.width != end) return {kRuneError, 1};
  return d;
}

void Append(std::string& out, char32_t r) { base::AppendRune(out, r); }

size_t RuneLen(char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) return 3;  // encoded as U+FFFD
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

size_t RuneCount(std::string_view s) { return base::RuneCount(s); }

bool Valid(std::string_view s) { return base::IsValidUTF8(s); }

bool IsLetter(int32_t r) {
  if (r >= 0 && r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return InTable(kLetter, kLetterSize, r);
}

bool IsDigit(int32_t r) {
  if (r >= 0 && r < 0x80) return r >= '0' && r <= '9';
  return InTable(kDigit, kDigitSize, r);
}

bool IsPrint(int32_t r) {
  if (r >= 0 && r < 0x80) return r >= 0x20 && r < 0x7F;
  return InTable(kPrint, kPrintSize, r);
}

bool IsSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace tmpl::unicode
