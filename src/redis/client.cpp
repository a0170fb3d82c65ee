// Connection pool and command round trip over blocking hiredis contexts.
#include <hiredis/hiredis.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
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

std::string Addr(const Settings& o) {
  if (!o.sentinels.empty()) return "sentinel:" + o.master_name;
  return o.host + ":" + std::to_string(o.port);
}

base::Result<Endpoint> ParseEndpoint(std::string_view addr) {
  size_t colon = addr.rfind(':');
  Endpoint e;
  if (colon == std::string_view::npos || colon == 0) {
    return base::Fail("address " + std::string(addr) + ": want host:port");
  }
  std::string_view port = addr.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), e.port);
  if (ec != std::errc() || end != port.data() + port.size() || e.port < 1 || e.port > 65535) {
    return base::Fail("address " + std::string(addr) + ": invalid port");
  }
  e.host = std::string(addr.substr(0, colon));
  // [::1]:6379
  if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']') {
    e.host = e.host.substr(1, e.host.size() - 2);
  }
  return e;
}

using Clock = std::chrono::steady_clock;

// An idle connection is checked with a system call before reuse only when it rested long
// enough for the server to have dropped it, or was handed back before another connection was
// lost (a server restart takes them all). Under load that saves a call per command; a command
// whose unchecked connection turns out closed runs once more on another.
constexpr auto kCheckAfterRest = std::chrono::seconds(1);

struct IdleConn {
  redisContext* conn;
  Clock::time_point since;
  uint64_t generation;
};

struct Client::Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<IdleConn> idle;  // most recently used at the back
  int open = 0;                // idle plus busy
  Clock::time_point last_loss{};
  bool closed = false;
  // The address connections are dialled to, and its generation: a connection of an older
  // generation is freed instead of reused. In sentinel mode an empty host means "ask".
  Endpoint target;
  uint64_t generation = 1;
};

namespace {
// Set on the reconnect probe's thread while it pings and runs on_recovered: its commands go
// through although the client is away.
thread_local bool tl_probing = false;
}  // namespace

// The client's background threads: the reconnect probe and the sentinels' watch.
struct Client::Background {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::atomic<bool> away{false};
  std::optional<base::Error> lost;  // to report through on_lost
  std::thread probe;
  std::thread watch;

  static void Probe(Client& c);
  static void Watch(Client& c);
  // Waits up to d unless stopped; false when stopped.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [this] { return stop; });
  }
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
  if (opts_.sentinels.empty()) pool_->target = Endpoint{opts_.host, opts_.port};
  if (opts_.reconnect || !opts_.sentinels.empty()) {
    bg_ = std::make_unique<Background>();
    if (opts_.reconnect) bg_->probe = std::thread([this] { Background::Probe(*this); });
    if (!opts_.sentinels.empty()) bg_->watch = std::thread([this] { Background::Watch(*this); });
  }
}

Client::~Client() { (void)Close(); }

bool Client::Away() const { return bg_ != nullptr && bg_->away.load(std::memory_order_acquire); }

