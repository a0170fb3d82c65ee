// Connection pool and command round trip over blocking hiredis contexts.
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "redis/redis.h"

namespace redis {
namespace {

timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

std::unexpected<base::Error> unavailable(std::string msg) {
  return base::Fail(std::move(msg), base::ErrorKind::kUnavailable);
}

// Transport error of a context. A send or receive time-out surfaces from the socket as
// EAGAIN; it is reported as such rather than as the system's wording of EAGAIN.
base::Error ioError(const std::string& addr, const redisContext* c) {
  std::string what = c->errstr;
  if (c->err == REDIS_ERR_IO && what == std::strerror(EAGAIN)) what = "i/o timeout";
  if (what.empty()) what = "connection error";
  return base::Error{"redis " + addr + ": " + what, base::ErrorKind::kUnavailable};
}

// The server closed the connection or reset it, as opposed to a time-out or a protocol error.
bool closedByPeer(const redisContext* c) {
  if (c->err == REDIS_ERR_EOF) return true;
  return c->err == REDIS_ERR_IO && std::strcmp(c->errstr, std::strerror(EAGAIN)) != 0;
}

base::Error serverError(const redisReply* r) {
  std::string msg(r->str, r->len);
  base::ErrorKind kind = base::ErrorKind::kInternal;
  if (msg.starts_with("NOSCRIPT")) {
    kind = base::ErrorKind::kNotFound;
  } else if (msg.starts_with("LOADING") || msg.starts_with("BUSY") ||
             msg.starts_with("MASTERDOWN") || msg.starts_with("TRYAGAIN")) {
    kind = base::ErrorKind::kUnavailable;
  }
  return base::Error{std::move(msg), kind};
}

Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      out.kind = Reply::Kind::Nil;
      break;
  }
  return out;
}

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

