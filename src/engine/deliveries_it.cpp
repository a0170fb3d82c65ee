// Deliveries against real receivers on loopback and the real MariaDB test server: what the
// senders report decides whether an attempt is made again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace engine
