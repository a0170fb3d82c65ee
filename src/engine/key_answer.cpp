// The stored form of an accepted notification's outcome, for the repeats of its idempotency key.
#include "engine/internal.h"
#include "json/json.h"

namespace engine::internal {

std::string KeyAnswer(const Outcome& accepted) {
  json::Writer w;
  w.BeginObject().Key("channels").BeginArray();
  for (const RoutedChannel& ch : accepted.channels) {
    w.BeginObject().Key("id").Int(ch.id).Key("type").String(ch.type).EndObject();
  }
  w.EndArray().Key("render_error").String(accepted.render_error).EndObject();
  return w.Take();
}

Outcome ReplayKeyAnswer(std::string_view answer) {
  Outcome out;
  out.kind = Outcome::Kind::kAccepted;
  auto v = json::Parse(answer);
  if (!v || !v->is_object()) return out;
  if (const json::Value* chs = json::FindMember(v->object(), "channels"); chs && chs->is_array()) {
    for (const json::Value& ch : chs->array()) {
      if (!ch.is_object()) continue;
      const json::Value* id = json::FindMember(ch.object(), "id");
      const json::Value* type = json::FindMember(ch.object(), "type");
      if (!id || !id->is_number() || !type || !type->is_string()) continue;
      out.channels.push_back({static_cast<int64_t>(id->number()), type->string()});
    }
  }
  if (const json::Value* e = json::FindMember(v->object(), "render_error"); e && e->is_string()) {
    out.render_error = e->string();
  }
  return out;
}

}  // namespace engine::internal
