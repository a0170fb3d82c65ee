// UTF-8 decoding and the rune classes the template engine relies on. Invalid encodings decode
// as U+FFFD one byte at a time, so every byte of any input is accounted for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace tmpl::unicode {

constexpr char32_t kRuneError = base::kRuneError;
constexpr char32_t kMaxRune = base::kMaxRune;
constexpr int32_t kEof = -1;

using Decoded = base::DecodedRune;

// First rune of s (kRuneError, width 1 for an invalid or truncated sequence).
Decoded Decode(std::string_view s);
// Last rune of s, same conventions.
Decoded DecodeLast(std::string_view s);
// Appends the UTF-8 form of r; surrogates and values past kMaxRune become U+FFFD.
void Append(std::string& out, char32_t r);
size_t RuneLen(char32_t r);
// Number of runes, each invalid byte counting as one.
size_t RuneCount(std::string_view s);
bool Valid(std::string_view s);

struct RuneRange {
  char32_t lo, hi;
};

bool IsLetter(int32_t r);
bool IsDigit(int32_t r);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(int32_t r);
// The White_Space property.
bool IsSpace(int32_t r);

}  // namespace tmpl::unicode
