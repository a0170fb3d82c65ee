// Go's fmt printing (Sprint, Sprintln, Sprintf) over template values: every verb, flag, width,
// precision and argument index that fmt understands, with its error forms (%!d(string=x),
// %!(EXTRA ...), %!v(MISSING), %!(BADWIDTH), ...).
//
// Operands are the values a Go function receives as interface{} arguments: concrete values
// (iface cleared); kInvalid and kNil both stand for a nil operand.
//
// Each function appends to `out` and stops early, returning false, once `out` has grown past
// `limit` bytes (a guard against templates that build huge strings).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tmpl/value.h"

namespace tmpl {

// fmt.Sprint: spaces between operands when neither side is a string.
bool Sprint(std::string& out, std::span<const Value> args, size_t limit = SIZE_MAX);
// fmt.Sprintln: spaces between all operands and a final newline.
bool Sprintln(std::string& out, std::span<const Value> args, size_t limit = SIZE_MAX);
// fmt.Sprintf.
bool Sprintf(std::string& out, std::string_view format, std::span<const Value> args,
             size_t limit = SIZE_MAX);
// %v of one operand (fmt.Sprint with a single argument).
bool PrintV(std::string& out, const Value& v, size_t limit = SIZE_MAX);

}  // namespace tmpl
