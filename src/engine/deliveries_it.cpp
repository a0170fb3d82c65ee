// Deliveries against real receivers on loopback and the real MariaDB test server: what the
// senders report decides whether an attempt is made again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "engine/engine.h"
#include "httpclient/httpclient.h"
#include "metrics/metrics.h"
#include "support/environment.h"
#include "support/http_receiver.h"
#include "support/test_servers.h"

namespace engine {
namespace {

using testsupport::Receiver;
using testsupport::Recorded;
using testsupport::Reply;
using namespace std::chrono_literals;

std::unique_ptr<store::Store> OpenStore() {
  auto s = store::NewStore(testsupport::TestDatabase());
  EXPECT_TRUE(s) << s.error().message;
  return s ? std::move(*s) : nullptr;
}

// The count of one series of notifyd_deliveries_total, 0 when it has none.
double DeliveryCount(const std::string& result) {
  const std::string series =
      "notifyd_deliveries_total{channel_type=\"bark\",result=\"" + result + "\"} ";
  std::string text = metrics::Exposition();
  size_t at = text.find(series);
  return at == std::string::npos ? 0 : std::stod(text.substr(at + series.size()));
}

TEST(DeliveriesIT, HungReceiverTimesOutAndIsTriedAgain) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  // The first request hangs until the client gives up; the second is answered.
  auto seen = std::make_shared<std::atomic<int>>(0);
  Receiver rx([seen](const Recorded&) {
    return seen->fetch_add(1) == 0 ? Reply::Hang() : Reply::Status(200);
  });
  httpclient::Client client(
      httpclient::Options{.connect_timeout = 1000ms, .request_timeout = 300ms});
  adapter::Dispatcher dispatcher;
  SenderFactory senders =
      [&](std::string_view) -> base::Result<std::unique_ptr<adapter::ChannelSender>> {
    return std::make_unique<adapter::BarkSender>(client, dispatcher);
  };
  DeliveryOptions o;
  o.max_attempts = 3;
  o.backoff_initial = 10ms;
  o.backoff_max = 50ms;
  Deliveries deliveries(store.get(), senders, o);
  deliveries.Run();
  const double retried = DeliveryCount("retried"), sent = DeliveryCount("sent");

  DeliveryJob job;
  job.channel_id = 1;
  job.type = "bark";
  job.config = R"({"url":")" + rx.Url("/hang-once") + R"("})";
  job.title = "t";
  job.content = "c";
  deliveries.Deliver(job);

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (DeliveryCount("sent") == sent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(DeliveryCount("retried") - retried, 1);
  EXPECT_EQ(DeliveryCount("sent") - sent, 1);
  EXPECT_EQ(rx.Requests().size(), 2u);
  EXPECT_TRUE(deliveries.Shutdown(std::chrono::steady_clock::now() + 5s));
}

TEST(DeliveriesIT, RateRefusalIsTriedAgainOnlyAfterThePlatformsWindow) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  struct Case {
    std::string type, refusal;
  } cases[] = {
      {"dingtalk", R"({"errcode":130101,"errmsg":"send too fast, exceed 20 times per minute"})"},
      {"wecom", R"({"errcode":45009,"errmsg":"api freq out of limit"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The robot refuses the first message as too fast, then takes the next.
    struct Arrivals {
      std::mutex mu;
      std::vector<std::chrono::steady_clock::time_point> at;
    };
    auto arrivals = std::make_shared<Arrivals>();
    Receiver rx([arrivals, refusal = c.refusal](const Recorded&) {
      std::lock_guard lock(arrivals->mu);
      arrivals->at.push_back(std::chrono::steady_clock::now());
      return Reply::Status(200, arrivals->at.size() == 1 ? refusal : R"({"errcode":0})");
    });
    constexpr auto kWindow = 800ms;  // stands for the platform's minutes
    adapter::Dispatcher dispatcher(adapter::DispatchOptions{.rate_refusal_wait = kWindow});
    SenderFactory senders =
        [&](std::string_view type) -> base::Result<std::unique_ptr<adapter::ChannelSender>> {
      if (type == "wecom")
        return std::make_unique<adapter::WeComSender>(httpclient::Shared(), dispatcher);
      return std::make_unique<adapter::DingTalkSender>(httpclient::Shared(), dispatcher);
    };
    DeliveryOptions o;
    o.max_attempts = 3;
    o.backoff_initial = 10ms;  // far shorter than the window: the window decides
    o.backoff_max = 20ms;
    Deliveries deliveries(store.get(), senders, o);
    deliveries.Run();

    DeliveryJob job;
    job.channel_id = 1;
    job.type = c.type;
    job.config = R"({"webhook_url":")" + rx.Url("/robot/send?access_token=t") + R"("})";
    job.title = "t";
    job.content = "c";
    deliveries.Deliver(job);

    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (rx.Requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(deliveries.Shutdown(std::chrono::steady_clock::now() + 5s));
    std::lock_guard lock(arrivals->mu);
    ASSERT_EQ(arrivals->at.size(), 2u);
    EXPECT_GE(arrivals->at[1] - arrivals->at[0], kWindow);
  }
}

}  // namespace
}  // namespace engine
