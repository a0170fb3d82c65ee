// Readiness: a database ping (and a Redis ping when configured) within one second.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "handler/handler.h"
#include "handler/internal.h"

namespace handler {

namespace {
constexpr auto kReadyWithin = std::chrono::seconds(1);
}

struct ReadyHandler::State {
  std::mutex mu;
  std::condition_variable finished_cv;
  bool running = false;
  uint64_t started = 0;   // probes started so far
  uint64_t finished = 0;  // the last probe that finished
  base::Status db;
  bool redisUp = true;
};

ReadyHandler::ReadyHandler(store::Store* store, cache::Cache* cache, bool redisConfigured,
                           base::ThreadPool* probes)
    : store_(store),
      cache_(cache),
      redisConfigured_(redisConfigured),
      probes_(probes),
      state_(std::make_shared<State>()) {}

void ReadyHandler::Handle(http::Context& c) {
  const auto deadline = std::chrono::steady_clock::now() + kReadyWithin;
  std::unique_lock lock(state_->mu);
  if (!state_->running) {
    const uint64_t gen = ++state_->started;
    state_->running = true;
    // The probe owns what it uses: it may outlive this request when the database hangs.
    bool queued = probes_->TrySubmit(
        [st = state_, store = store_, cache = cache_, redisConfigured = redisConfigured_, gen] {
          const base::Ctx bg = base::Ctx::Background();
          base::Status db = store->DB().Ping(bg);
          bool redisUp = cache != nullptr ? cache->Ping(bg).has_value() : !redisConfigured;
          std::lock_guard done(st->mu);
          st->db = std::move(db);
          st->redisUp = redisUp;
          st->finished = gen;
          st->running = false;
          st->finished_cv.notify_all();
        });
    if (!queued) {  // only while shutting down
      state_->running = false;
      --state_->started;
      lock.unlock();
      return c.JSON(503, R"({"database":"shutting down","status":"not ready"})");
    }
  }
  // A probe under way answers for every request that arrives meanwhile.
  const uint64_t want = state_->started;
  bool answered =
      state_->finished_cv.wait_until(lock, deadline, [&] { return state_->finished >= want; });
  base::Status db = answered ? state_->db : base::Fail("ping timed out after 1s");
  bool redisUp = answered ? state_->redisUp : !redisConfigured_ || cache_ != nullptr;
  lock.unlock();

  json::Writer w;
  w.BeginObject();
  if (!db) w.Key("database").String(db.error().message);
  if (!redisUp) w.Key("redis").String("down");
  w.Key("status").String(db ? "ready" : "not ready").EndObject();
  c.JSON(db ? 200 : 503, w.Take());
}

}  // namespace handler
