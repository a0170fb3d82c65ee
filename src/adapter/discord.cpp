// Discord webhook: the title in bold and the content as the message, or an embed. "wait=true"
// makes Discord answer only once the message is posted, so a refusal is seen.
#include "adapter/internal.h"

namespace adapter {
namespace {

base::Result<Outgoing> Build(const ChannelConfig& cfg, const Message& m) {
  std::string url = cfg.Text("webhook_url");
  url += url.find('?') == std::string::npos ? "?wait=true" : "&wait=true";
  json::Writer w;
  w.BeginObject();
  if (cfg.Get("username")) w.Key("username").String(cfg.Text("username"));
  if (cfg.Get("avatar_url")) w.Key("avatar_url").String(cfg.Text("avatar_url"));
  if (cfg.Text("format") == "embed") {
    // An embed's title holds 256 characters, its description 4096.
    w.Key("embeds").BeginArray().BeginObject();
    w.Key("title").String(cutText(m.title, 256, true));
    w.Key("description").String(cutText(m.content, 4096, true));
    w.EndObject().EndArray();
  } else {
    std::string head = "**" + std::string(m.title) + "**\n";
    w.Key("content").String(head + m.Fit(m.content, head.size()));
  }
  w.EndObject();
  return Outgoing{.url = std::move(url), .body = w.Take()};
}

}  // namespace

const Kind& discordKind() {
  static const Kind kind{
      .info =
          {.name = "discord",
           .fields =
               {{.name = "webhook_url", .type = FieldType::kURL, .required = true, .secret = true},
                {.name = "format", .default_value = "content", .choices = {"content", "embed"}},
                {.name = "username"},
                {.name = "avatar_url", .type = FieldType::kURL}},
           .size_limit = 2000,
           .limit_in_chars = true,
           .rate_per_minute = 30},
      .record = "discordConfig",
      .build = Build};
  return kind;
}

}  // namespace adapter
