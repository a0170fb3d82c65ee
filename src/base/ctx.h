// Ctx is the cancellation context handed to every store and cache call as the first
// argument. A request's Ctx is cancelled when its client goes away; Background() never is.
#pragma once

#include <atomic>
#include <memory>

namespace base {

class Ctx {
 public:
  static Ctx Background() { return Ctx(nullptr); }
  static Ctx WithCancel() { return Ctx(std::make_shared<std::atomic<bool>>(false)); }

  bool Cancelled() const { return flag_ && flag_->load(std::memory_order_relaxed); }
  void Cancel() const {
    if (flag_) flag_->store(true, std::memory_order_relaxed);
  }

 private:
  explicit Ctx(std::shared_ptr<std::atomic<bool>> f) : flag_(std::move(f)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace base
