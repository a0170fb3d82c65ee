// The channel kinds against loopback receivers that check each request as its platform
// documents it and answer as the platform does; the configuration check; the size cut.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "adapter/adapter.h"
#include "adapter/internal.h"
#include "json/json.h"
#include "support/golden.h"
#include "support/http_receiver.h"

namespace adapter {
namespace {

using testsupport::Receiver;
using testsupport::Recorded;
using testsupport::Reply;
using testsupport::golden::ReadCases;
using testsupport::golden::Str;

const json::Value* Member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.object().Find(key) : nullptr;
}
bool IsText(const json::Value* v) { return v && v->is_string() && !v->string().empty(); }

// What each platform takes and how it answers; anything else gets its refusal. The test's
// credentials: Feishu secret "feishu-secret", Telegram token "123:abc", Gotify token "app-token".
Reply Platform(std::string_view type, const Recorded& q) {
  auto body = json::Parse(q.body);
  bool post = q.method == "POST" && q.Header("Content-Type") == "application/json";
  const json::Value none;
  const json::Value& b = body ? *body : none;
  if (type == "dingtalk" || type == "wecom") {
    const json::Value* kind = Member(b, "msgtype");
    bool ok = post && IsText(kind) && Member(b, kind->string());
    return Reply::Status(200, ok ? R"({"errcode":0,"errmsg":"ok"})"
                                 : R"({"errcode":40035,"errmsg":"invalid parameter"})");
  }
  if (type == "bark") {
    bool ok = post && Member(b, "body");
    return Reply::Status(ok ? 200 : 400, ok ? R"({"code":200,"message":"success"})"
                                            : R"({"code":400,"message":"push content is empty"})");
  }
  if (type == "feishu") {
    const json::Value* ts = Member(b, "timestamp");
    if (ts &&
        (!ts->is_string() || !IsText(Member(b, "sign")) ||
         Member(b, "sign")->string() != feishuSign(std::stoll(ts->string()), "feishu-secret"))) {
      return Reply::Status(
          200,
          R"({"code":19021,"msg":"sign match fail or timestamp is not within one hour from current time"})");
    }
    const json::Value* kind = Member(b, "msg_type");
    bool ok =
        post && IsText(kind) && Member(b, kind->string() == "interactive" ? "card" : "content");
    return Reply::Status(200, ok ? R"({"code":0,"data":{},"msg":"success"})"
                                 : R"({"code":9499,"msg":"Bad Request"})");
  }
  if (type == "slack") {
    bool ok = post && IsText(Member(b, "text"));
    return Reply::Status(ok ? 200 : 400, ok ? "ok" : "invalid_payload");
  }
  if (type == "teams") {
    const json::Value* att = Member(b, "attachments");
    bool ok = post && IsText(Member(b, "type")) && att && att->is_array() &&
              !att->array().empty() &&
              Member(att->array()[0], "contentType")->string() ==
                  "application/vnd.microsoft.card.adaptive";
    return Reply::Status(ok ? 202 : 400);
  }
  if (type == "discord") {
    bool ok = post && q.target.find("wait=true") != std::string::npos &&
              (IsText(Member(b, "content")) || Member(b, "embeds"));
    return Reply::Status(ok ? 200 : 400,
                         ok ? R"({"id":"1","type":0})"
                            : R"({"message":"Cannot send an empty message","code":50006})");
  }
  if (type == "telegram") {
    bool ok = post && q.target == "/bot123:abc/sendMessage" && IsText(Member(b, "chat_id")) &&
              IsText(Member(b, "text"));
    return Reply::Status(
        ok ? 200 : 400,
        ok ? R"({"ok":true,"result":{"message_id":1}})"
           : R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})");
  }
  if (type == "ntfy") {
    bool ok = post && q.target == "/" && IsText(Member(b, "topic"));
    return Reply::Status(ok ? 200 : 400,
                         ok ? R"({"id":"x","event":"message"})"
                            : R"({"code":40001,"http":400,"error":"invalid request"})");
  }
  if (type == "gotify") {
    if (q.Header("X-Gotify-Key") != "app-token") {
      return Reply::Status(401, R"({"error":"Unauthorized","errorCode":401})");
    }
    bool ok = post && q.target == "/message" && IsText(Member(b, "message"));
    return Reply::Status(ok ? 200 : 400, ok ? R"({"id":1})" : R"({"error":"Bad Request"})");
  }
  return Reply::Status(200);  // webhook: any API
}

// One receiver per platform, each answering as its platform does.
class Platforms {
 public:
  Platforms() {
    for (const KindInfo* k : Kinds()) {
      std::string type(k->name);
      rx_[type] =
          std::make_unique<Receiver>([type](const Recorded& q) { return Platform(type, q); });
    }
  }
  Receiver& operator[](const std::string& type) { return *rx_.at(type); }
  // The configuration with "{url}" standing for the type's receiver.
  std::string Config(const std::string& type, std::string config) {
    for (size_t at; (at = config.find("{url}")) != std::string::npos;) {
      config.replace(at, 5, (*this)[type].Url(""));
    }
    return config;
  }

