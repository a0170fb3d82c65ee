// Feishu/Lark custom bot: text, rich-text post or interactive card; signed in the body when the
// bot has a secret. The bot answers {"code":0,...} when it took the message.
#include <chrono>

#include "adapter/internal.h"

namespace adapter {

std::string feishuSign(int64_t timestamp, std::string_view secret) {
  // The key is the timestamp and the secret; the signed data is empty.
  return hmacSha256Base64(std::to_string(timestamp) + "\n" + std::string(secret), "");
}

namespace {

base::Result<Outgoing> Build(const ChannelConfig& cfg, const Message& m) {
  json::Writer w;
  w.BeginObject();
  if (std::string secret = cfg.Text("secret"); !secret.empty()) {
    int64_t timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    w.Key("timestamp").String(std::to_string(timestamp));
    w.Key("sign").String(feishuSign(timestamp, secret));
  }
  std::string msgtype = cfg.Text("msgtype");
  w.Key("msg_type").String(msgtype);
  if (msgtype == "text") {
    std::string head = std::string(m.title) + "\n";
    w.Key("content").BeginObject().Key("text").String(head + m.Fit(m.content, head.size()));
    w.EndObject();
  } else if (msgtype == "post") {
    w.Key("content").BeginObject().Key("post").BeginObject().Key("zh_cn").BeginObject();
    w.Key("title").String(m.title).Key("content").BeginArray().BeginArray();
    w.BeginObject().Key("tag").String("text").Key("text").String(m.Fit(m.content)).EndObject();
    w.EndArray().EndArray().EndObject().EndObject().EndObject();
  } else {
    w.Key("card").BeginObject().Key("header").BeginObject();
    w.Key("title").BeginObject().Key("tag").String("plain_text").Key("content").String(m.title);
    w.EndObject().Key("template").String(cfg.Text("color")).EndObject();
    w.Key("elements").BeginArray().BeginObject().Key("tag").String("markdown");
    w.Key("content").String(m.Fit(m.content)).EndObject().EndArray().EndObject();
  }
  w.EndObject();
  return Outgoing{.url = cfg.Text("webhook_url"), .body = w.Take()};
}

// {"code":0,"msg":"success"}; older bots answer {"StatusCode":0,"StatusMessage":"success"}.
// 11232 is the bot's rate limit (100 a minute, 5 a second).
constexpr RateCode kFeishuRateCodes[] = {{11232, std::chrono::minutes(1)}};

std::optional<Refusal> Answer(long status, std::string_view body) {
  if (auto r = codeMemberRefusal(status, body, "code", 0, "msg", kFeishuRateCodes)) return r;
  return codeMemberRefusal(status, body, "StatusCode", 0, "StatusMessage", {});
}

}  // namespace

const Kind& feishuKind() {
  static const Kind kind{
      .info = {.name = "feishu",
               .fields = {{.name = "webhook_url", .type = FieldType::kURL, .required = true},
                          {.name = "secret", .secret = true},
                          {.name = "msgtype",
                           .default_value = "interactive",
                           .choices = {"text", "post", "interactive"}},
                          {.name = "color",
                           .default_value = "blue",
                           .choices = {"blue", "wathet", "turquoise", "green", "yellow", "orange",
                                       "red", "carmine", "violet", "purple", "indigo", "grey"}}},
               .size_limit = 20000,
               .rate_per_minute = 100},
      .record = "feishuConfig",
      .build = Build,
      .answer = Answer};
  return kind;
}

}  // namespace adapter
