// The message log's retention: old rows deleted in the background, a bounded batch at a time.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/engine.h"
#include "log/log.h"

namespace engine {

struct LogPurge::Impl {
  store::Store* store;
  PurgeOptions options;
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;

  // Waits for d or until Stop; false when stopping.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !wake.wait_for(lock, d, [this] { return stopping; });
  }

  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  // One pass: batch after batch until one comes back short, a pause between them so that
  // the purge never takes more of the database than batch rows per pause.
  void Pass() {
    int64_t purged = 0;
    while (!Stopping()) {
      auto n = store->PurgeMessageLogs(base::Ctx::Background(), options.retention, options.batch);
      if (!n) {
        logging::Error("message log purge failed", {{"error", n.error()}});
        break;
      }
      purged += *n;
      if (*n < options.batch || !Sleep(options.pause)) break;
    }
    if (purged > 0) logging::Info("message log purged", {{"rows", purged}});
  }

  void Loop() {
    do {
      Pass();
    } while (Sleep(options.interval));
  }
};

LogPurge::LogPurge(store::Store* store, PurgeOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->store = store;
  impl_->options = options;
}

LogPurge::~LogPurge() { Stop(); }

void LogPurge::Run() {
  if (impl_->options.retention.count() <= 0 || impl_->thread.joinable()) return;
  impl_->thread = std::thread([m = impl_.get()] { m->Loop(); });
}

void LogPurge::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace engine