 private:
  std::map<std::string, std::unique_ptr<Receiver>> rx_;
};

TEST(KindsTest, EveryFormArrivesAsThePlatformDocumentsIt) {
  Platforms platforms;
  for (const json::Object& c : ReadCases("kind_requests.jsonl")) {
    std::string type = Str(c, "type");
    SCOPED_TRACE(Str(c, "name"));
    auto sender = NewSender(type, {});
    ASSERT_TRUE(sender.has_value());
    std::string config = platforms.Config(type, json::Encode(*c.Find("config")));
    auto st = (*sender)->Send(Str(c, "title"), Str(c, "content"), config);
    EXPECT_TRUE(st.has_value()) << st.error().message;
    Recorded q = platforms[type].Requests().back();
    EXPECT_EQ(q.method, Str(c, "method"));
    EXPECT_EQ(q.target, Str(c, "target"));
    for (const auto& [name, value] : c.Find("headers")->object()) {
      EXPECT_EQ(q.Header(name), value.string()) << name;
    }
    if (c.Find("body")) {
      EXPECT_EQ(q.body, Str(c, "body"));
    }
  }
}

TEST(KindsTest, FeishuSignature) {
  // Base64 of HMAC-SHA256 keyed with "<timestamp>\n<secret>" over nothing, as computed elsewhere.
  EXPECT_EQ(feishuSign(1599360473, "feishu-secret"),
            "GnmU6lMJMtXPkxW7kXxgtXI0SJxjk0TQFnFuz93Dt+0=");
  EXPECT_EQ(feishuSign(1700000000, "feishu-secret"),
            "OrBzY1Y01Gq+HgJsl+7OfWcMVwc7YocohQm5iiZwjhU=");
}

TEST(KindsTest, OversizedTextsAreCutToThePlatformLimit) {
  Platforms platforms;
  std::string big(5000, 'x');
  struct Case {
    std::string type, config, field;
    size_t limit;
  } cases[] = {
      {"discord", R"({"webhook_url":"{url}/api/webhooks/1/t"})", "content", 2000},
      {"telegram", R"({"bot_token":"123:abc","chat_id":"1","api_url":"{url}"})", "text", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto sender = NewSender(c.type, {});
    ASSERT_TRUE((*sender)->Send("t", big, platforms.Config(c.type, c.config)).has_value());
    auto body = json::Parse(platforms[c.type].Requests().back().body);
    ASSERT_TRUE(body.has_value());
    std::string text = body->object().Find(c.field)->string();
    size_t chars = 0;  // both platforms count characters
    for (char ch : text) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    EXPECT_EQ(chars, c.limit);
    EXPECT_TRUE(text.ends_with(" bytes cut)")) << text.substr(text.size() - 40);
  }
}

TEST(KindsTest, RefusalsAreErrors) {
  Platforms platforms;
  struct Case {
    std::string type, config, want;
  } cases[] = {
      {"feishu", R"({"webhook_url":"{url}/hook","secret":"wrong"})",
       "feishu refused: errcode 19021: sign match fail or timestamp is not within one hour from "
       "current time"},
      {"slack", R"({"webhook_url":"{url}/hook"})", ""},
      {"telegram", R"({"bot_token":"123:abc","chat_id":"","api_url":"{url}"})",
       "parse telegram config: config.chat_id: required"},
      {"telegram", R"({"bot_token":"123:wrong","chat_id":"42","api_url":"{url}"})",
       "telegram returned status 400"},
      {"gotify", R"({"url":"{url}","token":"other"})", "gotify returned status 401"},
      {"teams", R"({"webhook_url":"{url}/flow"})", ""},
      {"ntfy", R"({"url":"{url}"})", "parse ntfy config: config.url: must name a topic"},
      {"webhook", R"({"url":"{url}/x","method":"GET"})",
       "parse webhook config: config.method: must be one of POST, PUT, PATCH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.config);
    auto sender = NewSender(c.type, {});
    ASSERT_TRUE(sender.has_value());
    auto st = (*sender)->Send("t", "c", platforms.Config(c.type, c.config));
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message;
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message, c.want);
    }
  }
  // Answers below 400 that report a refusal in their body.
  struct Answer {
    std::string type, body, want;
  } answers[] = {
      {"slack", "no_text", "slack refused: no_text"},
      {"feishu", R"({"StatusCode":0,"StatusMessage":"success"})", ""},
      {"feishu", R"({"code":11232,"msg":"frequency limited"})",
       "feishu refused: errcode 11232: frequency limited"},
      {"feishu", "<html>", ""},
      {"telegram", R"({"ok":false,"error_code":403,"description":"Forbidden: bot was blocked"})",
       "telegram refused: errcode 403: Forbidden: bot was blocked"},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.type + " " + a.body);
    Receiver rx([&](const Recorded&) { return Reply::Status(200, a.body); });
    auto sender = NewSender(a.type, {});
    std::string config = a.type == "telegram"
                             ? R"({"bot_token":"1","chat_id":"2","api_url":")" + rx.Url("") + "\"}"
                             : R"({"webhook_url":")" + rx.Url("/h") + "\"}";
    auto st = (*sender)->Send("t", "c", config);
    if (a.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message;
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message, a.want);
    }
  }
}

