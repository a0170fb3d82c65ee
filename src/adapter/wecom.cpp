// WeCom group robot: markdown with the title as a heading (the first form), or text with
// @-mentions.
#include "adapter/adapter.h"
#include "adapter/internal.h"
#include "json/json.h"

namespace adapter {
namespace {

std::string Markdown(std::string_view title, std::string_view content) {
  std::string markdown = "## ";
  markdown.append(title).append("\n").append(content);
  return markdown;
}

void Names(json::Writer& w, std::string_view key, const std::vector<std::string>& names) {
  if (names.empty()) return;
  w.Key(key).BeginArray();
  for (const std::string& s : names) w.String(s);
  w.EndArray();
}

base::Result<Outgoing> Build(const ChannelConfig& cfg, const Message& m) {
  json::Writer w;
  if (cfg.Text("msgtype") == "text") {
    std::string text = std::string(m.title) + "\n";
    text += m.Fit(m.content, text.size());
    w.BeginObject().Key("msgtype").String("text").Key("text").BeginObject();
    w.Key("content").String(text);
    Names(w, "mentioned_list", cfg.Texts("mentioned_list"));
    Names(w, "mentioned_mobile_list", cfg.Texts("mentioned_mobile_list"));
    w.EndObject().EndObject();
    return Outgoing{.url = cfg.Text("webhook_url"), .body = w.Take()};
  }
  std::string heading = Markdown(m.title, "");
  return Outgoing{.url = cfg.Text("webhook_url"),
                  .body = wecomBody(m.title, m.Fit(m.content, heading.size()))};
}

}  // namespace

std::string wecomBody(std::string_view title, std::string_view content) {
  json::Writer w;
  w.BeginObject().Key("msgtype").String("markdown").Key("markdown").BeginObject();
  w.Key("content").String(Markdown(title, content));
  w.EndObject().EndObject();
  return w.Take();
}

const Kind& wecomKind() {
  // The platform's limits: markdown 4096 bytes, text 2048; the smaller one serves both.
  static const Kind kind{
      .info = {.name = "wecom",
               .fields = {{.name = "webhook_url", .type = FieldType::kURL, .required = true},
                          {.name = "msgtype",
                           .default_value = "markdown",
                           .choices = {"text", "markdown"}},
                          {.name = "mentioned_list", .type = FieldType::kTexts},
                          {.name = "mentioned_mobile_list", .type = FieldType::kTexts}},
               .size_limit = 4096,
               .rate_per_minute = 20},
      .record = "wecomConfig",
      .build = Build,
      .answer = wecomAnswer,
      .check_on_send = false,
      .always_cut = false};
  return kind;
}

}  // namespace adapter
