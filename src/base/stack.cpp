#include "base/stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace base::internal {
namespace {

// The lowest usable address of the stack the thread runs on now (0: unknown), found once per
// thread and replaced while a segment runs.
struct Bounds {
  bool looked_up = false;
  uintptr_t low = 0;
};
thread_local Bounds bounds;

uintptr_t ThreadStackLow() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  size_t guard = 0;
  int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  if (rc != 0 || addr == nullptr) return 0;
  return reinterpret_cast<uintptr_t>(addr) + guard;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "stack segment: %s failed\n", what);
  std::abort();
}

struct Switch {
  void (*call)(void*);
  void* arg;
  ucontext_t caller;
  ucontext_t segment;
#if defined(__SANITIZE_ADDRESS__)
  void* fake = nullptr;  // the caller's fake stack while the segment runs
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
#endif
};

void Trampoline(unsigned hi, unsigned lo) {
  auto* s = reinterpret_cast<Switch*>((static_cast<uintptr_t>(hi) << 32) | lo);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(nullptr, &s->caller_bottom, &s->caller_size);
#endif
  s->call(s->arg);
#if defined(__SANITIZE_ADDRESS__)
  // The segment is not entered again: its fake frames go with it.
  __sanitizer_start_switch_fiber(nullptr, s->caller_bottom, s->caller_size);
#endif
  swapcontext(&s->segment, &s->caller);
  std::abort();  // never resumed
}

// Switches to the segment and back; apart from RunOnNewStack so that nothing of that frame
// lives across getcontext and swapcontext (which return like setjmp).
[[gnu::noinline]] void Enter(Switch* s, char* low, size_t len) {
  if (getcontext(&s->segment) != 0) Die("getcontext");
  s->segment.uc_stack.ss_sp = low;
  s->segment.uc_stack.ss_size = len;
  s->segment.uc_link = nullptr;
  const auto self = reinterpret_cast<uintptr_t>(s);
  makecontext(&s->segment, reinterpret_cast<void (*)()>(&Trampoline), 2,
              static_cast<unsigned>(self >> 32), static_cast<unsigned>(self & 0xffffffffu));
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(&s->fake, s->segment.uc_stack.ss_sp, s->segment.uc_stack.ss_size);
#endif
  if (swapcontext(&s->caller, &s->segment) != 0) Die("swapcontext");
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(s->fake, nullptr, nullptr);
#endif
}

}  // namespace

size_t StackLeft() {
  if (!bounds.looked_up) {
    bounds.looked_up = true;
    bounds.low = ThreadStackLow();
  }
  if (bounds.low == 0) return SIZE_MAX;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here > bounds.low ? here - bounds.low : 0;
}

void RunOnNewStack(size_t size, void (*call)(void*), void* arg) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t len = (size + page - 1) / page * page;
  void* map = mmap(nullptr, len + page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) Die("mmap");
  if (mprotect(map, page, PROT_NONE) != 0) Die("mprotect");  // the guard page below it
  char* low = static_cast<char*>(map) + page;

  Switch s{};
  s.call = call;
  s.arg = arg;
  const Bounds saved = bounds;
  bounds = Bounds{true, reinterpret_cast<uintptr_t>(low)};
  Enter(&s, low, len);
  bounds = saved;
  munmap(map, len + page);
}

}  // namespace base::internal
