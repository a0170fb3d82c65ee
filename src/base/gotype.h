// The names Go gives the types a decoded document or a template value can have. The
// configuration decoder's and the template engine's error texts quote them, and both must spell
// them the same way ("[]interface {}", with the blank).
#pragma once

#include <string_view>

namespace base {

enum class GoType {
  kBool,
  kInt,
  kUint8,
  kUint64,
  kFloat64,
  kComplex128,
  kString,
  kList,       // []interface {}
  kMap,        // map[string]interface {}
  kInterface,  // interface {}
};

constexpr std::string_view GoTypeName(GoType t) {
  switch (t) {
    case GoType::kBool:
      return "bool";
    case GoType::kInt:
      return "int";
    case GoType::kUint8:
      return "uint8";
    case GoType::kUint64:
      return "uint64";
    case GoType::kFloat64:
      return "float64";
    case GoType::kComplex128:
      return "complex128";
    case GoType::kString:
      return "string";
    case GoType::kList:
      return "[]interface {}";
    case GoType::kMap:
      return "map[string]interface {}";
    case GoType::kInterface:
      return "interface {}";
  }
  return "?";
}

}  // namespace base
