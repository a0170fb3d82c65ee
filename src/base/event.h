// Event: a one-shot signal that one thread sets and any number of threads wait for.
//
// A waiter sleeps in the kernel on the event's own word (a futex), so when the event is set
// every waiter wakes and goes on at once; unlike a condition variable, none of them has to
// take a lock again on the way out. Setting an event nobody waits for makes no system call.
// What a thread wrote before Set is visible to a thread that Wait returned to. Thread-safe;
// an event cannot be cleared.
#pragma once

#include <atomic>
#include <cstdint>

namespace base {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event and wakes its waiters. Waking happens after the event counts as set: the
  // caller must keep the event alive until Set returns, even if a waiter would destroy it.
  void Set();
  // Returns once the event is set (at once if it is).
  void Wait();
  bool IsSet() const { return state_.load(std::memory_order_acquire) == kSet; }

 private:
  static constexpr uint32_t kClear = 0;
  static constexpr uint32_t kWaitedFor = 1;  // clear, and a thread sleeps (or is about to)
  static constexpr uint32_t kSet = 2;
  std::atomic<uint32_t> state_{kClear};
};

}  // namespace base
