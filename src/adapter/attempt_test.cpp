// Asynchronous webhook attempts: what an attempt reports, and how the dispatcher keeps a hung
// destination to its share.
#include "support/attempt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "adapter/adapter.h"
#include "support/http_receiver.h"

namespace adapter {
namespace {

using ::testing::StartsWith;
using testsupport::Receiver;
using testsupport::Recorded;
using testsupport::Reply;
using testsupport::StartAndWait;

std::string BarkConfig(const std::string& url) { return R"({"url":")" + url + R"("})"; }

TEST(WebhookAttemptTest, ReportsTheAnswerAndWhetherToTryAgain) {
  // The path says what to answer: "/<status>", with "ra=<value>" for a Retry-After header and
  // "body=<n>" for n bytes of body ("é" at the cut when the path ends in "utf8").
  Receiver rx([](const Recorded& q) {
    std::string t = q.target;
    if (t == "/reset") return Reply::Reset();
    if (t == "/redirect") {
      Reply r = Reply::Redirect(302, "/200/final");
      r.body = "moved";
      return r;
    }
    Reply r = Reply::Status(std::stoi(t.substr(1, 3)));
    if (size_t at = t.find("ra="); at != std::string::npos) {
      r.headers.emplace_back("Retry-After", t.substr(at + 3, t.find('/', at) - at - 3));
    }
    if (t.ends_with("/final")) r.body = "final";
    if (size_t at = t.find("body="); at != std::string::npos) {
      r.body = std::string(std::stoul(t.substr(at + 5)), 'a');
      if (t.ends_with("utf8")) r.body.replace(1023, 2, "\xC3\xA9");  // é across byte 1024
    }
    if (t.find("json") != std::string::npos) r.body = R"({"errcode":0})";
    return r;
  });
  int closed_port;
  {
    Receiver gone([](const Recorded&) { return Reply::Status(200); });
    closed_port = gone.port();
  }
  Dispatcher dispatcher;
  BarkSender bark(httpclient::Shared(), dispatcher);
  const std::string kb(1024, 'a');
  struct Case {
    std::string name, config;
    std::string want_error;  // "" for success; a prefix when it ends in "..."
    bool transient;
    std::string want_response;
    std::optional<int> retry_after = std::nullopt;
  } cases[] = {
      {"ok-with-body", BarkConfig(rx.Url("/200/json")), "", false, R"(200 {"errcode":0})"},
      {"ok-without-body", BarkConfig(rx.Url("/204")), "", false, "204"},
      {"redirect-is-not-followed", BarkConfig(rx.Url("/redirect")), "bark returned status 302",
       false, "302 moved"},
      {"body-cut-at-1-kib", BarkConfig(rx.Url("/200/body=5000")), "", false, "200 " + kb},
      {"cut-never-splits-a-character", BarkConfig(rx.Url("/200/body=1100/utf8")), "", false,
       "200 " + kb.substr(0, 1023)},
      {"bad-request", BarkConfig(rx.Url("/400/json")), "bark returned status 400", false,
       R"(400 {"errcode":0})"},
      {"not-found", BarkConfig(rx.Url("/404")), "bark returned status 404", false, "404"},
      {"request-timeout", BarkConfig(rx.Url("/408")), "bark returned status 408", true, "408"},
      {"too-many-requests", BarkConfig(rx.Url("/429/ra=7")), "bark returned status 429", true,
       "429", 7},
      {"server-error", BarkConfig(rx.Url("/500")), "bark returned status 500", true, "500"},
      {"unavailable-date-retry-after",
       BarkConfig(rx.Url("/503/ra=Wed,%2021%20Oct%202015%2007:28:00%20GMT")),
       "bark returned status 503", true, "503"},
      {"bad-gateway-retry-after", BarkConfig(rx.Url("/502/ra=120")), "bark returned status 502",
       true, "502", 120},
      {"reset", BarkConfig(rx.Url("/reset")),
       "bark send: Failure when receiving data from the peer...", true, ""},
      {"refused", BarkConfig("http://127.0.0.1:" + std::to_string(closed_port) + "/"),
       "bark send: Couldn't connect to server...", true, ""},
      {"unusable-configuration", R"({"url":7})",
       "parse bark config: json: cannot unmarshal number into Go struct field barkConfig.url of "
       "type string",
       false, ""},
      {"no-url", "{}", "bark send: URL using bad/illegal format or missing URL: empty URL", false,
       ""},
      {"control-character-in-url", BarkConfig(rx.Url("/200\\u0000/x")),
       "bark send: URL using bad/illegal format or missing URL: URL contains a control character",
       false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = StartAndWait(bark, c.config);
    const Attempt& a = out.attempt;
    EXPECT_NE(out.thread, std::this_thread::get_id()) << "done ran on the caller's stack";
    if (c.want_error.empty()) {
      EXPECT_TRUE(a.status.has_value()) << a.status.error().message;
    } else {
      ASSERT_FALSE(a.status.has_value());
      if (c.want_error.ends_with("...")) {
        EXPECT_THAT(a.status.error().message,
                    StartsWith(c.want_error.substr(0, c.want_error.size() - 3)));
      } else {
        EXPECT_EQ(a.status.error().message, c.want_error);
      }
      // The blocking Send reports the same text.
      auto sent = bark.Send("t", "c", c.config);
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().message, a.status.error().message);
    }
    EXPECT_EQ(a.transient, c.transient);
    EXPECT_EQ(a.response, c.want_response);
    EXPECT_EQ(a.retry_after,
              c.retry_after ? std::optional(std::chrono::seconds(*c.retry_after)) : std::nullopt);
  }
  for (auto& q : rx.Requests()) EXPECT_NE(q.target, "/200") << "a URL cut short at its NUL";
}

TEST(WebhookAnswerTest, RefusalInASuccessfulAnswerFailsTheAttempt) {
  // The path names the answer: "/<status>/<key of kBodies>".
  const std::string long_msg = std::string(199, 'x') + "\xC3\xA9" + std::string(50, 'y');
  const std::map<std::string, std::string> kBodies = {
      {"accepted", R"({"errcode":0,"errmsg":"ok"})"},
      {"keyword", R"({"errcode":310000,"errmsg":"keywords not in content"})"},
      {"linked",
       R"({"errcode":300001,"errmsg":"token is not exist, more: [https://open.example/doc?t=1]"})"},
      {"long", R"({"errcode":400013,"errmsg":")" + long_msg + R"("})"},
      {"no-message", R"({"errcode":43004})"},
      {"too-fast", R"({"errcode":130101,"errmsg":"send too fast, exceed 20 times per minute"})"},
      {"freq", R"({"errcode":45009,"errmsg":"api freq out of limit"})"},
      {"bad-key", R"({"errcode":93000,"errmsg":"invalid webhook url"})"},
      {"code-as-text", R"({"errcode":"310000","errmsg":"x"})"},
      {"not-json", "ok"},
      {"no-member", R"({"status":"fine"})"},
      {"not-an-object", "[1]"},
      {"bark-ok", R"({"code":200,"message":"success","timestamp":1700000000})"},
      {"bark-refused", R"({"code":400,"message":"failed to get device token"})"},
  };
  Receiver rx([&](const Recorded& q) {
    size_t slash = q.target.find('/', 1);
    return Reply::Status(std::stoi(q.target.substr(1, slash - 1)),
                         kBodies.at(q.target.substr(slash + 1)));
  });
  Dispatcher dispatcher;
  DingTalkSender dingtalk(httpclient::Shared(), dispatcher);
  WeComSender wecom(httpclient::Shared(), dispatcher);
  BarkSender bark(httpclient::Shared(), dispatcher);
  auto hook = [&](const std::string& path) {
    return R"({"webhook_url":")" + rx.Url(path) + R"("})";
  };
  using std::chrono::minutes;
  struct Case {
    std::string name;
    ChannelSender& sender;
    std::string path;
    std::string want_error;  // "" for success
    bool transient = false;
    std::chrono::milliseconds not_before{0};
  } cases[] = {
      {"errcode-0-is-success", dingtalk, "/200/accepted", ""},
      {"keyword-refused", dingtalk, "/200/keyword",
       "dingtalk refused: errcode 310000: keywords not in content"},
      {"no-address-in-the-message", dingtalk, "/200/linked",
       "dingtalk refused: errcode 300001: token is not exist, more"},
      {"message-cut-before-a-split-character", dingtalk, "/200/long",
       "dingtalk refused: errcode 400013: " + std::string(199, 'x')},
      {"no-message", wecom, "/200/no-message", "wecom refused: errcode 43004: "},
      {"dingtalk-rate-code-waits-ten-minutes", dingtalk, "/200/too-fast",
       "dingtalk refused: errcode 130101: send too fast, exceed 20 times per minute", true,
       minutes(10)},
      {"wecom-rate-code-waits-a-minute", wecom, "/200/freq",
       "wecom refused: errcode 45009: api freq out of limit", true, minutes(1)},
      {"another-platform's-rate-code-is-final", dingtalk, "/200/freq",
       "dingtalk refused: errcode 45009: api freq out of limit"},
      {"wecom-refused", wecom, "/200/bad-key", "wecom refused: errcode 93000: invalid webhook url"},
      {"code-not-a-number-leaves-the-status", dingtalk, "/200/code-as-text", ""},
      {"not-json-leaves-the-status", wecom, "/200/not-json", ""},
      {"no-member-leaves-the-status", wecom, "/200/no-member", ""},
      {"not-an-object-leaves-the-status", dingtalk, "/200/not-an-object", ""},
      {"failing-status-wins", dingtalk, "/500/keyword", "dingtalk returned status 500", true},
      {"bark-code-200-is-success", bark, "/200/bark-ok", ""},
      {"bark-refused", bark, "/200/bark-refused",
       "bark refused: errcode 400: failed to get device token"},
      {"bark-reads-its-own-member", bark, "/200/keyword", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = &c.sender == &bark ? BarkConfig(rx.Url(c.path)) : hook(c.path);
    const Attempt a = StartAndWait(c.sender, config).attempt;
    auto sent = c.sender.Send("t", "c", config);
    if (c.want_error.empty()) {
      EXPECT_TRUE(a.status.has_value()) << a.status.error().message;
      EXPECT_TRUE(sent.has_value()) << sent.error().message;
    } else {
      ASSERT_FALSE(a.status.has_value());
      EXPECT_EQ(a.status.error().message, c.want_error);
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().message, c.want_error);
    }
    EXPECT_EQ(a.transient, c.transient);
    EXPECT_EQ(a.not_before, c.not_before);
    // The answer is kept as it came.
    const std::string body = kBodies.at(c.path.substr(c.path.find('/', 1) + 1));
    EXPECT_EQ(a.response, c.path.substr(1, 3) + " " + body);
  }

  // A test's dispatcher may shorten the platform's window.
  Dispatcher quick(DispatchOptions{.rate_refusal_wait = std::chrono::milliseconds(300)});
  DingTalkSender hurried(httpclient::Shared(), quick);
  Attempt a = StartAndWait(hurried, hook("/200/too-fast")).attempt;
  EXPECT_TRUE(a.transient);
  EXPECT_EQ(a.not_before, std::chrono::milliseconds(300));
}

TEST(DispatcherTest, HungDestinationKeepsToItsShareAndDelaysNobody) {
  Receiver hung([&](const Recorded&) { return Reply::Hang(); });
  Receiver healthy([](const Recorded&) { return Reply::Status(200); });
  // The hung receiver holds each request until the client's time-out ends it.
  httpclient::Options options;
  options.request_timeout = std::chrono::milliseconds(1500);
  httpclient::Client client(options);
  Dispatcher dispatcher(DispatchOptions{.per_destination_limit = 2, .per_destination_queue = 3});
  WeComSender wecom(client, dispatcher);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Attempt> hung_outcomes;
  for (int i = 0; i < 6; i++) {
    wecom.Start("t", "c", R"({"webhook_url":")" + hung.Url("/" + std::to_string(i)) + R"("})",
                [&](Attempt a) {
                  std::lock_guard lock(mu);
                  hung_outcomes.push_back(std::move(a));
                  cv.notify_all();
                });
  }
  // Two in flight, three waiting, the sixth refused at once.
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return !hung_outcomes.empty(); }));
    ASSERT_EQ(hung_outcomes.size(), 1u);
    EXPECT_EQ(hung_outcomes[0].status.error().message,
              "wecom send: too many deliveries waiting for this destination");
    EXPECT_TRUE(hung_outcomes[0].transient);
  }
  // Another destination (the same host, another port) is not held up.
  auto ok = StartAndWait(wecom, R"({"webhook_url":")" + healthy.Url("/") + R"("})");
  EXPECT_TRUE(ok.attempt.status.has_value());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(hung_outcomes.size(), 1u) << "the healthy delivery waited for the hung ones";
  }
  EXPECT_LE(hung.Requests().size(), 2u);

  // As the hung requests time out, the waiting ones take their slots, two at a time.
  ASSERT_TRUE(dispatcher.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(hung.Requests().size(), 5u);
  EXPECT_LE(hung.Connections(), 5);
  std::lock_guard lock(mu);
  ASSERT_EQ(hung_outcomes.size(), 6u);
  for (size_t i = 1; i < 6; i++) {
    EXPECT_THAT(hung_outcomes[i].status.error().message,
                StartsWith("wecom send: Timeout was reached"));
    EXPECT_TRUE(hung_outcomes[i].transient);
  }
}

}  // namespace
}  // namespace adapter
