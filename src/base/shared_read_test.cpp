#include "base/shared_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace base {
namespace {

// What the shared reads stand for: a row whose version an administrator bumps.
struct Row {
  std::atomic<int> version{0};
  std::atomic<int> reads{0};
  int Read() {
    reads++;
    return version.load();
  }
};

// A read of "k" that reads the row and then holds on until Release: while it does, it is the
// key's running read.
struct HeldRead {
  std::promise<void> release;
  std::promise<void> started;
  std::future<int> result;
  HeldRead(SharedRead<int>& shared, Row& row) {
    std::shared_future<void> released = release.get_future().share();
    result = std::async(std::launch::async, [&shared, &row, this, released] {
      return shared.Get("k", [&] {
        int v = row.Read();
        started.set_value();
        released.wait();
        return v;
      });
    });
    started.get_future().wait();
  }
  // Lets the read end; what it gave its caller.
  int Release() {
    release.set_value();
    return result.get();
  }
};

TEST(SharedRead, CallersArrivingDuringAReadShareTheNextOneNotThatOne) {
  SharedRead<int> shared;
  Row row;
  HeldRead first(shared, row);
  row.version = 1;  // changed after the running read began: later callers must see it
  std::vector<std::future<int>> later;
  for (int i = 0; i < 3; i++) {
    later.push_back(std::async(std::launch::async,
                               [&] { return shared.Get("k", [&] { return row.Read(); }); }));
  }
  while (shared.Waiting("k") < 3) std::this_thread::yield();

  // Another key does not wait for this one.
  EXPECT_EQ(shared.Get("other", [] { return 7; }), 7);

  EXPECT_EQ(first.Release(), 0);
  for (auto& f : later) EXPECT_EQ(f.get(), 1);
  EXPECT_EQ(row.reads.load(), 2) << "the three later callers share one read";
  EXPECT_EQ(shared.Waiting("k"), 0u);
}

// A read that throws must not leave the callers that wait for it waiting for good.
TEST(SharedRead, AReadThatThrowsReachesOnlyItsCaller) {
  SharedRead<int> shared;
  Row row;
  HeldRead first(shared, row);
  std::atomic<bool> thrown{false};
  auto read_or_throw = [&] {
    if (!thrown.exchange(true)) throw std::runtime_error("lost");
    return row.Read() + 1;
  };
  std::vector<std::future<int>> later;
  for (int i = 0; i < 2; i++) {
    later.push_back(std::async(std::launch::async, [&] {
      try {
        return shared.Get("k", read_or_throw);
      } catch (const std::runtime_error&) {
        return -1;
      }
    }));
  }
  while (shared.Waiting("k") < 2) std::this_thread::yield();
  EXPECT_EQ(first.Release(), 0);
  std::vector<int> got{later[0].get(), later[1].get()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{-1, 1})) << "the one whose read threw, and one that read again";
  EXPECT_EQ(shared.Waiting("k"), 0u);
  EXPECT_EQ(shared.Get("k", [] { return 5; }), 5);
}

// Under contention every caller gets a version at least as new as the one current when it
// called.
TEST(SharedRead, NoCallerSeesAReadOlderThanItsArrival) {
  SharedRead<int> shared;
  Row row;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      row.version++;
      std::this_thread::yield();
    }
  });
  std::atomic<int> stale{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; t++) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        const std::string key = (i + t) % 4 == 0 ? "b" : "a";
        int before = row.version.load();
        int got = shared.Get(key, [&] { return row.Read(); });
        if (got < before) stale++;
      }
    });
  }
  for (auto& c : callers) c.join();
  stop = true;
  writer.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(shared.Waiting("a") + shared.Waiting("b"), 0u);
}

}  // namespace
}  // namespace base
