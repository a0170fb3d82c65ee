#include "base/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace base {
namespace {

using std::chrono::steady_clock;

// Gate holds tasks inside the pool until it is opened.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  void Wait() const { opened.wait(); }
  void Open() { open.set_value(); }
};

TEST(ThreadPool, RunsEveryTaskWithAtMostThreadsAtOnce) {
  std::atomic<int> done{0}, active{0}, peak{0};
  {
    ThreadPool pool(3, 1000);
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        int now = ++active;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::yield();
        --active;
        ++done;
      }));
    }
    ASSERT_TRUE(pool.WaitIdle(steady_clock::now() + std::chrono::seconds(30)));
  }
  EXPECT_EQ(done.load(), 200);
  EXPECT_LE(peak.load(), 3);
}

TEST(ThreadPool, BoundedQueueRefusesAndSubmitWaitsForRoom) {
  ThreadPool pool(1, 2);
  Gate gate;
  std::promise<void> started;
  ASSERT_TRUE(pool.TrySubmit([&] {
    started.set_value();
    gate.Wait();
  }));
  started.get_future().wait();  // the only thread is now busy
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.TrySubmit([&] { ++ran; }));
  EXPECT_TRUE(pool.TrySubmit([&] { ++ran; }));
  EXPECT_FALSE(pool.TrySubmit([&] { ++ran; }));  // queue holds 2
  EXPECT_EQ(pool.Queued(), 2u);

  // A blocking Submit parks until the gate lets the queue move.
  auto blocked = std::async(std::launch::async, [&] { return pool.Submit([&] { ++ran; }); });
  EXPECT_FALSE(pool.WaitIdle(steady_clock::now() + std::chrono::milliseconds(50)));
  gate.Open();
  EXPECT_TRUE(blocked.get());
  ASSERT_TRUE(pool.WaitIdle(steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(ran.load(), 3);
}

TEST(ThreadPool, ThrowingTaskDoesNotStopTheThread) {
  ThreadPool pool(1, 10);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.Submit([] { throw 42; }));
  ASSERT_TRUE(pool.Submit([&] { ++ran; }));
  ASSERT_TRUE(pool.WaitIdle(steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(ran.load(), 1);
}

TEST(ThreadPool, ShutdownDropsQueuedTasksAndWaitsForRunningOnes) {
  auto pool = std::make_unique<ThreadPool>(1, 10);
  Gate gate;
  std::promise<void> started;
  std::atomic<bool> running_finished{false};
  std::atomic<int> queued_ran{0};
  auto token = std::make_shared<int>(0);  // captured by queued tasks: must be released
  ASSERT_TRUE(pool->Submit([&] {
    started.set_value();
    gate.Wait();
    running_finished = true;
  }));
  started.get_future().wait();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool->Submit([&, token] { ++queued_ran; }));
  EXPECT_EQ(token.use_count(), 4);

  auto stopper = std::async(std::launch::async, [&] { pool->Shutdown(); });
  // Shutdown refuses new work at once, even while it waits for the running task.
  while (pool->TrySubmit([] {})) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(pool->Submit([] {}));
  gate.Open();
  stopper.get();
  EXPECT_TRUE(running_finished.load());
  EXPECT_EQ(queued_ran.load(), 0);
  EXPECT_EQ(token.use_count(), 1);
  pool.reset();  // a second Shutdown (the destructor's) is harmless
}

// Waits up to 30 s for pred to hold (for threads that end on their own).
template <class Pred>
bool Eventually(Pred pred) {
  auto deadline = steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ElasticThreadPool, GrowsWithBlockedTasksUpToItsMaximumAndShrinksWhenIdle) {
  ThreadPool pool(
      4, 100, ThreadPool::Elastic{.min_threads = 1, .idle_timeout = std::chrono::milliseconds(50)});
  EXPECT_EQ(pool.Threads(), 1u);
  Gate gate;
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      ++started;
      gate.Wait();
      ++done;
    }));
  }
  // Four run at once (one thread each), two wait in the queue.
  ASSERT_TRUE(Eventually([&] { return started.load() == 4; }));
  EXPECT_EQ(pool.Threads(), 4u);
  EXPECT_EQ(pool.Queued(), 2u);
  gate.Open();
  ASSERT_TRUE(pool.WaitIdle(steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(done.load(), 6);
  // Idle threads beyond the minimum end; the pool still serves afterwards.
  ASSERT_TRUE(Eventually([&] { return pool.Threads() == 1; }));
  std::atomic<int> later{0};
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.Submit([&] { ++later; }));
  ASSERT_TRUE(pool.WaitIdle(steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(later.load(), 50);
  EXPECT_LE(pool.Threads(), 4u);
}

TEST(ElasticThreadPool, StartsFromNoThreadAndShutsDownWhileThreadsEnd) {
  for (int round = 0; round < 20; ++round) {
    ThreadPool pool(
        3, 10, ThreadPool::Elastic{.min_threads = 0, .idle_timeout = std::chrono::milliseconds(1)});
    EXPECT_EQ(pool.Threads(), 0u);
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(pool.Submit([&] { ++ran; }));
      if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(pool.WaitIdle(steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(ran.load(), 5);
    // Destroyed while its threads may be ending on their own time-out.
  }
}

}  // namespace
}  // namespace base
