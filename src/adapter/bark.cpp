// Bark push: title and body, with the push's level, group, sound, icon, click URL and badge
// when the channel sets them.
#include "adapter/adapter.h"
#include "adapter/internal.h"
#include "json/json.h"

namespace adapter {

std::string barkBody(std::string_view title, std::string_view content) {
  json::Writer w;
  w.BeginObject().Key("title").String(title).Key("body").String(content).EndObject();
  return w.Take();
}

namespace {

base::Result<Outgoing> Build(const ChannelConfig& cfg, const Message& m) {
  json::Writer w;
  w.BeginObject().Key("title").String(m.title).Key("body").String(m.Fit(m.content));
  // Bark's own names; the click URL is "url" on the wire ("url" of the channel is the push
  // address).
  for (auto [field, key] : {std::pair{"level", "level"},
                            {"group", "group"},
                            {"sound", "sound"},
                            {"icon", "icon"},
                            {"click_url", "url"}}) {
    if (cfg.Get(field)) w.Key(key).String(cfg.Text(field));
  }
  if (cfg.Get("badge")) w.Key("badge").Int(cfg.Int("badge"));
  w.EndObject();
  return Outgoing{.url = cfg.Text("url"), .body = w.Take()};
}

}  // namespace

const Kind& barkKind() {
  static const Kind kind{
      .info = {.name = "bark",
               .fields = {{.name = "url", .type = FieldType::kURL, .required = true},
                          {.name = "level",
                           .choices = {"active", "timeSensitive", "passive", "critical"}},
                          {.name = "group"},
                          {.name = "sound"},
                          {.name = "icon", .type = FieldType::kURL},
                          {.name = "click_url", .type = FieldType::kURL},
                          {.name = "badge", .type = FieldType::kInt}}},
      .record = "barkConfig",
      .build = Build,
      .answer = barkAnswer,
      .check_on_send = false,
      .always_cut = false};
  return kind;
}

}  // namespace adapter
