#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "httpclient/httpclient.h"
#include "support/http_receiver.h"

namespace httpclient {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Receiver;
using testsupport::Recorded;
using testsupport::Reply;

Request Json(std::string url, std::string body = R"({"a":1})") {
  return Request{std::move(url), "application/json", std::move(body)};
}

// A client that follows up to five redirects (the default follows none).
Options Following() {
  Options o;
  o.max_redirects = 5;
  return o;
}

TEST(ClientTest, PostsBodyAndContentTypeAndReusesTheConnection) {
  Receiver rx([](const Recorded&) { return Reply::Status(200, "ignored body"); });
  Client client;
  std::string big(4000, 'x');  // large enough for curl to want "Expect: 100-continue"
  for (int i = 0; i < 3; i++) {
    auto r = client.Post(Json(rx.Url("/hook?access_token=t&x=%2B"), big));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
  }
  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (auto& q : reqs) {
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/hook?access_token=t&x=%2B");
    EXPECT_EQ(q.Header("Content-Type"), "application/json");
    EXPECT_EQ(q.Header("Expect"), "");
    EXPECT_EQ(q.body, big);
  }
  EXPECT_EQ(rx.Connections(), 1) << "idle connection was not reused";
}

TEST(ClientTest, ConnectionIdleBeyondTheTimeoutIsNotReused) {
  Receiver rx([](const Recorded&) { return Reply::Status(200); });
  Options options;
  options.idle_timeout = std::chrono::seconds(1);
  Client client(options);
  ASSERT_TRUE(client.Post(Json(rx.Url("/"))).has_value());
  ASSERT_TRUE(client.Post(Json(rx.Url("/"))).has_value());
  EXPECT_EQ(rx.Connections(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // whole seconds count
  ASSERT_TRUE(client.Post(Json(rx.Url("/"))).has_value());
  EXPECT_EQ(rx.Connections(), 2);
}

TEST(ClientTest, ReportsStatusCodesWithoutReadingTheBody) {
  for (int code : {201, 204, 400, 404, 500, 503}) {
    Receiver rx([code](const Recorded&) { return Reply::Status(code, R"({"errcode":1})"); });
    Client client;
    auto r = client.Post(Json(rx.Url("/")));
    ASSERT_TRUE(r.has_value()) << code << ": " << r.error().message;
    EXPECT_EQ(r->status, code);
  }
}

TEST(ClientTest, LongResponseBodyIsCutButTheStatusCounts) {
  Receiver rx([](const Recorded&) { return Reply::Status(200, std::string(1 << 20, 'y')); });
  Client client;
  auto r = client.Post(Json(rx.Url("/")));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
}

TEST(ClientTest, FailuresCarryCurlMessages) {
  Receiver reset([](const Recorded&) { return Reply::Reset(); });
  Receiver hang([](const Recorded&) { return Reply::Hang(); });
  Receiver loop([&](const Recorded&) { return Reply::Redirect(302, "/again"); });
  int closed_port;
  {
    Receiver gone([](const Recorded&) { return Reply::Status(200); });
    closed_port = gone.port();
  }
  Options fast;
  fast.request_timeout = std::chrono::milliseconds(300);
  Client client(Following());
  Client impatient(fast);  // for the receiver that never answers

  const std::string control =
      "URL using bad/illegal format or missing URL: URL contains a control "
      "character";
  struct Case {
    std::string name, url, want_prefix;
    size_t want_requests;
    Receiver* rx;
    bool transient = false;  // worth another try
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/",
       "Couldn't connect to server: ", 0, nullptr, true},
      {"reset", reset.Url("/"), "Failure when receiving data from the peer: ", 1, &reset, true},
      {"hang", hang.Url("/"), "Timeout was reached: ", 1, &hang, true},
      {"redirect-loop", loop.Url("/"),
       "Number of redirects hit maximum amount: Maximum (5) redirects followed", 6, &loop},
      {"empty-url", "", "URL using bad/illegal format or missing URL: empty URL", 0, nullptr},
      {"no-host", "http://", "URL using bad/illegal format or missing URL", 0, nullptr},
      {"file-scheme", "file:///etc/passwd", "Unsupported protocol", 0, nullptr},
      {"smtp-scheme", "smtp://127.0.0.1/", "Unsupported protocol", 0, nullptr},
      // A NUL would cut the URL short where curl reads it; CR, LF and the like never belong in
      // one. The receiver keeps the one request of the "reset" case.
      {"nul", reset.Url(std::string("/hook\0/evil", 11)), control, 1, &reset},
      {"line-feed", reset.Url("/hook\r\nX-Injected: 1"), control, 1, &reset},
      {"delete", reset.Url("/hook\x7f"), control, 1, &reset},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = (c.rx == &hang ? impatient : client).Post(Json(c.url));
    ASSERT_FALSE(r.has_value()) << r->status;
    EXPECT_THAT(r.error().message, StartsWith(c.want_prefix));
    EXPECT_EQ(IsTransient(r.error()), c.transient);
    EXPECT_THAT(r.error().message, ::testing::Not(HasSubstr("127.0.0.1:")))
        << "the URL must not leak into messages";
    if (c.rx) {
      EXPECT_EQ(c.rx->Requests().size(), c.want_requests);
    }
  }
}

TEST(ClientTest, KeepsTheStartOfTheFinalAnswerAndItsRetryAfter) {
  Receiver rx([](const Recorded& q) {
    if (q.target == "/moved") {
      Reply r = Reply::Redirect(307, "/final");
      r.body = "redirect body";
      r.headers.emplace_back("Retry-After", "99");
      return r;
    }
    Reply r = Reply::Status(503, "abcdef");
    r.headers.emplace_back("retry-after", " 7 ");
    return r;
  });
  Client client(Following());
  struct Case {
    std::string path;
    size_t keep;
    std::string want_body;
  } cases[] = {{"/moved", 4, "abcd"}, {"/final", 100, "abcdef"}, {"/final", 0, ""}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.keep));
    Request req = Json(rx.Url(c.path));
    req.keep_body = c.keep;
    auto r = client.Post(req);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, c.want_body);
    EXPECT_EQ(r->retry_after, "7");
  }
  // Nothing is kept unless asked for; an answer without Retry-After leaves it empty.
  Receiver bare([](const Recorded&) { return Reply::Status(200, "x"); });
  auto none = client.Post(Json(bare.Url("/")));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->body, "");
  EXPECT_EQ(none->retry_after, "");
}

