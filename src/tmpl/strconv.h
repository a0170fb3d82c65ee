// Number and string literal conversions with the exact rules of Go's strconv package, which the
// template language inherits: literal syntax (base prefixes, digit separators, escapes), quoting
// for %q, and float formatting for every printf verb.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/strconv.h"

namespace tmpl {

// Double-quoted Go string literal; invalid UTF-8 bytes become \xNN.
std::string Quote(std::string_view s);
// As Quote, but every non-ASCII rune is escaped too.
std::string QuoteToASCII(std::string_view s);
// Single-quoted Go rune literal (invalid runes become U+FFFD).
std::string QuoteRune(char32_t r);
std::string QuoteRuneToASCII(char32_t r);
// Whether s can be written as a raw `...` literal without change.
bool CanBackquote(std::string_view s);
// "U+263A '☺'": the rune in U+ form followed by the quoted rune when it is printable.
std::string FormatRuneU(char32_t r);

// Unquotes a "...", `...` or '...' literal; nullopt means "invalid syntax".
std::optional<std::string> Unquote(std::string_view s);

struct UnquotedChar {
  char32_t value;
  bool multibyte;
  std::string_view tail;
};
// Decodes the first character or escape of s inside a literal quoted with `quote`.
std::optional<UnquotedChar> UnquoteChar(std::string_view s, char quote);

using NumError = base::NumError;
using IntResult = base::IntLiteral;

// Integer literal with base prefix (0x, 0o, 0b, leading 0 = octal) and '_' separators.
IntResult ParseUint(std::string_view s);
IntResult ParseInt(std::string_view s);  // value holds the int64 bit pattern

struct FloatResult {
  double value = 0;
  NumError err = NumError::kNone;
};
// Decimal or hexadecimal (0x1p-2) floating-point literal, correctly rounded.
FloatResult ParseFloat(std::string_view s);

// Go's strconv.AppendFloat for a 64-bit float: fmt is one of e E f g G x X b; prec -1 asks for
// the shortest representation that reads back exactly.
void AppendFloat(std::string& out, double v, char fmt, int prec);
std::string FormatFloat(double v, char fmt, int prec);

}  // namespace tmpl
