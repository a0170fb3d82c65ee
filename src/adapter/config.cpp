// Channel configuration decoding with the binding rules of the service's JSON decoder.
#include "adapter/internal.h"
#include "json/json.h"

namespace adapter {
namespace {

base::Error FieldError(const json::Value& v, std::string_view record, std::string_view field,
                       std::string_view type) {
  return base::Error{std::string("json: cannot unmarshal ").append(json::KindName(v.kind())) +
                         " into Go struct field " + std::string(record) + "." + std::string(field) +
                         " of type " + std::string(type),
                     base::ErrorKind::kInvalid};
}

}  // namespace

base::Status decodeConfig(std::string_view raw, std::string_view record,
                          std::initializer_list<ConfigField> fields) {
  auto parsed = json::Parse(raw);
  if (!parsed) return std::unexpected(parsed.error());
  const json::Value& root = *parsed;
  if (root.is_null()) return {};
  if (!root.is_object()) {
    return base::Fail(std::string("json: cannot unmarshal ").append(json::KindName(root.kind())) +
                      " into Go value of type adapter." + std::string(record));
  }
  for (const ConfigField& f : fields) {
    const json::Value* v = json::FindMember(root.object(), f.name);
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
