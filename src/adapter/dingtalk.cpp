// DingTalk group robot: markdown (the first form), text or an action card, with @-mentions.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "adapter/adapter.h"
#include "adapter/internal.h"
#include "base/escape.h"
#include "json/json.h"

namespace adapter {

std::string hmacSha256Base64(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &mac_len);
  std::string b64(4 * ((mac_len + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), mac, static_cast<int>(mac_len));
  return b64;
}

std::string dingtalkSign(int64_t timestamp, std::string_view secret) {
  return base::PercentEncode(
      hmacSha256Base64(secret, std::to_string(timestamp) + "\n" + std::string(secret)));
}

std::string dingtalkBody(std::string_view title, std::string_view content) {
  json::Writer w;
  w.BeginObject().Key("msgtype").String("markdown").Key("markdown").BeginObject();
  w.Key("title").String(title).Key("text").String(content);
  w.EndObject().EndObject();
  return w.Take();
}

namespace {

base::Result<Outgoing> Build(const ChannelConfig& cfg, const Message& m) {
  std::string url = cfg.Text("webhook_url");
  if (std::string secret = cfg.Text("secret"); !secret.empty()) {
    int64_t timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The webhook URL already carries its access token, so the parameters follow with "&".
    url += "&timestamp=" + std::to_string(timestamp) + "&sign=" + dingtalkSign(timestamp, secret);
  }
  std::string msgtype = cfg.Text("msgtype");
  if (msgtype != "text" && msgtype != "actionCard") msgtype = "markdown";
  std::vector<std::string> mobiles = cfg.Texts("at_mobiles"), users = cfg.Texts("at_user_ids");
  bool at_all = cfg.Bool("at_all");
  // A mention shows only when the text names the person as well.
  std::string mentions;
  for (const auto* list : {&mobiles, &users}) {
    for (const std::string& who : *list)
      mentions.append(mentions.empty() ? "\n\n@" : " @").append(who);
  }
  json::Writer w;
  w.BeginObject().Key("msgtype").String(msgtype);
  if (msgtype == "actionCard") {
    json::Array buttons;
    if (const json::Value* b = cfg.Get("buttons")) buttons = b->array();
    w.Key("actionCard").BeginObject().Key("title").String(m.title);
    w.Key("text").String(m.Fit(m.content));
    if (buttons.size() == 1) {
      w.Key("singleTitle").String(buttons[0].object().Find("title")->string());
      w.Key("singleURL").String(buttons[0].object().Find("url")->string());
    } else if (!buttons.empty()) {
      w.Key("btnOrientation").String("0").Key("btns").BeginArray();
      for (const json::Value& b : buttons) {
        w.BeginObject().Key("title").String(b.object().Find("title")->string());
        w.Key("actionURL").String(b.object().Find("url")->string()).EndObject();
      }
      w.EndArray();
    }
    w.EndObject().EndObject();
    return Outgoing{.url = std::move(url), .body = w.Take()};
  }
  if (msgtype == "text") {
    std::string text = std::string(m.title) + "\n";
    text += m.Fit(m.content, text.size() + mentions.size()) + mentions;
    w.Key("text").BeginObject().Key("content").String(text).EndObject();
  } else {
    w.Key("markdown").BeginObject().Key("title").String(m.title);
    w.Key("text").String(m.Fit(m.content, mentions.size()) + mentions).EndObject();
  }
  if (!mobiles.empty() || !users.empty() || at_all) {
    w.Key("at").BeginObject();
    if (!mobiles.empty()) {
      w.Key("atMobiles").BeginArray();
      for (const std::string& s : mobiles) w.String(s);
      w.EndArray();
    }
    if (!users.empty()) {
      w.Key("atUserIds").BeginArray();
      for (const std::string& s : users) w.String(s);
      w.EndArray();
    }
    w.Key("isAtAll").Bool(at_all).EndObject();
  }
  w.EndObject();
  return Outgoing{.url = std::move(url), .body = w.Take()};
}

}  // namespace

const Kind& dingtalkKind() {
  static const Kind kind{
      .info = {.name = "dingtalk",
               .fields = {{.name = "webhook_url", .type = FieldType::kURL, .required = true},
                          {.name = "secret", .secret = true},
                          {.name = "msgtype",
                           .default_value = "markdown",
                           .choices = {"text", "markdown", "actionCard"}},
                          {.name = "at_mobiles", .type = FieldType::kTexts},
                          {.name = "at_user_ids", .type = FieldType::kTexts},
                          {.name = "at_all", .type = FieldType::kBool, .default_value = "false"},
                          {.name = "buttons", .type = FieldType::kButtons}},
               .size_limit = 20000,
               .limit_in_chars = true,
               .rate_per_minute = 20},
      .record = "dingtalkConfig",
      .build = Build,
      .answer = dingtalkAnswer,
      .check_on_send = false,
      .always_cut = false};
  return kind;
}

}  // namespace adapter
