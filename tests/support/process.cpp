#include "support/process.h"

#include <filesystem>

namespace testsupport {
namespace {

int CountDir(const char* path) {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path)) ++n;
  return n;
}

}  // namespace

int OpenFds() { return CountDir("/proc/self/fd"); }
int Threads() { return CountDir("/proc/self/task"); }

}  // namespace testsupport
