// Microsoft Teams workflow webhook ("When a Teams webhook request is received"): a message with
// one Adaptive Card holding the title and the content. The workflow answers 202 Accepted.
#include "adapter/internal.h"

namespace adapter {
namespace {

base::Result<Outgoing> Build(const ChannelConfig& cfg, const Message& m) {
  json::Writer w;
  w.BeginObject().Key("type").String("message").Key("attachments").BeginArray().BeginObject();
  w.Key("contentType").String("application/vnd.microsoft.card.adaptive");
  w.Key("contentUrl").Null().Key("content").BeginObject();
  w.Key("$schema").String("http://adaptivecards.io/schemas/adaptive-card.json");
  w.Key("type").String("AdaptiveCard").Key("version").String("1.4").Key("body").BeginArray();
  w.BeginObject().Key("type").String("TextBlock").Key("text").String(m.title);
  w.Key("weight").String("Bolder").Key("size").String("Medium").Key("wrap").Bool(true).EndObject();
  w.BeginObject().Key("type").String("TextBlock").Key("text").String(m.Fit(m.content));
  w.Key("wrap").Bool(true).EndObject();
  w.EndArray().EndObject().EndObject().EndArray().EndObject();
  return Outgoing{.url = cfg.Text("webhook_url"), .body = w.Take()};
}

}  // namespace

const Kind& teamsKind() {
  // The platform takes messages up to 28 KB; the card's frame uses some of it.
  static const Kind kind{.info = {.name = "teams",
                                  .fields = {{.name = "webhook_url",
                                              .type = FieldType::kURL,
                                              .required = true,
                                              .secret = true}},
                                  .size_limit = 27000,
                                  .rate_per_minute = 240},
                         .record = "teamsConfig",
                         .build = Build};
  return kind;
}

}  // namespace adapter
