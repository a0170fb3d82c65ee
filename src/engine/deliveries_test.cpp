#include <gtest/gtest.h>

#include <string>

#include "engine/internal.h"
#include "json/json.h"

namespace engine::internal {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RetryWait, DoublesWithJitterUpToTheCapAndHonoursRetryAfterWithinIt) {
  DeliveryOptions o;
  o.backoff_initial = milliseconds(1000);
  o.backoff_max = milliseconds(5000);
  std::mt19937_64 rng(7);
  struct Case {
    int64_t retry;
    std::optional<seconds> retry_after;
    int64_t lo, hi;  // the wait lies in [lo, hi] ms
  };
  const Case cases[] = {
      {1, std::nullopt, 500, 1000},   {2, std::nullopt, 1000, 2000},
      {3, std::nullopt, 2000, 4000},  {4, std::nullopt, 2500, 5000},  // capped
      {60, std::nullopt, 2500, 5000},                                 // no overflow
      {1, seconds(3), 3000, 3000},  // asked for more than the back-off: waited
      {3, seconds(1), 2000, 4000},  // asked for less: the back-off stands
      {1, seconds(6), 500, 1000},   // beyond backoff_max: not honoured
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 50; ++i) {
      int64_t w = RetryWait(o, c.retry, c.retry_after, rng).count();
      ASSERT_GE(w, c.lo) << c.retry;
      ASSERT_LE(w, c.hi) << c.retry;
    }
  }
}

TEST(StoredText, RowsStayWithinTheBoundAndSayWhatWasCut) {
  const size_t bound = 4096;
  struct Case {
    size_t payload_text, content;  // sizes in bytes
  };
  const Case cases[] = {{10, 10}, {10, 10000}, {10000, 10}, {10000, 10000}, {2000, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.payload_text) + "/" + std::to_string(c.content));
    model::MessageLog row;
    row.Payload = "{\"Body\":\"" + std::string(c.payload_text, 'p') + "\"}";
    row.Content = std::string(c.content - 1, 'c') + "\xe9";
    const std::string payload = row.Payload;
    BoundRow(row, bound);
    EXPECT_LE(row.Payload.size() + row.Content.size(), bound);
    // The payload is still JSON; a cut one says how much went.
    auto doc = json::Parse(row.Payload);
    ASSERT_TRUE(doc) << row.Payload.substr(0, 80);
    if (payload.size() + c.content > bound && row.Payload != payload) {
      EXPECT_TRUE(doc->is_object());
      EXPECT_NE(row.Payload.find("\"cut_bytes\":"), std::string::npos);
    }
    if (row.Content.size() < c.content) {
      EXPECT_NE(row.Content.find(" bytes cut]"), std::string::npos);
    } else {
      EXPECT_EQ(row.Content.substr(row.Content.size() - 3), "\xef\xbf\xbd");
    }
  }

  model::MessageLog names;
  names.Source = std::string(300, 's');
  names.Event = std::string(200, 'e') + std::string(100, '\xe9');
  BoundRow(names, bound);
  EXPECT_EQ(names.Source.size(), 255u);
  EXPECT_EQ(
      names.Event, std::string(200, 'e') + [] {
        std::string r;
        for (int i = 0; i < 55; ++i) r += "\xef\xbf\xbd";
        return r;
      }());
}

}  // namespace
}  // namespace engine::internal
