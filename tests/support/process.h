// Counts of this process's open file descriptors and threads (from /proc/self), for tests that
// check nothing is left behind.
#pragma once

namespace testsupport {

int OpenFds();
int Threads();

}  // namespace testsupport
