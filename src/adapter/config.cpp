// Channel configuration decoding with the binding rules of the service's JSON decoder.
#include "adapter/internal.h"
#include "json/json.h"

namespace adapter {
namespace {

const char* KindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      return "null";
    case json::Value::Kind::Bool:
      return "bool";
    case json::Value::Kind::Number:
      return "number";
    case json::Value::Kind::String:
      return "string";
    case json::Value::Kind::Array:
      return "array";
    case json::Value::Kind::Object:
      return "object";
  }
  return "value";
}

// Folds a key for the case-insensitive match: ASCII letters upper-cased, and the two
// non-ASCII letters whose fold set holds an ASCII letter (KELVIN SIGN, LATIN SMALL LETTER
// LONG S) mapped to it.
std::string Fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('K');
      i += 2;
    } else if (s.substr(i, 2) == "\xC5\xBF") {
      out.push_back('S');
      i += 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const json::Value* Lookup(const json::Object& obj, std::string_view name) {
  if (const json::Value* v = obj.Find(name)) return v;
  std::string folded = Fold(name);
  for (const auto& [key, value] : obj) {
    if (Fold(key) == folded) return &value;
  }
  return nullptr;
}

base::Error FieldError(const json::Value& v, std::string_view record, std::string_view field,
                       std::string_view type) {
  return base::Error{std::string("json: cannot unmarshal ") + KindName(v) +
                         " into Go struct field " + std::string(record) + "." + std::string(field) +
                         " of type " + std::string(type),
                     ""};
}

}  // namespace

base::Status decodeConfig(std::string_view raw, std::string_view record,
                          std::initializer_list<ConfigField> fields) {
  auto parsed = json::Parse(raw);
  if (!parsed) return std::unexpected(parsed.error());
  const json::Value& root = *parsed;
  if (root.is_null()) return {};
  if (!root.is_object()) {
    return base::Fail(std::string("json: cannot unmarshal ") + KindName(root) +
                      " into Go value of type adapter." + std::string(record));
  }
  for (const ConfigField& f : fields) {
    const json::Value* v = Lookup(root.object(), f.name);
    if (!v || v->is_null()) continue;
    if (f.text) {
      if (!v->is_string()) return std::unexpected(FieldError(*v, record, f.name, "string"));
      *f.text = v->string();
      continue;
    }
    if (!v->is_array()) return std::unexpected(FieldError(*v, record, f.name, "[]string"));
    std::vector<std::string> items;
    items.reserve(v->array().size());
    for (const json::Value& item : v->array()) {
      if (item.is_null()) {
        items.emplace_back();
      } else if (item.is_string()) {
        items.push_back(item.string());
      } else {
        return std::unexpected(FieldError(item, record, f.name, "string"));
      }
    }
    *f.list = std::move(items);
  }
  return {};
}

}  // namespace adapter
