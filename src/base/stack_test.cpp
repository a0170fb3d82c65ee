#include "base/stack.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/small_stack.h"

namespace base {
namespace {

using testsupport::OnSmallStack;

// A recursion with a sizeable frame per level; throws at `fail_at` when that is reached.
int Depth(int left, int fail_at) {
  volatile char frame[512];
  frame[0] = static_cast<char>(left);
  if (left == fail_at) throw std::runtime_error("at " + std::to_string(left));
  if (left == 0) return frame[0];
  return GrowStack([&] { return Depth(left - 1, fail_at) + 1; });
}

TEST(GrowStack, DeepRecursionFitsAnyThreadAndKeepsResultsAndErrors) {
  struct Case {
    size_t thread_stack;
    int depth, fail_at;
    std::string want;
  };
  const Case cases[] = {
      {128 << 10, 20000, -1, "20000"},
      {128 << 10, 20000, 3, "at 3"},
      {8 << 20, 20000, 19999, "at 19999"},
      {8 << 20, 10, -1, "10"},
  };
  for (const Case& c : cases) {
    std::string got;
    OnSmallStack(c.thread_stack, [&] {
      try {
        got = std::to_string(Depth(c.depth, c.fail_at));
      } catch (const std::runtime_error& e) {
        got = e.what();
      }
    });
    EXPECT_EQ(got, c.want) << c.depth << " levels, " << c.thread_stack << " bytes";
  }
}

TEST(WithStack, GivesTheAskedRoomAndReturnsToTheCallersStack) {
  OnSmallStack(128 << 10, [] {
    const size_t before = internal::StackLeft();
    size_t inside = 0;
    WithStack(4 << 20, [&] { inside = internal::StackLeft(); });
    EXPECT_GE(inside, (size_t{4} << 20) - (8 << 10));
    EXPECT_LT(before, size_t{128} << 10);
    EXPECT_EQ(internal::StackLeft(), before);
  });
}

}  // namespace
}  // namespace base
