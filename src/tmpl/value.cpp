#include "tmpl/value.h"

#include <cmath>

#include "base/gotype.h"

namespace tmpl {

Value Value::FromJson(const json::Value& v) {
  Value x;
  switch (v.kind()) {
    case json::Value::Kind::Null:
      x.kind = Kind::kNil;
      break;
    case json::Value::Kind::Bool:
      x = Bool(v.boolean());
      break;
    case json::Value::Kind::Number:
      x = Float(v.number());
      x.json = true;
      break;
    case json::Value::Kind::String:
      x = StringView(v.string());
      break;
    case json::Value::Kind::Array:
      x = List(v.array().data(), v.array().size(), v.array().size());
      break;
    case json::Value::Kind::Object:
      x = Map(&v.object());
      break;
  }
  x.iface = true;
  return x;
}

bool Value::ExactInteger() const {
  return kind == Kind::kFloat && json && std::trunc(f) == f && std::fabs(f) < 0x1p53;
}

std::string_view DynamicTypeName(const Value& v) {
  using base::GoType;
  switch (v.kind) {
    case Kind::kInvalid:
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return GoTypeName(GoType::kBool);
    case Kind::kInt:
      return GoTypeName(GoType::kInt);
    case Kind::kUint8:
      return GoTypeName(GoType::kUint8);
    case Kind::kFloat:
      return GoTypeName(GoType::kFloat64);
    case Kind::kComplex:
      return GoTypeName(GoType::kComplex128);
    case Kind::kString:
      return GoTypeName(GoType::kString);
    case Kind::kList:
      return GoTypeName(GoType::kList);
    case Kind::kMap:
      return GoTypeName(GoType::kMap);
  }
  return "<nil>";
}

std::string_view TypeName(const Value& v) {
  if (v.iface) return GoTypeName(base::GoType::kInterface);
  return DynamicTypeName(v);
}

}  // namespace tmpl
