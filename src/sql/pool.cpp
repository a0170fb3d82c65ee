// The connection pool and the statements run through it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "sql/conn.h"

namespace sql {

using Clock = std::chrono::steady_clock;

struct IdleConn {
  std::unique_ptr<Conn> conn;
  Clock::time_point since;  // when it was handed back
};

struct DB::Pool {
  Options opts;
  mutable std::mutex mu;
  std::condition_variable freed;
  std::condition_variable stop_reaper;
  std::deque<IdleConn> idle;  // most recently used at the back
  int open = 0;               // busy + idle + being opened
  uint64_t waits = 0;         // acquisitions that found the pool full and waited
  // When a connection was last dropped after a connection-level failure: the idle ones handed
  // back before it may have gone with it (a server restart) and are checked before reuse.
  Clock::time_point last_loss{};
  bool closed = false;
  ServerInfo server;  // of the most recently opened connection
  std::thread reaper;

  // Idle connections beyond max_idle that have rested for idle_grace; the caller closes them
  // outside the lock. Under steady load the surplus is reused long before that, so a burst of
  // requests does not pay for a connect, a login and fresh prepared statements each time.
  std::vector<std::unique_ptr<Conn>> TakeExpiredSurplus(Clock::time_point now) {
    std::vector<std::unique_ptr<Conn>> out;
    const auto grace = std::chrono::milliseconds(opts.idle_grace_ms);
    while (static_cast<int>(idle.size()) > opts.max_idle && now - idle.front().since >= grace) {
      out.push_back(std::move(idle.front().conn));
      idle.pop_front();
      --open;
    }
    return out;
  }
};

namespace {

base::Error ClosedError() {
  return base::Error{"sql: database is closed", base::ErrorKind::kUnavailable};
}

// A cancelled caller waiting for a connection is noticed within this time.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

}  // namespace

DB::DB(const Options& opts) : pool_(std::make_unique<Pool>()) {
  pool_->opts = opts;
  // Brings the pool back to max_idle idle connections once a burst is over.
  pool_->reaper = std::thread([p = pool_.get()] {
    std::unique_lock lock(p->mu);
    while (!p->closed) {
      p->stop_reaper.wait_for(lock, std::chrono::milliseconds(std::max(p->opts.idle_grace_ms, 50)));
      auto expired = p->TakeExpiredSurplus(Clock::now());
      if (expired.empty()) continue;
      lock.unlock();
      p->freed.notify_all();
      expired.clear();  // closes outside the lock
      lock.lock();
    }
  });
}

DB::~DB() {
  (void)Close();
  if (pool_->reaper.joinable()) pool_->reaper.join();
}

Result<std::unique_ptr<DB>> DB::Open(const Options& opts) {
  std::unique_ptr<DB> db(new DB(opts));
  if (auto st = db->Ping(base::Ctx::Background()); !st) return std::unexpected(st.error());
  return db;
}

Result<std::unique_ptr<Conn>> DB::Acquire(const base::Ctx& ctx) {
  Pool& p = *pool_;
  std::unique_lock lock(p.mu);
  bool waited = false;
  for (;;) {
    if (p.closed) return std::unexpected(ClosedError());
    if (ctx.Cancelled()) return std::unexpected(CancelledError());
    while (!p.idle.empty()) {
      const Clock::time_point since = p.idle.back().since;
      std::unique_ptr<Conn> c = std::move(p.idle.back().conn);
      p.idle.pop_back();
      const bool rested =
          Clock::now() - since >= std::chrono::milliseconds(p.opts.alive_check_after_ms);
      c->unchecked = !rested && since > p.last_loss;
      if (c->unchecked || LooksAlive(*c)) return c;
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
      // The greeting's text, kept by the client library: no statement is sent for it.
      ServerInfo server = ParseServerVersion(mysql_get_server_info((*c)->mysql));
      lock.lock();
      if (server.version != p.server.version) p.server = std::move(server);
      return c;
    }
    if (!waited) ++p.waits;
    waited = true;
    p.freed.wait_for(lock, kWaitSlice);
  }
}

void DB::Release(std::unique_ptr<Conn> c) {
  Pool& p = *pool_;
  std::unique_lock lock(p.mu);
  if (c->bad || p.closed) {
    if (c->bad) p.last_loss = Clock::now();
    --p.open;
    lock.unlock();
    p.freed.notify_one();
    c.reset();  // closes outside the lock
    return;
  }
  const auto now = Clock::now();
  p.idle.push_back(IdleConn{std::move(c), now});
  auto expired = p.TakeExpiredSurplus(now);
  lock.unlock();
  p.freed.notify_one();
  expired.clear();  // closes outside the lock
}

Status DB::Close() {
  std::deque<IdleConn> idle;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) return {};
    pool_->closed = true;
    idle.swap(pool_->idle);
    pool_->open -= static_cast<int>(idle.size());
  }
  pool_->freed.notify_all();
  pool_->stop_reaper.notify_all();
  return {};
}

DB::Stats DB::stats() const {
  std::lock_guard lock(pool_->mu);
  return Stats{pool_->open, static_cast<int>(pool_->idle.size()), pool_->waits};
}

ServerInfo DB::server() const {
  std::lock_guard lock(pool_->mu);
  return pool_->server;
}

template <class Run>
auto DB::OnConnection(const base::Ctx& ctx, Run run) {
  auto c = Acquire(ctx);
  if (!c) return decltype(run(**c))(std::unexpected(c.error()));
  auto r = run(**c);
  Release(std::move(*c));
  return r;
}

Status DB::Ping(const base::Ctx& ctx) {
  return OnConnection(ctx, [](Conn& c) { return PingOn(c); });
}

Result<ExecResult> DB::Exec(const base::Ctx& ctx, std::string_view query,
                            std::initializer_list<Arg> args) {
  return Exec(ctx, query, Args(args.begin(), args.size()));
}

Result<ExecResult> DB::Exec(const base::Ctx& ctx, std::string_view query, Args args) {
  return OnConnection(ctx, [&](Conn& c) { return ExecOn(c, query, args); });
}

Result<ExecResult> DB::ExecInline(const base::Ctx& ctx, std::string_view query, Args args) {
  return OnConnection(ctx, [&](Conn& c) { return ExecInlineOn(c, query, args); });
}

Result<Rows> DB::QueryInline(const base::Ctx& ctx, std::string_view query, Args args) {
  return OnConnection(ctx, [&](Conn& c) { return QueryInlineOn(c, query, args); });
}

Result<Rows> DB::Query(const base::Ctx& ctx, std::string_view query,
                       std::initializer_list<Arg> args) {
  return Query(ctx, query, Args(args.begin(), args.size()));
}

Result<Rows> DB::Query(const base::Ctx& ctx, std::string_view query, Args args) {
  for (int attempt = 0;; ++attempt) {
    auto c = Acquire(ctx);
    if (!c) return std::unexpected(c.error());
    const auto sent = Clock::now();
    auto r = QueryOn(**c, query, args);
    // A server that let the statement time out would let the next one time out too.
    const bool timed_out = pool_->opts.statement_timeout.count() > 0 &&
                           Clock::now() - sent >= pool_->opts.statement_timeout;
    const bool again = !r && attempt == 0 &&
                       ((*c)->metadata_changed || ((*c)->bad && (*c)->unchecked && !timed_out));
    (*c)->metadata_changed = false;
    Release(std::move(*c));
    // A SELECT whose table changed shape since it was prepared is prepared again, and one whose
    // connection was lost while it rested unchecked in the pool runs on another; reading has no
    // effect, so running it once more is safe.
    if (again) continue;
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
