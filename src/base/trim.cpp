#include "base/trim.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace base {
namespace {

class Trimmer {
 public:
  Trimmer() : thread_([this](std::stop_token stop) { Run(stop); }) {}

  void Request() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }

 private:
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, stop, [this] { return pending_; })) {
      pending_ = false;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
      // At most one trim a second: requests meanwhile are served by the next one. Stopping
      // (at exit) ends the pause.
      cv_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace

void TrimSoon() {
  static Trimmer trimmer;
  trimmer.Request();
}

}  // namespace base
