// Any HTTP API: the title and the content as a JSON object, with the method, headers and
// content type the channel gives. Any 2xx answer is success.
#include "adapter/internal.h"

namespace adapter {
namespace {

base::Result<Outgoing> Build(const ChannelConfig& cfg, const Message& m) {
  json::Writer w;
  w.BeginObject().Key("title").String(m.title).Key("content").String(m.content).EndObject();
  Outgoing out{.url = cfg.Text("url"), .body = w.Take(), .content_type = cfg.Text("content_type")};
  if (std::string method = cfg.Text("method"); method != "POST") out.method = method;
  if (const json::Value* headers = cfg.Get("headers")) {
    for (const auto& [name, value] : headers->object()) {
      if (value.is_string()) out.headers.push_back(name + ": " + value.string());
    }
  }
  return out;
}

}  // namespace

const Kind& webhookKind() {
  static const Kind kind{
      .info = {.name = "webhook",
               .fields = {{.name = "url", .type = FieldType::kURL, .required = true},
                          {.name = "method",
                           .default_value = "POST",
                           .choices = {"POST", "PUT", "PATCH"}},
                          {.name = "headers", .type = FieldType::kHeaders, .secret = true},
                          {.name = "content_type", .default_value = "application/json"}}},
      .record = "webhookConfig",
      .build = Build};
  return kind;
}

}  // namespace adapter
