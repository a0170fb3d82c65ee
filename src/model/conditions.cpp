// A rule's conditions list to and from its stored JSON text.
#include <cctype>

#include "model/model.h"

namespace model {

namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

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

// The member for `name`: the exact key if present, else one equal without regard to case.
const json::Value* Member(const json::Object& o, std::string_view name) {
  if (const json::Value* v = o.Find(name)) return v;
  for (const auto& [k, v] : o) {
    if (EqualFoldASCII(k, name)) return &v;
  }
  return nullptr;
}

base::Status Text(const json::Object& o, std::string_view name, std::string* out) {
  const json::Value* v = Member(o, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) {
    std::string m = "json: cannot unmarshal ";
    m.append(KindName(*v)).append(" into field Condition.");
    m.append(name).append(" of type string");
    return base::Fail(std::move(m));
  }
  *out = v->string();
  return {};
}

}  // namespace

std::string EncodeConditions(const std::vector<Condition>& conditions) {
  json::Writer w;
  w.BeginArray();
  for (const Condition& c : conditions) (void)WriteJSON(w, c);  // cannot fail
  w.EndArray();
  return w.Take();
}

base::Result<std::vector<Condition>> DecodeConditions(std::string_view raw) {
  auto doc = json::Parse(raw);
  if (!doc) return std::unexpected(doc.error());
  std::vector<Condition> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) {
    return base::Fail(std::string("json: cannot unmarshal ") + KindName(*doc) +
                      " into a list of conditions");
  }
  for (const json::Value& e : doc->array()) {
    Condition& c = out.emplace_back();
    if (e.is_null()) continue;
    if (!e.is_object()) {
      return base::Fail(std::string("json: cannot unmarshal ") + KindName(e) + " into a condition");
    }
    const json::Object& o = e.object();
    if (auto st = Text(o, "field", &c.Field); !st) return std::unexpected(st.error());
    if (auto st = Text(o, "op", &c.Op); !st) return std::unexpected(st.error());
    if (auto st = Text(o, "value", &c.Value); !st) return std::unexpected(st.error());
  }
  return out;
}

}  // namespace model
