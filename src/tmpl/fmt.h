// Go's fmt printing (Sprint, Sprintln, Sprintf) over template values: every verb, flag, width,
// precision and argument index that fmt understands, with its error forms (%!d(string=x),
// %!(EXTRA ...), %!v(MISSING), %!(BADWIDTH), ...).
//
// Operands are the values a Go function receives as interface{} arguments: concrete values
// (iface cleared); kInvalid and kNil both stand for a nil operand.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tmpl/value.h"

namespace tmpl {

// fmt.Sprint: spaces between operands when neither side is a string.
void Sprint(std::string& out, std::span<const Value> args);
// fmt.Sprintln: spaces between all operands and a final newline.
void Sprintln(std::string& out, std::span<const Value> args);
// fmt.Sprintf.
void Sprintf(std::string& out, std::string_view format, std::span<const Value> args);
// %v of one operand (fmt.Sprint with a single argument).
void PrintV(std::string& out, const Value& v);

}  // namespace tmpl