ReplyPtr command(redisContext* c, std::span<const std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return ReplyPtr(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
}

// An idle connection is reusable when its peer has not closed it and nothing unexpected is
// waiting to be read.
bool healthy(redisContext* c) {
  if (c->err != 0) return false;
  char b;
  ssize_t n = ::recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

base::Error NilError() { return base::Error{"redis: nil", base::ErrorKind::kNotFound}; }

std::string Addr(const Settings& o) { return o.host + ":" + std::to_string(o.port); }

using Clock = std::chrono::steady_clock;

// An idle connection is checked with a system call before reuse only when it rested long
// enough for the server to have dropped it, or was handed back before another connection was
// lost (a server restart takes them all). Under load that saves a call per command; a command
// whose unchecked connection turns out closed runs once more on another.
constexpr auto kCheckAfterRest = std::chrono::seconds(1);

struct IdleConn {
  redisContext* conn;
  Clock::time_point since;
};

struct Client::Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<IdleConn> idle;  // most recently used at the back
  int open = 0;                // idle plus busy
  Clock::time_point last_loss{};
  bool closed = false;
};

// hiredis writes with write(2): a server that vanished between two commands would raise
// SIGPIPE, whose default action ends the process. The write error is handled as a failed
// command instead, so the signal is ignored unless the program installed its own handler.
Client::Client(Options opts) : opts_(std::move(opts)), pool_(std::make_unique<Pool>()) {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

Client::~Client() { (void)Close(); }

namespace {

// Dials, sets the time-outs and prepares the session (AUTH, SELECT).
Result<redisContext*> dial(const Options& o) {
  std::string addr = Addr(o);
  redisContext* c =
      redisConnectWithTimeout(o.host.c_str(), static_cast<int>(o.port), toTimeval(o.dial_timeout));
  if (c == nullptr) return unavailable("dial tcp " + addr + ": cannot allocate context");
  if (c->err != 0) {
    std::string msg = "dial tcp " + addr + ": " + c->errstr;
    redisFree(c);
    return unavailable(std::move(msg));
  }
  if (redisSetTimeout(c, toTimeval(o.command_timeout)) != REDIS_OK) {
    base::Error e = ioError(addr, c);
    redisFree(c);
    return std::unexpected(e);
  }
  redisEnableKeepAlive(c);

  auto prepare = [&](std::initializer_list<std::string_view> args) -> base::Status {
    ReplyPtr r = command(c, std::span<const std::string_view>(args.begin(), args.size()));
    if (!r) return std::unexpected(ioError(addr, c));
    if (r->type == REDIS_REPLY_ERROR) return std::unexpected(serverError(r.get()));
    return {};
  };
  base::Status st;
  if (!o.password.empty()) st = prepare({"AUTH", o.password});
  std::string db = std::to_string(o.db);
  if (st && o.db != 0) st = prepare({"SELECT", db});
  if (!st) {
    redisFree(c);
    return std::unexpected(st.error());
  }
  return c;
}

}  // namespace

Result<Reply> Client::Do(const base::Ctx& ctx, std::span<const std::string_view> args) {
  // A cancelled request is the caller's doing, and NOSCRIPT (not found) is answered by
  // sending the script: neither counts as a Redis error.
  if (ctx.Cancelled()) return unavailable("context canceled");
  auto r = roundTrip(ctx, args);
  if (!r && !r.error().IsNotFound()) metrics::CountRedisError();
  return r;
}

Result<Reply> Client::roundTrip(const base::Ctx& ctx, std::span<const std::string_view> args) {
  for (int attempt = 0;; ++attempt) {
    bool unchecked = false;
    auto r = roundTripOnce(ctx, args, unchecked);
    if (r || attempt > 0 || !unchecked || !r.error().IsUnavailable()) return r;
  }
}

Result<Reply> Client::roundTripOnce(const base::Ctx& ctx, std::span<const std::string_view> args,
                                    bool& lostUnchecked) {
  Pool& p = *pool_;

  // Take a reusable idle connection, or open a new one while under the limit, or wait.
  redisContext* c = nullptr;
  bool unchecked = false;
  {
    std::unique_lock lock(p.mu);
    auto deadline = Clock::now() + opts_.pool_timeout;
    for (;;) {
      if (p.closed) return unavailable("redis: client is closed");
      while (!p.idle.empty()) {
        IdleConn cand = p.idle.back();
        p.idle.pop_back();
        unchecked = cand.conn->err == 0 && Clock::now() - cand.since < kCheckAfterRest &&
                    cand.since > p.last_loss;
        if (unchecked || healthy(cand.conn)) {
          c = cand.conn;
          break;
        }
        redisFree(cand.conn);
        --p.open;
      }
      if (c != nullptr) break;
      if (p.open < opts_.pool_size) {
        ++p.open;
        break;
      }
      if (p.cv.wait_until(lock, deadline) == std::cv_status::timeout && p.idle.empty() &&
          p.open >= opts_.pool_size) {
        return unavailable("redis: connection pool timeout");
      }
    }
  }
  // Gives a connection slot back; a broken connection (or any, once closed) is freed.
  auto release = [&p](redisContext* conn, bool broken) {
    std::lock_guard lock(p.mu);
    if (conn != nullptr && !broken && !p.closed) {
      p.idle.push_back({conn, Clock::now()});
    } else {
      if (conn != nullptr) redisFree(conn);
      if (broken) p.last_loss = Clock::now();
      --p.open;
    }
    p.cv.notify_one();
  };

  if (c == nullptr) {
    auto d = dial(opts_);
    if (!d) {
      release(nullptr, true);
      return std::unexpected(d.error());
    }
    c = *d;
  }

  ReplyPtr r = command(c, args);
  if (!r) {
    // Closed by the server while it rested (not a time-out, which says nothing about whether
    // the server ran the command): the command never reached it.
    lostUnchecked = unchecked && closedByPeer(c);
    base::Error e = ioError(Addr(opts_), c);
    release(c, true);
    return std::unexpected(e);
  }
  release(c, false);
  if (r->type == REDIS_REPLY_ERROR) return std::unexpected(serverError(r.get()));
  return convert(r.get());
}

Status Client::Ping(const base::Ctx& ctx) {
  auto r = Do(ctx, {"PING"});
  if (!r) return std::unexpected(r.error());
  if (r->kind != Reply::Kind::Status || r->str != "PONG") {
    return base::Fail("unexpected reply to PING: " + r->str);
  }
  return {};
}

Status Client::Close() {
  Pool& p = *pool_;
  std::lock_guard lock(p.mu);
  p.closed = true;
  for (const IdleConn& c : p.idle) redisFree(c.conn);
  p.open -= static_cast<int>(p.idle.size());
  p.idle.clear();
  p.cv.notify_all();
  return {};
}

}  // namespace redis
