// The connection pool and the statements run through it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "sql/conn.h"
#include "sql/error.h"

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
  // The nodes, the one new connections go to, and the generation of that choice: connections
  // of an older generation are closed instead of reused. multi: more than one node, each new
  // connection checked for taking writes.
  std::vector<Node> nodes;
  size_t current = 0;
  uint64_t generation = 1;
  bool multi = false;

  // After a connection to the current node was lost or refused: new connections go to the next.
  void MoveOn(const Conn& c) {
    if (!multi || c.node != current || c.generation != generation) return;
    current = (current + 1) % nodes.size();
    ++generation;
  }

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
  if (auto nodes = NodesOf(opts)) pool_->nodes = std::move(*nodes);
  pool_->multi = pool_->nodes.size() > 1;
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
  if (auto nodes = NodesOf(opts); !nodes) return std::unexpected(nodes.error());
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
      if (c->generation == p.generation && (c->unchecked || LooksAlive(*c))) return c;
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
      const size_t start = p.current;
      const uint64_t generation = p.generation;
      lock.unlock();
      // The current node first, then the others in turn.
      Result<std::unique_ptr<Conn>> c = std::unexpected(ClosedError());
      std::optional<base::Error> first;
      size_t node = start;
      for (size_t k = 0; k < p.nodes.size(); ++k) {
        node = (start + k) % p.nodes.size();
        c = Connect(p.opts, p.nodes[node], p.multi);
        if (c) break;
        if (!first) first = c.error();
      }
      if (!c) {
        lock.lock();
        --p.open;
        p.freed.notify_one();
        return std::unexpected(first.value_or(c.error()));
      }
      // The greeting's text, kept by the client library: no statement is sent for it.
      ServerInfo server = ParseServerVersion(mysql_get_server_info((*c)->mysql));
      lock.lock();
      if (node != p.current && p.generation == generation) {
        p.current = node;
        ++p.generation;
      }
      (*c)->node = node;
      (*c)->generation = node == p.current ? p.generation : 0;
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
  if (c->bad || p.closed || c->generation != p.generation) {
    if (c->bad) {
      p.last_loss = Clock::now();
      p.MoveOn(*c);
    }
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

// A statement that had no effect is sent again: one the server rolled back on a deadlock (a
// few times, after a short random pause, so that the writers that met do not meet again), and
// one a node refused before running it (once on each further node).
template <class Run>
auto DB::Autocommit(const base::Ctx& ctx, Run run) {
  thread_local std::minstd_rand jitter(std::random_device{}());
  constexpr int kDeadlockTries = 5;
  int deadlocks = 0;
  size_t refusals = 0;
  for (;;) {
    auto c = Acquire(ctx);
    if (!c) return decltype(run(**c))(std::unexpected(c.error()));
    auto r = run(**c);
    bool again = false;
    unsigned int errnum = r ? 0 : ErrnoOf(r.error());
    if (RolledBack(errnum)) {
      again = ++deadlocks < kDeadlockTries;
    } else if (NodeRefuses(errnum) && pool_->multi) {
      (*c)->bad = true;  // the pool moves on to the next node
      again = ++refusals < pool_->nodes.size();
    }
    Release(std::move(*c));
    if (!again) return r;
    if (RolledBack(errnum)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + jitter() % (10u << deadlocks)));
    }
  }
}

Result<ExecResult> DB::Exec(const base::Ctx& ctx, std::string_view query, Args args) {
  return Autocommit(ctx, [&](Conn& c) { return ExecOn(c, query, args); });
}

Result<ExecResult> DB::ExecInline(const base::Ctx& ctx, std::string_view query, Args args) {
  return Autocommit(ctx, [&](Conn& c) { return ExecInlineOn(c, query, args); });
}

Result<Rows> DB::QueryInline(const base::Ctx& ctx, std::string_view query, Args args) {
  return Autocommit(ctx, [&](Conn& c) { return QueryInlineOn(c, query, args); });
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
    // A server that let the statement time out would let the next one time out too; with
    // several nodes the next one goes to another node.
    const bool timed_out = pool_->opts.statement_timeout.count() > 0 &&
                           Clock::now() - sent >= pool_->opts.statement_timeout;
    if (!r && pool_->multi && NodeRefuses(ErrnoOf(r.error()))) (*c)->bad = true;
    const bool again = !r && attempt == 0 &&
                       ((*c)->metadata_changed ||
                        ((*c)->bad && (((*c)->unchecked && !timed_out) || pool_->multi)));
    (*c)->metadata_changed = false;
    Release(std::move(*c));
    // A SELECT whose table changed shape since it was prepared is prepared again, and one whose
    // connection was lost while it rested unchecked in the pool (or whose node went away, with
    // several nodes) runs on another; reading has no effect, so running it once more is safe.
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
