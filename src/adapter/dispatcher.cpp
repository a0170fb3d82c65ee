// What the asynchronous attempts run on: per-destination caps, the SMTP session pool and the
// completion threads.
#include <utility>
#include <vector>

#include "adapter/internal.h"

namespace adapter {
namespace {

// Jobs admitted while this thread already runs one wait here instead of nesting: a chain of
// jobs that end at once (and so release and admit the next) must not grow the stack.
thread_local std::deque<DestinationLimiter::Job>* t_pending = nullptr;

void RunFlat(DestinationLimiter::Job job) {
  if (t_pending != nullptr) {
    t_pending->push_back(std::move(job));
    return;
  }
  std::deque<DestinationLimiter::Job> pending;
  t_pending = &pending;
  // Reset even when a job throws, so that the pointer never outlives the queue.
  struct Reset {
    ~Reset() { t_pending = nullptr; }
  } reset;
  pending.push_back(std::move(job));
  while (!pending.empty()) {
    DestinationLimiter::Job next = std::move(pending.front());
    pending.pop_front();
    next();
  }
}

}  // namespace

bool DestinationLimiter::Acquire(const std::string& key, Job job, Job cancel) {
  if (limit_ > 0) {
    std::lock_guard lock(mu_);
    Slot& slot = slots_[key];
    if (slot.active >= limit_) {
      if (slot.waiting.size() >= queue_) return false;
      slot.waiting.push_back({std::move(job), std::move(cancel)});
      return true;
    }
    slot.active++;
  }
  RunFlat(std::move(job));
  return true;
}

void DestinationLimiter::Release(const std::string& key) {
  if (limit_ == 0) return;
  Job next;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return;
    Slot& slot = it->second;
    if (slot.waiting.empty()) {
      if (--slot.active == 0) slots_.erase(it);
      return;
    }
    // The freed slot passes straight to the next waiting job.
    next = std::move(slot.waiting.front().job);
    slot.waiting.pop_front();
  }
  RunFlat(std::move(next));
}

void DestinationLimiter::CancelWaiting() {
  std::vector<Waiting> taken;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, slot] : slots_) {
      for (Waiting& w : slot.waiting) taken.push_back(std::move(w));
      slot.waiting.clear();
    }
  }
  for (Waiting& w : taken) {
    if (w.cancel) w.cancel();
  }
}

void Dispatcher::Impl::Begin() {
  std::lock_guard lock(mu);
  in_flight++;
}

void Dispatcher::Impl::Ended() {
  std::lock_guard lock(mu);
  if (--in_flight == 0) idle.notify_all();
}

void Dispatcher::Impl::Finish(AttemptDone done, Attempt attempt) {
  bool queued =
      completions.Submit([this, done = std::move(done), attempt = std::move(attempt)]() mutable {
        // The count drops even when done throws (the pool reports it).
        struct EndGuard {
          Impl* impl;
          ~EndGuard() { impl->Ended(); }
        } guard{this};
        done(std::move(attempt));
      });
  if (!queued) Ended();  // shut down: the attempt is dropped
}

void finishAtOnce(Dispatcher& dispatcher, AttemptDone done, base::Error error) {
  Attempt a;
  a.status = std::unexpected(std::move(error));
  dispatcher.impl().Begin();
  dispatcher.impl().Finish(std::move(done), std::move(a));
}

Dispatcher::Dispatcher(DispatchOptions options) : impl_(std::make_unique<Impl>(options)) {}

Dispatcher::~Dispatcher() { Shutdown(); }

size_t Dispatcher::InFlight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->in_flight;
}

bool Dispatcher::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(impl_->mu);
  return impl_->idle.wait_until(lock, deadline, [&] { return impl_->in_flight == 0; });
}

void Dispatcher::CancelWaiting() { impl_->limiter.CancelWaiting(); }

void Dispatcher::Shutdown() {
  // Running sessions still hand their outcome to the completion threads.
  impl_->smtp.Shutdown();
  impl_->completions.Shutdown();
}

namespace {
std::mutex g_options_mu;
DispatchOptions g_options;  // guarded by g_options_mu
}  // namespace

void ConfigureShared(DispatchOptions options) {
  std::lock_guard lock(g_options_mu);
  g_options = options;
}

Dispatcher& SharedDispatcher() {
  static Dispatcher* shared = [] {
    std::lock_guard lock(g_options_mu);
    return new Dispatcher(g_options);  // never deleted: deliveries may outlive main
  }();
  return *shared;
}

}  // namespace adapter
