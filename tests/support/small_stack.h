// Runs a test's code on a thread with a small stack: whatever recursed with the size of its
// input would overflow it.
#pragma once

#include <cstddef>
#include <functional>

namespace testsupport {

// Calls fn on a new thread whose stack is `bytes` big and waits for it.
void OnSmallStack(size_t bytes, std::function<void()> fn);

}  // namespace testsupport