namespace {

// Dials one address with the client's time-outs.
Result<redisContext*> connectTo(const Endpoint& e, const Options& o) {
  std::string addr = e.host + ":" + std::to_string(e.port);
  redisContext* c =
      redisConnectWithTimeout(e.host.c_str(), static_cast<int>(e.port), toTimeval(o.dial_timeout));
  if (c == nullptr) return unavailable("dial tcp " + addr + ": cannot allocate context");
  if (c->err != 0) {
    std::string msg = "dial tcp " + addr + ": " + c->errstr;
    redisFree(c);
    return unavailable(std::move(msg));
  }
  if (redisSetTimeout(c, toTimeval(o.command_timeout)) != REDIS_OK) {
    base::Error err = ioError(addr, c);
    redisFree(c);
    return std::unexpected(err);
  }
  redisEnableKeepAlive(c);
  return c;
}

// One command on a fresh connection that is not yet the pool's.
Result<ReplyPtr> setUp(redisContext* c, const std::string& addr,
                       std::initializer_list<std::string_view> args) {
  ReplyPtr r = command(c, std::span<const std::string_view>(args.begin(), args.size()));
  if (!r) return std::unexpected(ioError(addr, c));
  if (r->type == REDIS_REPLY_ERROR) return std::unexpected(serverError(r.get()));
  return r;
}

// Dials, sets the time-outs and prepares the session (AUTH, SELECT); in sentinel mode also
// makes sure that the server is a primary.
Result<redisContext*> dial(const Endpoint& e, const Options& o) {
  auto c = connectTo(e, o);
  if (!c) return c;
  std::string addr = e.host + ":" + std::to_string(e.port);
  base::Status st;
  auto run = [&](std::initializer_list<std::string_view> args) -> Result<ReplyPtr> {
    auto r = setUp(*c, addr, args);
    if (!r) st = std::unexpected(r.error());
    return r;
  };
  if (!o.password.empty()) (void)run({"AUTH", o.password});
  std::string db = std::to_string(o.db);
  if (st && o.db != 0) (void)run({"SELECT", db});
  if (st && !o.sentinels.empty()) {
    auto role = run({"ROLE"});
    if (role) {
      const redisReply* r = role->get();
      std::string_view name;
      if (r->type == REDIS_REPLY_ARRAY && r->elements > 0 &&
          r->element[0]->type == REDIS_REPLY_STRING) {
        name = std::string_view(r->element[0]->str, r->element[0]->len);
      }
      if (name != "master") {
        st = unavailable("redis " + addr + ": not a primary (role " +
                         std::string(name.empty() ? "unknown" : name) + ")");
      }
    }
  }
  if (!st) {
    redisFree(*c);
    return std::unexpected(st.error());
  }
  return *c;
}

// The primary the sentinels name for o.master_name: the first sentinel that answers decides.
Result<Endpoint> askSentinels(const Options& o) {
  std::string last = "no sentinel configured";
  for (const std::string& s : o.sentinels) {
    auto at = ParseEndpoint(s);
    if (!at) {
      last = at.error().message;
      continue;
    }
    auto c = connectTo(*at, o);
    if (!c) {
      last = c.error().message;
      continue;
    }
    Result<ReplyPtr> r = ReplyPtr();
    if (!o.sentinel_password.empty()) r = setUp(*c, s, {"AUTH", o.sentinel_password});
    if (r) r = setUp(*c, s, {"SENTINEL", "get-master-addr-by-name", o.master_name});
    redisFree(*c);
    if (!r) {
      last = r.error().message;
      continue;
    }
    const redisReply* rep = r->get();
    if (rep->type != REDIS_REPLY_ARRAY || rep->elements != 2 ||
        rep->element[0]->type != REDIS_REPLY_STRING ||
        rep->element[1]->type != REDIS_REPLY_STRING) {
      last = "sentinel " + s + ": no primary named " + o.master_name;
      continue;
    }
    auto e = ParseEndpoint(std::string(rep->element[0]->str, rep->element[0]->len) + ":" +
                           std::string(rep->element[1]->str, rep->element[1]->len));
    if (e) return e;
    last = "sentinel " + s + ": " + e.error().message;
  }
  return unavailable("redis sentinels: " + last);
}

}  // namespace

