// Whole UTF-8 texts: counted, checked, cleaned and cut, every byte judged as utf8.h's
// DecodeRune judges it, so that templates, stored rows and recorded answers agree on what a
// character is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The runes of s as DecodeRune steps through it (each bad byte is one).
size_t RuneCount(std::string_view s);

// Whether s is well-formed UTF-8 throughout.
bool IsValidUTF8(std::string_view s);

// s with each byte that does not start a well-formed sequence replaced by U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);

// The first max_runes runes of s (all of s when it has fewer).
std::string_view CutRunes(std::string_view s, size_t max_runes);

// At most max_bytes bytes of s, never ending in a sequence the cut split: the last byte before
// the cut that is not a continuation byte (looked for among the last four) is dropped with what
// follows it when fewer bytes follow than its lead announces (2 for 110xxxxx, 3 for 1110xxxx, 4
// for any other non-ASCII byte). On well-formed text: its longest well-formed prefix within
// max_bytes.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);

}  // namespace base
