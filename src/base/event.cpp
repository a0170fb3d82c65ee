#include "base/event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace base {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

uint32_t* Word(std::atomic<uint32_t>* a) { return reinterpret_cast<uint32_t*>(a); }

}  // namespace

void Event::Set() {
  if (state_.exchange(kSet, std::memory_order_acq_rel) == kWaitedFor) {
    syscall(SYS_futex, Word(&state_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
}

void Event::Wait() {
  for (;;) {
    uint32_t s = state_.load(std::memory_order_acquire);
    if (s == kSet) return;
    if (s == kClear && !state_.compare_exchange_weak(s, kWaitedFor, std::memory_order_acquire)) {
      continue;  // set, or another waiter marked it, meanwhile: look again
    }
    // Sleeps only while the word still says "waited for"; a Set in between makes it return
    // at once, as do signals and spurious wake-ups, after which the loop looks again.
    syscall(SYS_futex, Word(&state_), FUTEX_WAIT_PRIVATE, kWaitedFor, nullptr, nullptr, 0);
  }
}

}  // namespace base
