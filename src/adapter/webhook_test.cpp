// The webhook senders and the factory against a local HTTP receiver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "adapter/adapter.h"
#include "adapter/internal.h"
#include "json/json.h"
#include "support/golden.h"
#include "support/http_receiver.h"

namespace adapter {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;
using testsupport::Receiver;
using testsupport::Recorded;
using testsupport::Reply;

using testsupport::golden::Bytes;
using testsupport::golden::ReadCases;
using testsupport::golden::ReadLines;

std::string Cfg(std::string_view key, const std::string& url) {
  return "{\"" + std::string(key) + "\":\"" + url + "\"}";
}

TEST(WebhookTest, GoldenBodiesArriveByteForByte) {
  Receiver rx([](const Recorded&) { return Reply::Status(200); });
  DingTalkSender dingtalk;
  WeComSender wecom;
  BarkSender bark;
  for (const json::Object& o : ReadCases("webhook_bodies.jsonl")) {
    SCOPED_TRACE(o.Find("name")->string());
    std::string title = Bytes(o, "title"), content = Bytes(o, "content");

    EXPECT_EQ(dingtalkBody(title, content), o.Find("dingtalk")->string());
    EXPECT_EQ(wecomBody(title, content), o.Find("wecom")->string());
    EXPECT_EQ(barkBody(title, content), o.Find("bark")->string());

    size_t before = rx.Requests().size();
    ASSERT_TRUE(dingtalk.Send(title, content, Cfg("webhook_url", rx.Url("/d?t=1"))));
    ASSERT_TRUE(wecom.Send(title, content, Cfg("webhook_url", rx.Url("/w"))));
    ASSERT_TRUE(bark.Send(title, content, Cfg("url", rx.Url("/b"))));
    auto reqs = rx.Requests();
    ASSERT_EQ(reqs.size(), before + 3);
    EXPECT_EQ(reqs[before].body, o.Find("dingtalk")->string());
    EXPECT_EQ(reqs[before + 1].body, o.Find("wecom")->string());
    EXPECT_EQ(reqs[before + 2].body, o.Find("bark")->string());
    for (size_t i = before; i < reqs.size(); i++) {
      EXPECT_EQ(reqs[i].method, "POST");
      EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json");
    }
  }
}

TEST(DingTalkSignTest, GoldenSignatures) {
  for (const std::string& line : ReadLines("dingtalk_sign.jsonl")) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v.has_value());
    const auto& o = v->object();
    SCOPED_TRACE(o.Find("name")->string());
    // Timestamps reach the 64-bit limits, beyond what a double holds: read the digits as written.
    size_t at = line.find("\"timestamp\":");
    ASSERT_NE(at, std::string::npos);
    int64_t ts = std::strtoll(line.c_str() + at + 12, nullptr, 10);
    EXPECT_EQ(dingtalkSign(ts, o.Find("secret")->string()), o.Find("sign")->string());
  }
}

TEST(DingTalkTest, SignedRequestCarriesTheSignedTimestamp) {
  Receiver rx([](const Recorded&) { return Reply::Status(200, R"({"errcode":0})"); });
  DingTalkSender sender;
  // The webhook URL as configured (with and without a query) and the target expected for it.
  for (std::string path : {"/robot/send?access_token=abc", "/robot/send"}) {
    SCOPED_TRACE(path);
    std::string config = R"({"webhook_url":")" + rx.Url(path) + R"(","secret":"SECabc123"})";
    ASSERT_TRUE(sender.Send("t", "c", config));
    std::string target = rx.Requests().back().target;
    std::string prefix = path + "&timestamp=";
    ASSERT_THAT(target, StartsWith(prefix));
    std::string ts = target.substr(prefix.size(), 13);
    EXPECT_EQ(ts.find_first_not_of("0123456789"), std::string::npos) << target;
    ASSERT_EQ(target.substr(prefix.size() + 13, 6), "&sign=") << target;
    std::string sign = target.substr(prefix.size() + 19);
    EXPECT_EQ(
        sign.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%"),
        std::string::npos)
        << sign;
    EXPECT_EQ(sign, dingtalkSign(std::stoll(ts), "SECabc123"));
    EXPECT_THAT(sign, EndsWith("%3D"));
  }
  // Without a secret the URL stays as configured.
  ASSERT_TRUE(sender.Send("t", "c", Cfg("webhook_url", rx.Url("/robot/send?access_token=abc"))));
  EXPECT_EQ(rx.Requests().back().target, "/robot/send?access_token=abc");
  ASSERT_TRUE(
      sender.Send("t", "c", R"({"webhook_url":")" + rx.Url("/plain?x=1") + R"(","secret":""})"));
  EXPECT_EQ(rx.Requests().back().target, "/plain?x=1");
}

// A failing status decides; below it the body's refusal (here DingTalk's and WeCom's member,
// which Bark does not read) does.
TEST(WebhookTest, StatusAndRefusalDecideTheOutcome) {
  Receiver rx([](const Recorded& q) {
    int code = std::stoi(q.target.substr(1));
    if (code == 302) return Reply::Redirect(302, "/200");
    return Reply::Status(code, R"({"errcode":310000,"errmsg":"refused in the body"})");
  });
  DingTalkSender dingtalk;
  WeComSender wecom;
  BarkSender bark;
  struct Case {
    ChannelSender* sender;
    std::string key;
    int code;
    std::string want;  // "" for success
  } cases[] = {
      {&bark, "url", 200, ""},
      {&bark, "url", 302, "bark returned status 302"},
      {&bark, "url", 399, "bark returned status 399"},
      {&bark, "url", 400, "bark returned status 400"},
      {&bark, "url", 404, "bark returned status 404"},
      {&wecom, "webhook_url", 200, "wecom refused: errcode 310000: refused in the body"},
      {&wecom, "webhook_url", 500, "wecom returned status 500"},
      {&dingtalk, "webhook_url", 201, "dingtalk refused: errcode 310000: refused in the body"},
      {&dingtalk, "webhook_url", 403, "dingtalk returned status 403"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.sender->Type() + " " + std::to_string(c.code));
    auto st = c.sender->Send("t", "c", Cfg(c.key, rx.Url("/" + std::to_string(c.code))));
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message;
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message, c.want);
    }
  }
}

