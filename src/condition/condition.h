// Condition evaluation: whether a notification that matched a rule goes on.
//
// A condition names a top-level key of the data map (exactly; nested maps are never entered),
// an op and a value text. "exists" / "not_exists" test presence (a null value is present);
// "eq", "ne" and "contains" compare the value with the printed form of the field (json::Print);
// "gt", "gte", "lt", "lte" compare numbers: the field (a number, or a text holding one) against
// the value text, both read by the strict text rule of parseFloat, with IEEE semantics (NaN
// compares false). Any other op, a missing field (except for "not_exists") or a side that is
// not a number makes the condition false. Nothing fails outward and nothing is logged.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"
#include "model/model.h"

namespace condition {

// True when every condition holds (the empty list holds); stops at the first that fails.
bool Evaluate(std::span<const model::Condition> conditions, const json::Object& data);

// The steps of Evaluate, usable on their own.
bool evaluateOne(const model::Condition& c, const json::Object& data);
bool compareNumeric(const json::Value& field_val, std::string_view value, std::string_view op);
// A number as it is, a text by parseFloat; other kinds fail with "cannot convert %T to float64".
base::Result<double> toFloat64(const json::Value& v);
// The text rule for numbers: the whole text is an optional sign and a decimal literal (digits
// with an optional point, at least one digit, an optional exponent), or "inf", "infinity"
// (optionally signed) or "nan" in any letter case. No white space. Rounds to the nearest double;
// a magnitude beyond the largest double fails, one below the smallest becomes zero.
base::Result<double> parseFloat(std::string_view text);

}  // namespace condition
