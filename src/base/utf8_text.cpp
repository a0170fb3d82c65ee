#include "base/utf8_text.h"

#include "base/utf8.h"

namespace base {

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).width;
  }
  return n;
}

bool IsValidUTF8(std::string_view s) { return FirstInvalidByte(s) == std::string_view::npos; }

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;  // start of bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.rune == kRuneError && r.width == 1) {
      out.append(s.substr(run, i - run));
      AppendRune(out, kRuneError);
      run = i + 1;
    }
    i += r.width;
  }
  out.append(s.substr(run));
  return out;
}

std::string_view CutRunes(std::string_view s, size_t max_runes) {
  size_t at = 0;
  for (size_t n = 0; n < max_runes && at < s.size(); ++n) at += DecodeRune(s.substr(at)).width;
  return s.substr(0, at);
}

std::string_view CutUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  s = s.substr(0, max_bytes);
  // Back up over continuation bytes to the last lead byte and see whether its sequence fits.
  size_t lead = s.size();
  for (size_t back = 0; back < 4 && lead > 0; back++) {
    const unsigned char c = static_cast<unsigned char>(s[--lead]);
    if ((c & 0xC0) != 0x80) {
      const size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
      if (s.size() - lead < need) s = s.substr(0, lead);
      break;
    }
  }
  return s;
}

}  // namespace base
