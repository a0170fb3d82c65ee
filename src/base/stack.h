// Deep recursion on any thread. A recursive parser whose depth the input decides (bounded by
// the parser's own limit) calls GrowStack at each level: while the running stack has room the
// call costs one comparison; when it runs low, the rest of the recursion continues on a fresh
// stack segment taken from the heap and released when that level returns. So the limits hold
// whatever the thread's stack size and however large a build's frames are (sanitizers).
//
// fn's result and any exception it throws reach the caller as if fn had run in place. fn must
// not switch stacks itself (no coroutines) and must not keep pointers into its own frame after
// it returns.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace base {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kStackRedZone = 512 << 10;  // instrumented frames are several times larger
inline constexpr size_t kStackSegment = 8 << 20;
#else
inline constexpr size_t kStackRedZone = 64 << 10;
inline constexpr size_t kStackSegment = 1 << 20;
#endif

namespace internal {

// Bytes of stack left below the caller's frame on the running thread or segment; SIZE_MAX when
// the thread's stack bounds are unknown.
size_t StackLeft();

// Calls call(arg) on a new stack of `size` bytes (plus a guard page) and returns when it has
// returned. call must not throw.
void RunOnNewStack(size_t size, void (*call)(void*), void* arg);

}  // namespace internal

// Calls fn with at least `need` bytes of stack: on the running one when it has them, else on a
// new segment of max(need, kStackSegment) bytes.
template <class F>
auto WithStack(size_t need, F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "return values, not references into the segment");
  if (internal::StackLeft() >= need) return fn();
  struct Call {
    F& fn;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    std::exception_ptr error;
    static void Run(void* p) {
      auto* c = static_cast<Call*>(p);
      try {
        if constexpr (std::is_void_v<R>) {
          c->fn();
        } else {
          c->result.emplace(c->fn());
        }
      } catch (...) {
        c->error = std::current_exception();
      }
    }
  } call{fn, {}, {}};
  internal::RunOnNewStack(need > kStackSegment ? need : kStackSegment, &Call::Run, &call);
  if (call.error) std::rethrow_exception(call.error);
  if constexpr (!std::is_void_v<R>) return std::move(*call.result);
}

// One level of an input-driven recursion.
template <class F>
auto GrowStack(F&& fn) -> std::invoke_result_t<F&> {
  return WithStack(kStackRedZone, std::forward<F>(fn));
}

}  // namespace base
