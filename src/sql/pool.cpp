// The connection pool and the statements run through it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "sql/conn.h"

namespace sql {

struct DB::Pool {
  Options opts;
  mutable std::mutex mu;
  std::condition_variable freed;
  std::deque<std::unique_ptr<Conn>> idle;  // most recently used at the back
  int open = 0;                            // busy + idle + being opened
  bool closed = false;
};

namespace {

base::Error ClosedError() { return base::Error{"sql: database is closed", {}}; }

// A cancelled caller waiting for a connection is noticed within this time.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

}  // namespace

DB::DB(const Options& opts) : pool_(std::make_unique<Pool>()) { pool_->opts = opts; }

DB::~DB() { (void)Close(); }

Result<std::unique_ptr<DB>> DB::Open(const Options& opts) {
  std::unique_ptr<DB> db(new DB(opts));
  if (auto st = db->Ping(base::Ctx::Background()); !st) return std::unexpected(st.error());
  return db;
}

Result<std::unique_ptr<Conn>> DB::Acquire(const base::Ctx& ctx) {
  Pool& p = *pool_;
  std::unique_lock lock(p.mu);
  for (;;) {
    if (p.closed) return std::unexpected(ClosedError());
    if (ctx.Cancelled()) return std::unexpected(CancelledError());
    while (!p.idle.empty()) {
      std::unique_ptr<Conn> c = std::move(p.idle.back());
      p.idle.pop_back();
      if (LooksAlive(*c)) return c;
      // Dropped by the server while idle: close it and look further.
      --p.open;
      lock.unlock();
      c.reset();
      lock.lock();
      p.freed.notify_one();
      if (p.closed) return std::unexpected(ClosedError());
    }
    if (p.open < p.opts.max_open) {
      ++p.open;
      lock.unlock();
      auto c = Connect(p.opts);
      if (!c) {
        lock.lock();
        --p.open;
        p.freed.notify_one();
        return std::unexpected(c.error());
      }
      return c;
    }
    p.freed.wait_for(lock, kWaitSlice);
  }
}

void DB::Release(std::unique_ptr<Conn> c) {
  Pool& p = *pool_;
  std::unique_lock lock(p.mu);
  if (c->bad || p.closed || static_cast<int>(p.idle.size()) >= p.opts.max_idle) {
    --p.open;
    lock.unlock();
    p.freed.notify_one();
    c.reset();  // closes outside the lock
    return;
  }
  p.idle.push_back(std::move(c));
  lock.unlock();
  p.freed.notify_one();
}

Status DB::Close() {
  std::deque<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) return {};
    pool_->closed = true;
    idle.swap(pool_->idle);
    pool_->open -= static_cast<int>(idle.size());
  }
  pool_->freed.notify_all();
  return {};
}

DB::Stats DB::stats() const {
  std::lock_guard lock(pool_->mu);
  return Stats{pool_->open, static_cast<int>(pool_->idle.size())};
}

Status DB::Ping(const base::Ctx& ctx) {
  auto c = Acquire(ctx);
  if (!c) return std::unexpected(c.error());
  Status st = PingOn(**c);
  Release(std::move(*c));
  return st;
}

Result<ExecResult> DB::Exec(const base::Ctx& ctx, std::string_view query,
                            std::initializer_list<Arg> args) {
  return Exec(ctx, query, Args(args.begin(), args.size()));
}

Result<ExecResult> DB::Exec(const base::Ctx& ctx, std::string_view query, Args args) {
  auto c = Acquire(ctx);
  if (!c) return std::unexpected(c.error());
  auto r = ExecOn(**c, query, args);
  Release(std::move(*c));
  return r;
}

Result<Rows> DB::Query(const base::Ctx& ctx, std::string_view query,
                       std::initializer_list<Arg> args) {
  return Query(ctx, query, Args(args.begin(), args.size()));
}

Result<Rows> DB::Query(const base::Ctx& ctx, std::string_view query, Args args) {
  for (int attempt = 0;; ++attempt) {
    auto c = Acquire(ctx);
    if (!c) return std::unexpected(c.error());
    auto r = QueryOn(**c, query, args);
    Release(std::move(*c));
    // A SELECT whose table changed shape since it was prepared is prepared again; reading has
    // no effect, so running it once more is safe.
    if (!r && r.error().code == kNewMetadataCode && attempt == 0) continue;
    return r;
  }
}

Result<Tx> DB::Begin(const base::Ctx& ctx) {
  auto c = Acquire(ctx);
  if (!c) return std::unexpected(c.error());
  if (auto st = SimpleOn(**c, "START TRANSACTION"); !st) {
    Release(std::move(*c));
    return std::unexpected(st.error());
  }
  return Tx(this, std::move(*c), ctx);
}

}  // namespace sql