TEST(KindsTest, ConfigurationCheckNamesTheField) {
  struct Case {
    std::string type, config, want;  // "" when the configuration passes
  } cases[] = {
      {"dingtalk", R"({"webhook_url":"https://oapi.dingtalk.com/robot/send?access_token=x"})", ""},
      {"dingtalk", "{}", "config.webhook_url: required"},
      {"dingtalk", R"({"webhook_url":""})", "config.webhook_url: required"},
      {"dingtalk", R"({"webhook":"https://x"})", "config.webhook_url: required"},
      {"dingtalk", R"({"webhook_url":"ftp://x"})",
       "config.webhook_url: must be an http or https URL"},
      {"dingtalk", R"({"webhook_url":"https://x","msgtype":"card"})",
       "config.msgtype: must be one of text, markdown, actionCard"},
      {"dingtalk", R"({"webhook_url":"https://x","at_all":"yes"})",
       "config.at_all: must be true or false"},
      {"dingtalk", R"({"webhook_url":"https://x","at_mobiles":"138"})",
       "config.at_mobiles: must be a list of strings"},
      {"dingtalk", R"({"webhook_url":"https://x","buttons":[{"title":"a"}]})",
       "config.buttons: must be a list of buttons with title and url"},
      {"wecom", R"({"webhook_url":7})", "config.webhook_url: must be a string"},
      {"bark", R"({"URL":"https://api.day.app/key"})", ""},
      {"bark", R"({"url":"https://api.day.app/key","badge":1.5})",
       "config.badge: must be an integer"},
      {"email", R"({"to":[]})", "config.to: required"},
      {"email", R"({"to":"a@example.com"})", "config.to: must be a list of strings"},
      {"email", R"({"to":["a@example.com"],"format":"html"})",
       "config.format: must be one of text, markdown"},
      {"webhook", R"({"url":"http://x","headers":{"X-A":"1\r\nX-B: 2"}})",
       "config.headers: holds a header name or value that cannot be sent"},
      {"webhook", R"({"url":"http://x","headers":{"X-A":1}})",
       "config.headers: must be an object of strings"},
      {"telegram", R"({"bot_token":"1:a"})", "config.chat_id: required"},
      {"gotify", R"({"url":"https://push.example.com"})", "config.token: required"},
      {"slack", "null", "config: must be an object"},
      {"slack", "[]", "config: must be an object"},
      {"Slack", "{}", "type: unknown channel type: Slack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.config);
    auto st = CheckConfig(c.type, c.config);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message;
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message, c.want);
    }
  }
}

TEST(KindsTest, MarkdownMailCarriesTextAndHtmlWithoutTheTextsOwnHtml) {
  struct Case {
    std::string markdown, html;
  } cases[] = {
      {"**build** failed", "<p><strong>build</strong> failed</p>\n"},
      {"<script>alert(1)</script> & <b>x</b>",
       "<p>&lt;script&gt;alert(1)&lt;/script&gt; &amp; &lt;b&gt;x&lt;/b&gt;</p>\n"},
      {"<div>\nblock\n</div>", "<p>&lt;div&gt;\nblock\n&lt;/div&gt;</p>\n"},
      {"- a\n- [b](https://ci.example.com/1)",
       "<ul>\n<li>a</li>\n<li><a href=\"https://ci.example.com/1\">b</a></li>\n</ul>\n"},
      {"[x](javascript:alert(1))", "<p><a href=\"\">x</a></p>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_EQ(markdownHtml(c.markdown), c.html);
  }
  EXPECT_EQ(buildMarkdownEmail("n@example.com", {"a@example.com"}, "ci: deploy", "**ok**", "B"),
            "From: n@example.com\r\nTo: a@example.com\r\nSubject: ci: deploy\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"B\"\r\n\r\n"
            "--B\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
            "\r\n**ok**\r\n"
            "--B\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
            "\r\n<p><strong>ok</strong></p>\n\r\n--B--\r\n");
  EXPECT_TRUE(mailBoundary().starts_with("=_notifyd_"));
  EXPECT_NE(mailBoundary(), mailBoundary());
}

TEST(KindsTest, CutKeepsWholeCharactersAndSaysHowMuchWentMissing) {
  struct Case {
    std::string text;
    size_t limit;
    bool chars;
    std::string want;
  } cases[] = {
      {"short", 10, false, "short"},
      {"exactly10!", 10, false, "exactly10!"},
      {std::string(40, 'a'), 20, false, "aa… (38 bytes cut)"},
      // "é" is two bytes: the cut never splits it.
      {"aaaaaé" + std::string(30, 'b'), 24, false, "aaaaa… (32 bytes cut)"},
      {"ééééééééééééééééééééééééé", 20, true, "éééé… (42 bytes cut)"},
      {"anything", 0, false, "anything"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = cutText(c.text, c.limit, c.chars);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace adapter
