// Gotify: a message created with the application's token.
#include "adapter/internal.h"

namespace adapter {
namespace {

base::Result<Outgoing> Build(const ChannelConfig& cfg, const Message& m) {
  std::string url = cfg.Text("url");
  while (url.ends_with('/')) url.pop_back();
  json::Writer w;
  w.BeginObject().Key("title").String(m.title).Key("message").String(m.Fit(m.content));
  if (cfg.Get("priority")) w.Key("priority").Int(cfg.Int("priority"));
  if (cfg.Bool("markdown")) {
    w.Key("extras").BeginObject().Key("client::display").BeginObject();
    w.Key("contentType").String("text/markdown").EndObject().EndObject();
  }
  w.EndObject();
  return Outgoing{
      .url = url + "/message", .body = w.Take(), .headers = {"X-Gotify-Key: " + cfg.Text("token")}};
}

}  // namespace

const Kind& gotifyKind() {
  static const Kind kind{
      .info =
          {.name = "gotify",
           .fields = {{.name = "url", .type = FieldType::kURL, .required = true},
                      {.name = "token", .required = true, .secret = true},
                      {.name = "priority", .type = FieldType::kInt},
                      {.name = "markdown", .type = FieldType::kBool, .default_value = "false"}}},
      .record = "gotifyConfig",
      .build = Build};
  return kind;
}

}  // namespace adapter
