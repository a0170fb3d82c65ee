// Go's fmt printing (Sprint, Sprintln, Sprintf) over template values: every verb, flag, width,
// precision and argument index that fmt understands, with its error forms (%!d(string=x),
// %!(EXTRA ...), %!v(MISSING), %!(BADWIDTH), ...).
//
// Operands are the values a Go function receives as interface{} arguments: concrete values
// (iface cleared); kInvalid and kNil both stand for a nil operand.
//
// Each function appends to `out` and stops early, returning false, once `out` has grown past
// opts.limit bytes (a guard against templates that build huge strings).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tmpl/value.h"

namespace tmpl {

struct PrintOptions {
  size_t limit = SIZE_MAX;
  // A number of the data that is exactly an integer (Value::ExactInteger) prints as its decimal
  // digits under %v (print, println, inserted values) and is taken by %d; every other verb and
  // every other number prints as float64.
  bool exact_integers = false;
};

// fmt.Sprint: spaces between operands when neither side is a string.
bool Sprint(std::string& out, std::span<const Value> args, const PrintOptions& opts = {});
// fmt.Sprintln: spaces between all operands and a final newline.
bool Sprintln(std::string& out, std::span<const Value> args, const PrintOptions& opts = {});
// fmt.Sprintf.
bool Sprintf(std::string& out, std::string_view format, std::span<const Value> args,
             const PrintOptions& opts = {});
// %v of one operand (fmt.Sprint with a single argument).
bool PrintV(std::string& out, const Value& v, const PrintOptions& opts = {});

}  // namespace tmpl
