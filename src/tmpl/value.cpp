#include "tmpl/value.h"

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

std::string_view DynamicTypeName(const Value& v) {
  switch (v.kind) {
    case Kind::kInvalid:
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint8:
      return "uint8";
    case Kind::kFloat:
      return "float64";
    case Kind::kComplex:
      return "complex128";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
  }
  return "<nil>";
}

std::string_view TypeName(const Value& v) {
  if (v.iface) return "interface {}";
  return DynamicTypeName(v);
}

}  // namespace tmpl