Result<Reply> Client::Do(const base::Ctx& ctx, std::span<const std::string_view> args) {
  // A cancelled request is the caller's doing, and NOSCRIPT (not found) is answered by
  // sending the script: neither counts as a Redis error. Nor does a command not sent because
  // the server is away.
  if (ctx.Cancelled()) return unavailable("context canceled");
  if (Away() && !tl_probing) return unavailable("redis: server away, reconnecting");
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

Result<Endpoint> Client::target(uint64_t& generation) {
  Pool& p = *pool_;
  {
    std::lock_guard lock(p.mu);
    generation = p.generation;
    if (!p.target.host.empty()) return p.target;
  }
  auto e = askSentinels(opts_);
  if (!e) return e;
  std::lock_guard lock(p.mu);
  if (p.generation == generation && p.target.host.empty()) p.target = *e;
  generation = p.generation;
  return p.target.host.empty() ? *e : p.target;
}

void Client::forgetPrimary(uint64_t generation) {
  if (opts_.sentinels.empty()) return;
  Pool& p = *pool_;
  std::lock_guard lock(p.mu);
  if (p.generation != generation) return;
  p.target = Endpoint{};
  ++p.generation;
}

void Client::moveTo(const Endpoint& primary, bool only_if_known) {
  Pool& p = *pool_;
  std::lock_guard lock(p.mu);
  if (only_if_known && p.target.host.empty()) return;
  if (p.target.host == primary.host && p.target.port == primary.port) return;
  // Connections to the old primary are of an older generation: freed, not reused.
  p.target = primary;
  ++p.generation;
}

void Client::markAway(const base::Error& e) {
  if (bg_ == nullptr || !opts_.reconnect || tl_probing) return;
  {
    std::lock_guard lock(bg_->mu);
    if (bg_->away.load() || bg_->stop) return;
    bg_->lost = e;
    bg_->away.store(true, std::memory_order_release);
  }
  bg_->cv.notify_all();
}

Result<Reply> Client::roundTripOnce(const base::Ctx& ctx, std::span<const std::string_view> args,
                                    bool& lostUnchecked) {
  Pool& p = *pool_;

  // Take a reusable idle connection of the current address, or open a new one while under the
  // limit, or wait.
  redisContext* c = nullptr;
  bool unchecked = false;
  uint64_t generation = 0;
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
        if (cand.generation == p.generation && (unchecked || healthy(cand.conn))) {
          c = cand.conn;
          generation = cand.generation;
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
  // Gives a connection slot back; a broken connection, one of an older address (or any, once
  // closed) is freed.
  auto release = [&p](redisContext* conn, uint64_t gen, bool broken) {
    std::lock_guard lock(p.mu);
    if (conn != nullptr && !broken && !p.closed && gen == p.generation) {
      p.idle.push_back({conn, Clock::now(), gen});
    } else {
      if (conn != nullptr) redisFree(conn);
      if (broken) p.last_loss = Clock::now();
      --p.open;
    }
    p.cv.notify_one();
  };

  std::string addr;
  if (c == nullptr) {
    auto at = target(generation);
    auto d = at ? dial(*at, opts_) : Result<redisContext*>(std::unexpected(at.error()));
    if (!d) {
      release(nullptr, generation, true);
      forgetPrimary(generation);
      markAway(d.error());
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
    release(c, generation, true);
    forgetPrimary(generation);
    // A command that is sent once more on another connection has not failed yet.
    if (!lostUnchecked) markAway(e);
    return std::unexpected(e);
  }
  if (r->type == REDIS_REPLY_ERROR && !opts_.sentinels.empty() &&
      std::string_view(r->str, r->len).starts_with("READONLY")) {
    // A primary demoted under us: find the new one.
    release(c, generation, true);
    forgetPrimary(generation);
    return unavailable(std::string(r->str, r->len));
  }
  release(c, generation, false);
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
  if (bg_ != nullptr) {
    {
      std::lock_guard lock(bg_->mu);
      bg_->stop = true;
    }
    bg_->cv.notify_all();
    if (bg_->probe.joinable() && bg_->probe.get_id() != std::this_thread::get_id()) {
      bg_->probe.join();
    }
    if (bg_->watch.joinable() && bg_->watch.get_id() != std::this_thread::get_id()) {
      bg_->watch.join();
    }
  }
  Pool& p = *pool_;
  std::lock_guard lock(p.mu);
  p.closed = true;
  for (const IdleConn& c : p.idle) redisFree(c.conn);
  p.open -= static_cast<int>(p.idle.size());
  p.idle.clear();
  p.cv.notify_all();
  return {};
}

// Waits until the client is away, then pings with a growing pause until the server answers
// and on_recovered agrees.
void Client::Background::Probe(Client& c) {
  Background& b = *c.bg_;
  std::minstd_rand jitter(std::random_device{}());
  for (;;) {
    std::optional<base::Error> lost;
    {
      std::unique_lock lock(b.mu);
      b.cv.wait(lock, [&b] { return b.stop || b.away.load(); });
      if (b.stop) return;
      lost.swap(b.lost);
    }
    if (lost && c.opts_.on_lost) c.opts_.on_lost(*lost);
    auto pause = c.opts_.probe_min;
    for (;;) {
      // Each pause drawn from its upper half, so that instances do not ping in step.
      auto half = std::max<int64_t>(1, pause.count() / 2);
      auto wait = std::chrono::milliseconds(half + static_cast<int64_t>(jitter() % half));
      if (!b.Sleep(wait)) return;
      tl_probing = true;
      base::Status st = c.Ping(base::Ctx::Background());
      if (st && c.opts_.on_recovered) st = c.opts_.on_recovered(c);
      tl_probing = false;
      if (st) break;
      pause = std::min(pause * 2, c.opts_.probe_max);
    }
    b.away.store(false, std::memory_order_release);
  }
}

// Subscribes to +switch-master at one sentinel after another and moves the client to each
// primary announced for its master name. After every (re)subscription the primary is asked
// again, since a switch may have passed unheard.
void Client::Background::Watch(Client& c) {
  Background& b = *c.bg_;
  const Options& o = c.opts_;
  size_t next = 0;
  auto pause = o.probe_min;
  for (;;) {
    {
      std::lock_guard lock(b.mu);
      if (b.stop) return;
    }
    const std::string& addr = o.sentinels[next++ % o.sentinels.size()];
    auto at = ParseEndpoint(addr);
    auto ctx = at ? connectTo(*at, o) : Result<redisContext*>(std::unexpected(at.error()));
    bool subscribed = false;
    if (ctx) {
      redisContext* s = *ctx;
      Result<ReplyPtr> r = ReplyPtr();
      if (!o.sentinel_password.empty()) r = setUp(s, addr, {"AUTH", o.sentinel_password});
      if (r) r = setUp(s, addr, {"SUBSCRIBE", "+switch-master"});
      subscribed = r.has_value();
      if (subscribed) {
        pause = o.probe_min;
        // Whatever changed while nobody listened: a primary that differs is taken now.
        if (auto now = askSentinels(o)) {
          c.moveTo(*now, /*only_if_known=*/true);
        }
      }
      while (subscribed) {
        redisReply* raw = nullptr;
        if (redisGetReplyFromReader(s, reinterpret_cast<void**>(&raw)) != REDIS_OK) break;
        if (raw == nullptr) {
          pollfd pfd{s->fd, POLLIN, 0};
          int n = ::poll(&pfd, 1, 250);
          {
            std::lock_guard lock(b.mu);
            if (b.stop) break;
          }
          if (n < 0 && errno != EINTR) break;
          if (n > 0 && redisBufferRead(s) != REDIS_OK) break;
          continue;
        }
        ReplyPtr msg(raw);
        // ["message", "+switch-master", "<name> <old ip> <old port> <new ip> <new port>"]
        if (msg->type != REDIS_REPLY_ARRAY || msg->elements != 3 ||
            msg->element[2]->type != REDIS_REPLY_STRING) {
          continue;
        }
        std::string text(msg->element[2]->str, msg->element[2]->len);
        std::vector<std::string> parts;
        for (size_t i = 0; i <= text.size();) {
          size_t sp = std::min(text.find(' ', i), text.size());
          parts.push_back(text.substr(i, sp - i));
          i = sp + 1;
        }
        if (parts.size() != 5 || parts[0] != o.master_name) continue;
        auto primary = ParseEndpoint(parts[3] + ":" + parts[4]);
        if (!primary) continue;
        c.moveTo(*primary, /*only_if_known=*/false);
        if (o.on_switched) o.on_switched(parts[3] + ":" + parts[4]);
      }
      redisFree(s);
    }
    {
      std::lock_guard lock(b.mu);
      if (b.stop) return;
    }
    if (!b.Sleep(pause)) return;
    if (!subscribed) pause = std::min(pause * 2, o.probe_max);
  }
}

}  // namespace redis