TEST(WebhookTest, ConfigurationAndRequestErrors) {
  Receiver rx([](const Recorded&) { return Reply::Status(200); });
  int closed_port;
  {
    Receiver gone([](const Recorded&) { return Reply::Status(200); });
    closed_port = gone.port();
  }
  std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  const std::string empty_url = "URL using bad/illegal format or missing URL: empty URL";
  DingTalkSender dingtalk;
  WeComSender wecom;
  BarkSender bark;
  struct Case {
    ChannelSender* sender;
    std::string config;
    std::string want;  // exact, or a prefix when it ends in "..."
  } cases[] = {
      {&bark, "", "parse bark config: unexpected end of JSON input"},
      {&bark, R"({"url":)", "parse bark config: unexpected end of JSON input"},
      {&bark, R"({"url":"x"} x)", "parse bark config: invalid character 'x' after top-level value"},
      {&bark, R"({"url":1})",
       "parse bark config: json: cannot unmarshal number into Go struct field barkConfig.url of "
       "type string"},
      {&bark, R"(["http://x/"])",
       "parse bark config: json: cannot unmarshal array into Go value of type adapter.barkConfig"},
      {&bark, R"("http://x/")",
       "parse bark config: json: cannot unmarshal string into Go value of type "
       "adapter.barkConfig"},
      {&dingtalk, R"({"webhook_url":"http://x/","secret":true})",
       "parse dingtalk config: json: cannot unmarshal bool into Go struct field "
       "dingtalkConfig.secret of type string"},
      {&wecom, R"({"webhook_url":{}})",
       "parse wecom config: json: cannot unmarshal object into Go struct field "
       "wecomConfig.webhook_url of type string"},
      {&bark, "null", "bark send: " + empty_url},
      {&bark, "{}", "bark send: " + empty_url},
      {&bark, R"({"url":null})", "bark send: " + empty_url},
      {&wecom, R"({"webhook_url":""})", "wecom send: " + empty_url},
      {&dingtalk, R"({"secret":"s"})", "dingtalk send: URL using bad/illegal format..."},
      {&dingtalk, Cfg("webhook_url", refused), "dingtalk send: Couldn't connect to server: ..."},
      {&bark, R"({"url":"ftp://127.0.0.1/"})", "bark send: Unsupported protocol..."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.sender->Type() + " " + c.config);
    auto st = c.sender->Send("t", "c", c.config);
    ASSERT_FALSE(st.has_value());
    if (c.want.ends_with("...")) {
      EXPECT_THAT(st.error().message, StartsWith(c.want.substr(0, c.want.size() - 3)));
    } else {
      EXPECT_EQ(st.error().message, c.want);
    }
  }
  EXPECT_TRUE(rx.Requests().empty());
}

TEST(WebhookTest, KeysMatchExactlyElseRegardlessOfCase) {
  Receiver rx([](const Recorded&) { return Reply::Status(200); });
  BarkSender bark;
  DingTalkSender dingtalk;
  ASSERT_TRUE(bark.Send("t", "c", Cfg("URL", rx.Url("/upper"))));
  EXPECT_EQ(rx.Requests().back().target, "/upper");
  ASSERT_TRUE(bark.Send("t", "c",
                        R"({"URL":")" + rx.Url("/folded") + R"(","url":")" + rx.Url("/exact") +
                            R"(","other":[1,{"x":null}]})"));
  EXPECT_EQ(rx.Requests().back().target, "/exact");
  // The long s folds to S, so "ſecret" names the secret.
  ASSERT_TRUE(dingtalk.Send(
      "t", "c", R"({"Webhook_URL":")" + rx.Url("/d?a=1") + "\",\"\xC5\xBF" + R"(ecret":"k"})"));
  EXPECT_THAT(rx.Requests().back().target, StartsWith("/d?a=1&timestamp="));
}

TEST(FactoryTest, TypeNamesAreExact) {
  SMTPSettings smtp{"mail.example.com", 587, "u", "p", "from@example.com"};
  for (std::string type : {"dingtalk", "wecom", "bark", "email"}) {
    auto s = NewSender(type, smtp);
    ASSERT_TRUE(s.has_value()) << type;
    EXPECT_EQ((*s)->Type(), type);
  }
  for (std::string type : {"Bark", "", "sms", "email "}) {
    auto s = NewSender(type, smtp);
    ASSERT_FALSE(s.has_value()) << type;
    EXPECT_EQ(s.error().message, "unknown channel type: " + type);
  }
}

TEST(FactoryTest, EmailSenderKeepsItsOwnCopyOfTheSettings) {
  SMTPSettings smtp{"mail.example.com", 587, "u", "p", "from@example.com"};
  auto s = NewSender("email", smtp);
  ASSERT_TRUE(s.has_value());
  smtp.host = "changed.example.com";
  smtp.port = 25;
  auto* email = dynamic_cast<EmailSender*>(s->get());
  ASSERT_NE(email, nullptr);
  EXPECT_EQ(email->cfg().host, "mail.example.com");
  EXPECT_EQ(email->cfg().port, 587);
}

}  // namespace
}  // namespace adapter
