#include <string>

#include "condition/condition.h"

namespace condition {
namespace {

// The printed form compared by "eq", "ne" and "contains"; texts are compared without a copy.
struct Printed {
  explicit Printed(const json::Value& v) {
    if (v.is_string()) {
      view = v.string();
    } else {
      owned = json::Print(v);
      view = owned;
    }
  }
  std::string owned;
  std::string_view view;
};

}  // namespace

bool Evaluate(std::span<const model::Condition> conditions, const json::Object& data) {
  for (const model::Condition& c : conditions) {
    if (!evaluateOne(c, data)) return false;
  }
  return true;
}

bool evaluateOne(const model::Condition& c, const json::Object& data) {
  const json::Value* field_val = data.Find(c.Field);
  const bool field_exists = field_val != nullptr;
  const std::string_view op = c.Op;

  if (op == "exists") return field_exists;
  if (op == "not_exists") return !field_exists;
  if (!field_exists) return false;
  if (op == "eq") return Printed(*field_val).view == c.Value;
  if (op == "ne") return Printed(*field_val).view != c.Value;
  if (op == "contains") return Printed(*field_val).view.find(c.Value) != std::string_view::npos;
  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
    return compareNumeric(*field_val, c.Value, op);
  }
  return false;
}

bool compareNumeric(const json::Value& field_val, std::string_view value, std::string_view op) {
  auto field = toFloat64(field_val);
  if (!field) return false;
  auto limit = parseFloat(value);
  if (!limit) return false;
  const double a = *field;
  const double b = *limit;
  if (op == "gt") return a > b;
  if (op == "gte") return a >= b;
  if (op == "lt") return a < b;
  if (op == "lte") return a <= b;
  return false;
}

base::Result<double> toFloat64(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Number:
      return v.number();
    case json::Value::Kind::String:
      return parseFloat(v.string());
    case json::Value::Kind::Bool:
      return base::Fail("cannot convert bool to float64");
    case json::Value::Kind::Null:
      return base::Fail("cannot convert <nil> to float64");
    case json::Value::Kind::Array:
      return base::Fail("cannot convert []interface {} to float64");
    case json::Value::Kind::Object:
      return base::Fail("cannot convert map[string]interface {} to float64");
  }
  return base::Fail("cannot convert value to float64");
}

}  // namespace condition
