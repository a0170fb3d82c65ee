#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <string>

namespace metrics {
namespace {

bool Has(const std::string& text, const std::string& line) {
  return text.find(line) != std::string::npos;
}

// Unbounded inputs never become label values of their own.
TEST(Metrics, LabelsStayBounded) {
  CountDelivery("pager", DeliveryResult::kFailed, Seconds(0.2));
  CountDelivery("bark", DeliveryResult::kRetried, Seconds(0));
  CountHTTPRequest("BREW", "", 404, Seconds(0.001));
  CountHTTPRequest("GET", "/api/v1/rules/:id", 200, Seconds(0.001));
  CountHTTPRequest("GET", "/x", 1000, Seconds(0.001));
  for (size_t i = 0; i <= kMaxSources; ++i) {
    CountNotification(Outcome::kAccepted, "source-" + std::to_string(i));
  }
  CountNotification(Outcome::kAccepted, "source-0");  // a name seen before keeps its label

  std::string text = Exposition();
  for (
      const char* want : {
          R"(notifyd_deliveries_total{channel_type="other",result="failed"} 1)",
          R"(notifyd_deliveries_total{channel_type="bark",result="retried"} 1)",
          R"(notifyd_delivery_duration_seconds_count{channel_type="other"} 1)",
          R"(notifyd_http_requests_total{method="other",route="unmatched",status_class="4xx"} 1)",
          R"(notifyd_http_requests_total{method="GET",route="/api/v1/rules/:id",status_class="2xx"} 1)",
          R"(notifyd_http_requests_total{method="GET",route="/x",status_class="other"} 1)",
          R"(notifyd_notifications_total{outcome="accepted",source="source-0"} 2)",
          R"(notifyd_notifications_total{outcome="accepted",source="other"} 1)",
      }) {
    EXPECT_TRUE(Has(text, want)) << want << "\n" << text.substr(0, 4000);
  }
  // Retries are counted but not timed.
  EXPECT_FALSE(Has(text, R"(notifyd_delivery_duration_seconds_count{channel_type="bark"})"));
}

TEST(Metrics, ChannelTypesAreTheKindsGiven) {
  SetChannelTypes({"dingtalk", "wecom", "bark", "email", "slack"});
  CountDelivery("slack", DeliveryResult::kSent, Seconds(0.01));
  CountDelivery("Slack", DeliveryResult::kSent, Seconds(0.01));
  std::string text = Exposition();
  EXPECT_TRUE(Has(text, R"(notifyd_deliveries_total{channel_type="slack",result="sent"} 1)"));
  EXPECT_TRUE(Has(text, R"(notifyd_deliveries_total{channel_type="other",result="sent"} 1)"));
}

TEST(Metrics, PoolWaitsAdvanceByTheDifference) {
  SetDBPool(3, 2, 5);
  SetDBPool(1, 4, 7);
  SetDBPool(1, 4, 7);
  std::string text = Exposition();
  EXPECT_TRUE(Has(text, "notifyd_db_pool_waits_total 7\n")) << text;
  EXPECT_TRUE(Has(text, R"(notifyd_db_pool_connections{state="in_use"} 1)")) << text;
  EXPECT_TRUE(Has(text, R"(notifyd_db_pool_connections{state="idle"} 4)")) << text;
}

}  // namespace
}  // namespace metrics
