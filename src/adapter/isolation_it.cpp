// Isolation: webhooks that accept and never answer and SMTP sessions that stall must not hold
// up a delivery to an unrelated, healthy webhook.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "adapter/adapter.h"
#include "support/attempt.h"
#include "support/http_receiver.h"
#include "support/smtp_server.h"

namespace adapter {
namespace {

using testsupport::Receiver;
using testsupport::Recorded;
using testsupport::Reply;

TEST(IsolationTest, StalledDestinationsDelayNobodyElse) {
  testsupport::TestPki pki;
  constexpr int kHungWebhooks = 300, kStalledMails = 40;
  // 0: no cap (the default); 32: the shipped configuration.
  for (size_t cap : {0, 32}) {
    SCOPED_TRACE("per_destination_limit " + std::to_string(cap));
    Dispatcher dispatcher(DispatchOptions{.per_destination_limit = cap});
    httpclient::Client client;  // 30 s per request: the hung ones outlast the test
    // Destroyed first, so that the stalled work ends before the client and dispatcher go.
    testsupport::SmtpServer stalled(pki, {"--silent"});
    Receiver hung([](const Recorded&) { return Reply::Hang(); });
    Receiver healthy([](const Recorded&) { return Reply::Status(200); });

    std::mutex mu;
    int finished = 0;  // attempts to the stalled destinations that have ended
    auto count = [&](Attempt) {
      std::lock_guard lock(mu);
      finished++;
    };
    BarkSender bark(client, dispatcher);
    for (int i = 0; i < kHungWebhooks; i++) {
      bark.Start("t", "c", R"({"url":")" + hung.Url("/" + std::to_string(i)) + R"("})", count);
    }
    EmailOptions slow;
    slow.command_timeout = std::chrono::seconds(20);
    EmailSender email({"127.0.0.1", stalled.port(), "", "", "noreply@example.com"}, slow,
                      dispatcher);
    for (int i = 0; i < kStalledMails; i++)
      email.Start("t", "c", R"({"to":["a@example.com"]})", count);

    // Let the stall take hold: the hung receiver holds its share of requests. Without a cap of
    // the dispatcher, the HTTP client's cap of connections per host holds the rest back.
    const size_t held =
        std::min<size_t>(cap ? cap : kHungWebhooks, httpclient::Options{}.max_host_connections);
    for (int i = 0; i < 2000 && hung.Requests().size() < held; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(hung.Requests().size(), held);

    auto start = std::chrono::steady_clock::now();
    auto ok = testsupport::StartAndWait(bark, R"({"url":")" + healthy.Url("/") + R"("})");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(ok.attempt.status.has_value()) << ok.attempt.status.error().message;
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(finished, 0) << "the healthy delivery waited for stalled ones to end";
    }
    std::printf(
        "healthy webhook delivered in %.1f ms beside %d hung webhooks and %d stalled SMTP "
        "sessions (cap %zu)\n",
        std::chrono::duration<double, std::milli>(took).count(), kHungWebhooks, kStalledMails, cap);
    // The healthy attempt counts until its done has returned, a moment after the wait ended.
    const size_t in_flight = kHungWebhooks + kStalledMails;
    for (int i = 0; i < 500 && dispatcher.InFlight() > in_flight; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(dispatcher.InFlight(), in_flight);
  }
}

}  // namespace
}  // namespace adapter
