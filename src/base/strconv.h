// Integer literals as operators write them in configuration and templates: an optional sign,
// a base prefix (0x, 0o, 0b; a leading 0 alone means octal) and '_' between digits.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

enum class NumError { kNone, kSyntax, kRange };

struct IntLiteral {
  uint64_t value = 0;
  NumError err = NumError::kNone;
};

// Unsigned literal without a sign; on kRange value is UINT64_MAX, on kSyntax 0.
IntLiteral ParseUintLiteral(std::string_view s);
// Signed literal; value holds the int64 bit pattern (0 on any error).
IntLiteral ParseIntLiteral(std::string_view s);

// True when every '_' in s (after an optional sign) stands between two digits or between a
// base prefix and a digit.
bool UnderscoresOK(std::string_view s);

}  // namespace base