TEST(ClientTest, RedirectsFollowCurlMethodRules) {
  // 307 repeats the POST with its body; 302 turns it into a GET without a body.
  Receiver rx([](const Recorded& q) {
    if (q.target == "/307") return Reply::Redirect(307, "/final");
    if (q.target == "/302") return Reply::Redirect(302, "/final");
    return Reply::Status(202);
  });
  Client client(Following());
  auto a = client.Post(Json(rx.Url("/307"), "payload"));
  auto b = client.Post(Json(rx.Url("/302"), "payload"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->status, 202);
  EXPECT_EQ(b->status, 202);
  auto reqs = rx.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/final");
  EXPECT_EQ(reqs[1].body, "payload");
  EXPECT_EQ(reqs[3].method, "GET");
  EXPECT_EQ(reqs[3].body, "");
}

TEST(ClientTest, RedirectsAreAnsweredNotFollowedByDefault) {
  Receiver rx([](const Recorded& q) {
    if (q.target == "/final") return Reply::Status(200);
    return Reply::Redirect(std::stoi(q.target.substr(1)), "/final");
  });
  Client client;
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    auto r = client.Post(Json(rx.Url("/" + std::to_string(code))));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, code);
  }
  for (const Recorded& q : rx.Requests()) EXPECT_EQ(q.method, "POST") << q.target;
  EXPECT_EQ(rx.Requests().size(), 5u);
}

TEST(ClientTest, RedirectToAnotherSchemeIsRefused) {
  Receiver rx([](const Recorded&) { return Reply::Redirect(307, "file:///etc/passwd"); });
  Client client(Following());
  auto r = client.Post(Json(rx.Url("/")));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, StartsWith("Unsupported protocol"));
}

TEST(ClientTest, ManyConcurrentSubmissionsAllComplete) {
  Receiver rx([](const Recorded& q) { return Reply::Status(q.body == "odd" ? 500 : 200); });
  Client client;
  constexpr int kN = 200;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, ok200 = 0, ok500 = 0;
  for (int i = 0; i < kN; i++) {
    client.Submit(Json(rx.Url("/"), i % 2 ? "odd" : "even"), [&](base::Result<Response> r) {
      std::lock_guard<std::mutex> lock(mu);
      if (r && r->status == 200) ok200++;
      if (r && r->status == 500) ok500++;
      if (++done == kN) cv.notify_one();
    });
  }
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done == kN; });
  EXPECT_EQ(ok200, kN / 2);
  EXPECT_EQ(ok500, kN / 2);
}

