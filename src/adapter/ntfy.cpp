// ntfy: a message published as JSON to the server's root, the topic taken from the topic URL.
#include "adapter/internal.h"

namespace adapter {
namespace {

base::Result<Outgoing> Build(const ChannelConfig& cfg, const Message& m) {
  std::string url = cfg.Text("url");
  while (url.ends_with('/')) url.pop_back();
  size_t slash = url.rfind('/');
  size_t scheme = url.find("://");
  if (slash == std::string::npos || scheme == std::string::npos || slash < scheme + 3) {
    return base::Fail("parse ntfy config: config.url: must name a topic");
  }
  std::string topic = url.substr(slash + 1);
  json::Writer w;
  w.BeginObject().Key("topic").String(topic).Key("title").String(m.title);
  w.Key("message").String(m.Fit(m.content));
  if (cfg.Get("priority")) w.Key("priority").Int(cfg.Int("priority"));
  if (std::vector<std::string> tags = cfg.Texts("tags"); !tags.empty()) {
    w.Key("tags").BeginArray();
    for (const std::string& t : tags) w.String(t);
    w.EndArray();
  }
  if (cfg.Get("click")) w.Key("click").String(cfg.Text("click"));
  if (cfg.Bool("markdown")) w.Key("markdown").Bool(true);
  w.EndObject();
  Outgoing out{.url = url.substr(0, slash + 1), .body = w.Take()};
  if (std::string token = cfg.Text("token"); !token.empty()) {
    out.headers.push_back("Authorization: Bearer " + token);
  }
  return out;
}

}  // namespace

const Kind& ntfyKind() {
  // Longer messages become attachments on the server; 4096 bytes stay a message.
  static const Kind kind{
      .info = {.name = "ntfy",
               .fields = {{.name = "url", .type = FieldType::kURL, .required = true},
                          {.name = "priority", .type = FieldType::kInt},
                          {.name = "tags", .type = FieldType::kTexts},
                          {.name = "click", .type = FieldType::kURL},
                          {.name = "markdown", .type = FieldType::kBool, .default_value = "false"},
                          {.name = "token", .secret = true}},
               .size_limit = 4096},
      .record = "ntfyConfig",
      .build = Build};
  return kind;
}

}  // namespace adapter
