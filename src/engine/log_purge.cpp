// Purges: old rows deleted in the background, a bounded batch at a time (the message log's
// retention, the idempotency keys after a day).
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/engine.h"
#include "log/log.h"

namespace engine {

struct Purge::Impl {
  std::string what;
  PurgeBatch batch;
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
      auto n = batch(base::Ctx::Background(), options.batch);
      if (!n) {
        logging::Error(what + " purge failed", {{"error", n.error()}});
        break;
      }
      purged += *n;
      if (*n < options.batch || !Sleep(options.pause)) break;
    }
    if (purged > 0) logging::Info(what + " purged", {{"rows", purged}});
  }

  void Loop() {
    do {
      Pass();
    } while (Sleep(options.interval));
  }
};

Purge::Purge(std::string what, PurgeBatch batch, PurgeOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->what = std::move(what);
  impl_->batch = std::move(batch);
  impl_->options = options;
}

Purge::~Purge() { Stop(); }

void Purge::Run() {
  if (impl_->thread.joinable()) return;
  impl_->thread = std::thread([m = impl_.get()] { m->Loop(); });
}

void Purge::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<Purge> NewMessageLogPurge(store::Store* store,
                                          std::chrono::milliseconds retention) {
  if (retention.count() <= 0) return nullptr;
  return std::make_unique<Purge>("message log",
                                 [store, retention](const base::Ctx& ctx, int64_t batch) {
                                   return store->PurgeMessageLogs(ctx, retention, batch);
                                 });
}

std::unique_ptr<Purge> NewRequestKeyPurge(store::Store* store) {
  return std::make_unique<Purge>(
      "idempotency key",
      [store](const base::Ctx& ctx, int64_t batch) { return store->PurgeRequestKeys(ctx, batch); },
      PurgeOptions{.interval = std::chrono::minutes(10)});
}

}  // namespace engine
