// A rule's conditions list to and from its stored JSON text.
#include "model/model.h"

namespace model {

namespace {

base::Status Text(const json::Object& o, std::string_view name, std::string* out) {
  const json::Value* v = json::FindMember(o, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) {
    std::string m = "json: cannot unmarshal ";
    m.append(json::KindName(v->kind())).append(" into field Condition.");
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
    return base::Fail(std::string("json: cannot unmarshal ").append(json::KindName(doc->kind())) +
                      " into a list of conditions");
  }
  for (const json::Value& e : doc->array()) {
    Condition& c = out.emplace_back();
    if (e.is_null()) continue;
    if (!e.is_object()) {
      return base::Fail(std::string("json: cannot unmarshal ").append(json::KindName(e.kind())) +
                        " into a condition");
    }
    const json::Object& o = e.object();
    if (auto st = Text(o, "field", &c.Field); !st) return std::unexpected(st.error());
    if (auto st = Text(o, "op", &c.Op); !st) return std::unexpected(st.error());
    if (auto st = Text(o, "value", &c.Value); !st) return std::unexpected(st.error());
  }
  return out;
}

}  // namespace model
