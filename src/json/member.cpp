// Member lookup and kind names shared by every decoder of records.
#include "json/json.h"

namespace json {

// Names each kind for messages; the final return covers a kind value outside the listed cases.
std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Number:
      return "number";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  return "value";
}

// Judges a value's kind from its first byte alone, so any byte not listed, including '-' and
// digits, counts as a number.
Value::Kind TokenKind(char first) {
  switch (first) {
    case '{':
      return Value::Kind::Object;
    case '[':
      return Value::Kind::Array;
    case '"':
      return Value::Kind::String;
    case 't':
    case 'f':
      return Value::Kind::Bool;
    case 'n':
      return Value::Kind::Null;
    default:
      return Value::Kind::Number;
  }
}

// Folds ASCII letters only, and lets a fixed two-byte or three-byte sequence in key match 's' or
// 'k' in name. For example, name "Id" matches key "iD", while key "idx" fails the final length
// check.
bool EqualFoldKey(std::string_view name, std::string_view key) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  size_t j = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (j >= key.size()) return false;
    const unsigned char want = lower(static_cast<unsigned char>(name[i]));
    if (want == 's' && key.substr(j, 2) == "\xC5\xBF") {
      j += 2;
    } else if (want == 'k' && key.substr(j, 3) == "\xE2\x84\xAA") {
      j += 3;
    } else if (lower(static_cast<unsigned char>(key[j])) == want) {
      ++j;
    } else {
      return false;
    }
  }
  return j == key.size();
}

// Tries an exact lookup first, then takes the first member whose key folds equal, in the object's
// iteration order.
const Value* FindMember(const Object& o, std::string_view name) {
  if (const Value* v = o.Find(name)) return v;
  for (const auto& [key, value] : o) {
    if (EqualFoldKey(name, key)) return &value;
  }
  return nullptr;
}

}  // namespace json