// Receivers end kept-alive connections on their own terms: after so many requests, or when too
// many connections are open at once (as nginx does when its worker_connections are used up),
// sometimes just as the client sends the next request on one, which then gets nothing back.
// No delivery may be lost to that, and none may be answered twice.
TEST(ClientTest, ConnectionsTheReceiverDropsLoseNoRequest) {
  constexpr int kRequests = 300;
  const long kBusyLimit = Options{}.max_host_connections;
  std::mutex mu;
  std::map<int, int> per_connection;  // requests seen on each connection
  std::atomic<long> busy{0};          // requests being handled at once
  struct Case {
    std::string name;
    std::function<Reply(const Recorded&)> handler;
    bool closes_some;  // the receiver closes some requests unanswered even at the client's cap
  } cases[] = {
      {"every second request on a connection is closed unanswered",
       [&](const Recorded& q) {
         std::lock_guard<std::mutex> lock(mu);
         return ++per_connection[q.connection] % 2 == 0 ? Reply::Close() : Reply::Status(200);
       },
       true},
      {"requests beyond the receiver's connection limit are closed unanswered",
       [&](const Recorded&) {
         // Holding each answer a moment keeps the client's connections busy at once.
         bool over = ++busy > kBusyLimit;
         std::this_thread::sleep_for(std::chrono::milliseconds(2));
         busy--;
         return over ? Reply::Close() : Reply::Status(200);
       },
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    per_connection.clear();
    std::map<std::string, int> answered;  // by body: how often the receiver answered it
    Receiver rx([&](const Recorded& q) {
      Reply reply = c.handler(q);
      std::lock_guard<std::mutex> lock(mu);
      if (reply.kind == Reply::Kind::kAnswer) answered[q.body]++;
      return reply;
    });
    Client client;
    std::condition_variable cv;
    int done = 0;
    std::map<std::string, int> failures;  // by message
    for (int i = 0; i < kRequests; i++) {
      client.Submit(Json(rx.Url("/"), std::to_string(i)), [&](base::Result<Response> r) {
        std::lock_guard<std::mutex> lock(mu);
        if (!r) failures[r.error().message]++;
        if (++done == kRequests) cv.notify_one();
      });
    }
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done == kRequests; });
    EXPECT_THAT(failures, ::testing::IsEmpty());
    EXPECT_EQ(answered.size(), static_cast<size_t>(kRequests));
    for (auto& [body, times] : answered) EXPECT_EQ(times, 1) << "request " << body;
    if (c.closes_some) {
      EXPECT_GT(rx.Requests().size(), answered.size());
    }
  }
}

TEST(ClientTest, RequestsWaitingForABusyHostTimeOutAsSuch) {
  // The one connection allowed to the host hangs; the other requests wait for it until their
  // time is up (at most one of them may get it in their last moment).
  Receiver hung([](const Recorded&) { return Reply::Hang(); });
  Options options;
  options.max_host_connections = 1;
  options.connect_timeout = std::chrono::milliseconds(100);
  options.request_timeout = std::chrono::milliseconds(300);
  Client client(options);
  constexpr int kN = 5;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  for (int i = 0; i < kN; i++) {
    client.Submit(Json(hung.Url("/")), [&](base::Result<Response> r) {
      std::lock_guard<std::mutex> lock(mu);
      messages.push_back(r ? "answered" : r.error().message);
      if (!r) {
        EXPECT_TRUE(IsTransient(r.error()));
      }
      cv.notify_one();
    });
  }
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return messages.size() == kN; });
  const std::string waited =
      "Timeout was reached: no connection to the host became free within 300 ms";
  EXPECT_GE(std::count(messages.begin(), messages.end(), waited), kN - 2);
  for (auto& m : messages) {
    EXPECT_THAT(m, StartsWith("Timeout was reached: "));
    EXPECT_THAT(m, ::testing::Not(HasSubstr("resolve")));
  }
}

// The whole-request limit counts from submission: a request that waited for the host's one
// connection has only what is left of it once it gets the connection.
TEST(ClientTest, ARequestThatWaitedForTheHostKeepsOnlyItsRemainingTime) {
  std::atomic<int> seen{0};
  Receiver rx([&](const Recorded&) {
    if (seen++ > 0) return Reply::Hang();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return Reply::Status(200);
  });
  Options options;
  options.max_host_connections = 1;
  options.request_timeout = std::chrono::milliseconds(800);
  Client client(options);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Result<Response>> outcomes;
  for (int i = 0; i < 2; i++) {
    client.Submit(Json(rx.Url("/")), [&](base::Result<Response> r) {
      std::lock_guard<std::mutex> lock(mu);
      outcomes.push_back(std::move(r));
      cv.notify_one();
    });
  }
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return outcomes.size() == 2; });
  ASSERT_TRUE(outcomes[0].has_value()) << outcomes[0].error().message;
  ASSERT_FALSE(outcomes[1].has_value());
  // curl reports the limit the request ran with: about 300 ms, not the full 800.
  const std::string& m = outcomes[1].error().message;
  std::smatch took;
  ASSERT_TRUE(std::regex_search(m, took, std::regex("timed out after ([0-9]+) milliseconds"))) << m;
  EXPECT_LT(std::stol(took[1]), 800) << m;
}

TEST(ClientTest, ShutdownFailsOutstandingAndLaterRequests) {
  Receiver rx([](const Recorded&) { return Reply::Hang(); });
  Client client;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<Response>> outcome;
  client.Submit(Json(rx.Url("/")), [&](base::Result<Response> r) {
    std::lock_guard<std::mutex> lock(mu);
    outcome = std::move(r);
    cv.notify_one();
  });
  // Wait until the request is in the receiver's hands, so it is a running transfer.
  while (rx.Requests().empty()) std::this_thread::yield();
  client.Shutdown();
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return outcome.has_value(); });
  }
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().message, "http client shut down");
  EXPECT_TRUE(IsTransient(outcome->error())) << "the request was never answered";

  auto later = client.Post(Json(rx.Url("/")));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message, "http client shut down");
  EXPECT_EQ(rx.Requests().size(), 1u);
}

TEST(ClientTest, SharedClientIsOneInstance) { EXPECT_EQ(&Shared(), &Shared()); }

}  // namespace
}  // namespace httpclient
