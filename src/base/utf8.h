// UTF-8 runes, decoded the way templates and JSON texts both see them: every byte that does not
// start a well-formed sequence (overlong forms and surrogates included) is one U+FFFD of width
// 1, so each byte of any input is accounted for. Inline because the scanners call it per
// character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  size_t width;  // 0 only for empty input
};

// First rune of s (kRuneError, width 1 for an invalid or truncated sequence).
inline DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (s.size() >= 2 && cont(at(1))) return {char32_t(b0 & 0x1F) << 6 | (at(1) & 0x3F), 2};
    return {kRuneError, 1};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (s.size() < 3) return {kRuneError, 1};
    const unsigned char b1 = at(1);
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // 0xED 0xA0.. would be a surrogate
    if (b1 < lo || b1 > hi || !cont(at(2))) return {kRuneError, 1};
    return {char32_t(b0 & 0x0F) << 12 | char32_t(b1 & 0x3F) << 6 | (at(2) & 0x3F), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (s.size() < 4) return {kRuneError, 1};
    const unsigned char b1 = at(1);
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    if (b1 < lo || b1 > hi || !cont(at(2)) || !cont(at(3))) return {kRuneError, 1};
    return {char32_t(b0 & 0x07) << 18 | char32_t(b1 & 0x3F) << 12 | char32_t(at(2) & 0x3F) << 6 |
                (at(3) & 0x3F),
            4};
  }
  return {kRuneError, 1};
}

// Length of the well-formed sequence at the start of s (1 to 4), or 0 when s is empty or its
// first byte does not start one (bad lead byte, bad continuation, truncation, overlong form,
// surrogate, past U+10FFFF). A U+FFFD written out in full is well-formed.
inline size_t ValidSequenceLength(std::string_view s) {
  const DecodedRune d = DecodeRune(s);
  return d.rune == kRuneError && d.width == 1 ? 0 : d.width;
}

// Offset of the first byte of s that is not part of well-formed UTF-8, or npos.
inline size_t FirstInvalidByte(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = ValidSequenceLength(s.substr(i));
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

// Appends the UTF-8 form of r; surrogates and values past kMaxRune become U+FFFD.
inline void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace base
