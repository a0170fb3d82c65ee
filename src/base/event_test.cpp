#include "base/event.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(Event, WaitReturnsAtOnceOnceSet) {
  Event e;
  EXPECT_FALSE(e.IsSet());
  e.Set();
  e.Set();  // setting again changes nothing
  EXPECT_TRUE(e.IsSet());
  e.Wait();
}

// Every sleeping waiter wakes on one Set and sees what was written before it.
TEST(Event, OneSetReleasesEveryWaiterWithWhatWasWrittenBefore) {
  Event e;
  std::string written;
  std::vector<std::string> seen(8);
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < seen.size(); i++) {
    waiters.emplace_back([&, i] {
      e.Wait();
      seen[i] = written;
    });
  }
  written = "the result";
  e.Set();
  for (auto& t : waiters) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "the result");
}

// A Set that lands while the waiter is between looking and sleeping is not lost: a lost
// wake-up hangs this test.
TEST(Event, ASetRacingAWaiterIsNeverLost) {
  for (int i = 0; i < 2000; i++) {
    auto e = std::make_shared<Event>();
    std::thread waiter([e] { e->Wait(); });
    if (i % 2) std::this_thread::yield();
    e->Set();
    waiter.join();
  }
}

}  // namespace
}  // namespace base
