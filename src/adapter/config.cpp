// Channel configuration decoding with the binding rules of the service's JSON decoder.
#include <cmath>

#include "adapter/internal.h"

namespace adapter {
namespace {

base::Error FieldError(std::string_view what, std::string_view record, std::string_view field,
                       std::string_view type) {
  return base::Error{std::string("json: cannot unmarshal ").append(what) +
                         " into Go struct field " + std::string(record) + "." + std::string(field) +
                         " of type " + std::string(type),
                     base::ErrorKind::kInvalid};
}

base::Error KindError(const json::Value& v, std::string_view record, std::string_view field,
                      std::string_view type) {
  return FieldError(json::KindName(v.kind()), record, field, type);
}

bool IsInteger(double d) { return std::trunc(d) == d && std::fabs(d) < 9.2e18; }

// The value of one field as the decoder keeps it, or the decoder's error.
base::Result<json::Value> DecodeField(const json::Value& v, const FieldSpec& f,
                                      std::string_view record) {
  switch (f.type) {
    case FieldType::kText:
    case FieldType::kURL:
      if (!v.is_string()) return std::unexpected(KindError(v, record, f.name, "string"));
      return v;
    case FieldType::kBool:
      if (!v.is_bool()) return std::unexpected(KindError(v, record, f.name, "bool"));
      return v;
    case FieldType::kInt:
      if (!v.is_number()) return std::unexpected(KindError(v, record, f.name, "int64"));
      if (!IsInteger(v.number())) {
        return std::unexpected(
            FieldError("number " + json::FormatNumber(v.number()), record, f.name, "int64"));
      }
      return v;
    case FieldType::kHeaders:
      if (!v.is_object()) {
        return std::unexpected(KindError(v, record, f.name, "map[string]string"));
      }
      for (const auto& [name, value] : v.object()) {
        if (!value.is_string() && !value.is_null()) {
          return std::unexpected(KindError(value, record, f.name, "string"));
        }
      }
      return v;
    case FieldType::kTexts:
    case FieldType::kButtons:
      break;
  }
  bool texts = f.type == FieldType::kTexts;
  if (!v.is_array()) {
    return std::unexpected(KindError(v, record, f.name, texts ? "[]string" : "[]adapter.button"));
  }
  json::Array items;
  items.reserve(v.array().size());
  for (const json::Value& item : v.array()) {
    if (texts) {
      if (!item.is_string() && !item.is_null()) {
        return std::unexpected(KindError(item, record, f.name, "string"));
      }
      items.emplace_back(item.is_null() ? std::string() : item.string());
      continue;
    }
    if (!item.is_object() && !item.is_null()) {
      return std::unexpected(KindError(item, record, f.name, "adapter.button"));
    }
    json::Object button;
    for (std::string_view key : {"title", "url"}) {
      const json::Value* m = item.is_null() ? nullptr : json::FindMember(item.object(), key);
      if (m && !m->is_null() && !m->is_string()) {
        return std::unexpected(KindError(*m, record, f.name, "string"));
      }
      button.Set(std::string(key), m && m->is_string() ? m->string() : std::string());
    }
    items.emplace_back(std::move(button));
  }
  return json::Value(std::move(items));
}

}  // namespace

base::Result<ChannelConfig> decodeConfig(const KindInfo& kind, std::string_view raw,
                                         std::string_view record) {
  auto parsed = json::Parse(raw);
  if (!parsed) return std::unexpected(parsed.error());
  const json::Value& root = *parsed;
  if (root.is_null()) return ChannelConfig(&kind, {});
  if (!root.is_object()) {
    return base::Fail(std::string("json: cannot unmarshal ").append(json::KindName(root.kind())) +
                      " into Go value of type adapter." + std::string(record));
  }
  json::Object values;
  for (const FieldSpec& f : kind.fields) {
    const json::Value* v = json::FindMember(root.object(), f.name);
    if (!v || v->is_null()) continue;
    auto decoded = DecodeField(*v, f, record);
    if (!decoded) return std::unexpected(decoded.error());
    values.Set(std::string(f.name), std::move(*decoded));
  }
  return ChannelConfig(&kind, std::move(values));
}

std::string_view ChannelConfig::Default(std::string_view name) const {
  if (kind_ == nullptr) return {};
  for (const FieldSpec& f : kind_->fields) {
    if (f.name == name) return f.default_value;
  }
  return {};
}

std::string ChannelConfig::Text(std::string_view name) const {
  const json::Value* v = Get(name);
  return v && v->is_string() ? v->string() : std::string(Default(name));
}

std::vector<std::string> ChannelConfig::Texts(std::string_view name) const {
  std::vector<std::string> out;
  if (const json::Value* v = Get(name); v && v->is_array()) {
    for (const json::Value& item : v->array()) out.push_back(item.is_string() ? item.string() : "");
  }
  return out;
}

bool ChannelConfig::Bool(std::string_view name) const {
  const json::Value* v = Get(name);
  return v && v->is_bool() ? v->boolean() : Default(name) == "true";
}

int64_t ChannelConfig::Int(std::string_view name) const {
  if (const json::Value* v = Get(name); v && v->is_number()) {
    return static_cast<int64_t>(v->number());
  }
  std::string_view d = Default(name);
  return d.empty() ? 0 : std::stoll(std::string(d));
}

bool ChannelConfig::AnyBut(std::initializer_list<std::string_view> names) const {
  for (const auto& [key, value] : values_) {
    if (std::find(names.begin(), names.end(), key) == names.end()) return true;
  }
  return false;
}

}  // namespace adapter
