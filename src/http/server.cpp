// The listening socket, connections and graceful shutdown.
//
// Threads: each network thread runs an io_context of its own, and every connection belongs to
// one of them (assigned in turn at accept), so its reads, writes and state changes never race
// and never wake another thread. Once a request is fully read, its chain
// runs either right there (inline routes, redirects) or on the worker pool; the finished
// answer is posted back to the connection's thread and written from there. While a chain runs
// on the pool the connection only watches for the client going away, which cancels the
// request's Ctx.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// clang-format off
// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <utility>
// clang-format on

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/thread_pool.h"
#include "http/internal.h"
#include "http/request_head.h"
#include "http/wire.h"

namespace http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// After refusing a request whose body was not read, the server stops sending and keeps
// reading for a short while, so that the client sees the answer instead of a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);
// What a kept-alive connection reads at once when its next request begins.
constexpr size_t kFirstRead = 4096;
// What a read of a request's head or body asks for at most.
constexpr size_t kReadSize = 64 * 1024;
// A worker that found no request for this long ends (while more than worker_min_threads are
// left).
constexpr auto kWorkerIdleTimeout = std::chrono::seconds(10);

// System error texts as the service has always printed them ("address already in use").
std::string ErrnoText(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

// The client's address, an IPv4-mapped IPv6 address as the IPv4 one.
net::ip::address ClientAddress(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// The address's bytes, as the per-address connection count keys it.
std::string AddressKey(const net::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  auto b = a.to_v6().to_bytes();
  return std::string(b.begin(), b.end());
}

std::string FormatRemote(const tcp::endpoint& ep) {
  net::ip::address a = ClientAddress(ep);
  std::string port = std::to_string(ep.port());
  return a.is_v6() ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port;
}

void SetKeepAlive(tcp::socket& s) {
  beast::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(net::socket_base::keep_alive(true), ec);
#ifdef TCP_KEEPIDLE
  int secs = 15;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

}  // namespace

class Session;

struct Server::Impl {
  Impl(Engine& e, ServerOptions o) : engine(e), opts(std::move(o)) {
    if (opts.io_threads < 1) opts.io_threads = 1;
    if (opts.worker_threads < 1) opts.worker_threads = 1;
    if (opts.worker_queue < 1) opts.worker_queue = 1;
    for (int i = 0; i < opts.io_threads; ++i) iocs.push_back(std::make_unique<net::io_context>(1));
  }
  ~Impl();

  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  bool Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);
  // With mu held: the connection that has waited longest for a request's head and is not being
  // closed yet, or null.
  Session* OldestWaitingForHead();
  void RunIO(net::io_context& ioc);

  Engine& engine;
  ServerOptions opts;

  std::mutex mu;
  std::condition_variable cv;  // shutdown began, or the last connection went away
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  size_t evicting = 0;  // of sessions, those told to close to make room
  // Open connections by client address (AddressKey), kept only with a per-address cap.
  std::unordered_map<std::string, size_t> per_address;
  std::vector<ShutdownHook> hooks;
  bool serving = false;
  std::atomic<bool> shutting_down{false};
  std::atomic<int> port{-1};

  // Destroyed explicitly, in this order, by ~Impl: threads first, then the pool (whose tasks
  // post to the io_context), then the I/O objects and the io_context itself.
  std::vector<std::unique_ptr<net::io_context>> iocs;  // the acceptor lives on the first
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  size_t next_ioc = 0;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> accept_retry;
  std::chrono::milliseconds accept_delay{0};
  std::unique_ptr<base::ThreadPool> pool;
  std::vector<std::thread> io_threads;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl* srv, tcp::socket socket)
      : srv_(srv), socket_(std::move(socket)), timer_(socket_.get_executor()) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_ = FormatRemote(ep);
      address_ = AddressKey(ClientAddress(ep));
    }
    head_since_ = Clock::now().time_since_epoch().count();
  }
  ~Session() { srv_->Unregister(this); }

  void Start() {
    net::dispatch(socket_.get_executor(),
                  [self = shared_from_this()] { self->Guard([&] { self->ReadRequest(); }); });
  }

  const std::string& Address() const { return address_; }
  // When the connection began waiting for the head of its next request (a clock count), or 0
  // while a request is being read past its head, handled or answered.
  int64_t HeadSince() const { return head_since_.load(std::memory_order_relaxed); }
  // Set by the server (with its lock held) on a connection chosen to close to make room.
  std::atomic<bool> evicted{false};

  // Closes the connection to make room for a new one unless it has got past its request's
  // head meanwhile; then it closes after its answer.
  void Evict() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == State::kReading && self->HeadSince() != 0) self->Finish();
    });
  }

  // Used by shutdown: a connection waiting for its next request, with no byte of it
  // received, is closed; any other finishes its request first.
  void CloseIfIdle() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == State::kReading && self->buffer_.size() == 0 && self->parser_ &&
          !self->parser_->got_some()) {
        self->Finish();
      }
    });
  }

 private:
  enum class State { kReading, kHandling, kWriting, kLingering, kClosed };
  // How far a read goes: the head, or the whole request.
  enum class Until { kHead, kMessage };

  void ReadRequest();
  void AwaitNextRequest();
  void ReadHeader();
  void OnHeader();
  void ReadBody();
  void Parse(Until until);
  void OnRead(Until until, beast::error_code ec, size_t n);
  void OnReadError(beast::error_code ec);
  void OnReadTimeout();
  void Dispatch();
  void Respond(Response r);
  void OnWritten(beast::error_code ec, bool keep_alive);
  void Reject(const detail::Refusal& r);
  void Linger();
  // Gives the current phase (reading, writing, lingering) until d from now; zero: no limit.
  void Arm(std::chrono::milliseconds d);
  void Disarm();
  void OnDeadline();
  void Drain();
  void WatchPeer();
  void CancelWatch();
  void Finish();
  // Runs one step of the connection; an exception it throws ends this connection alone, with
  // one line on standard error.
  template <class F>
  void Guard(F&& step);

  Server::Impl* srv_;
  tcp::socket socket_;
  // The deadline of the current phase; a stale expiry is told apart by its generation.
  net::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  bool expired_ = false;   // the read in progress was cut short by its deadline
  bool answered_ = false;  // a request was answered: the next one may keep us waiting idle
  std::string remote_;
  std::string address_;
  std::atomic<int64_t> head_since_{0};
  beast::flat_buffer buffer_;
  std::optional<detail::BeastParser> parser_;
  State state_ = State::kReading;

  // The request being answered.
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_request_ = false;
  base::Ctx req_ctx_ = base::Ctx::Background();
  uint64_t watch_gen_ = 0;

  std::string head_, body_;
  std::vector<char> scratch_;
};

template <class F>
void Session::Guard(F&& step) {
  try {
    step();
  } catch (...) {
    std::fprintf(stderr, "http: connection %s closed: %s\n", remote_.c_str(),
                 detail::DescribeCurrentException().c_str());
    Finish();
  }
}

void Session::ReadRequest() {
  if (state_ == State::kClosed) return;
  if (srv_->shutting_down.load() || evicted.load()) return Finish();
  parser_.emplace();
  detail::LimitParser(*parser_, srv_->opts.max_header_bytes, srv_->opts.max_body_bytes);
  state_ = State::kReading;
  expired_ = false;
  // A kept-alive connection may wait idle for its next request; the header time-out starts
  // with the request's first byte. A new connection owes its header from the start.
  if (answered_) head_since_ = Clock::now().time_since_epoch().count();
  if (answered_ && buffer_.size() == 0) return AwaitNextRequest();
  ReadHeader();
}

// Reads whatever arrives first rather than waiting for readability: Asio tries the read at
// once and otherwise waits on the descriptor it already watches, while a wait for readability
// registers the descriptor with epoll anew on every request of a kept-alive connection.
void Session::AwaitNextRequest() {
  Arm(srv_->opts.idle_timeout);
  socket_.async_read_some(buffer_.prepare(kFirstRead),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            self->Guard([&] {
                              if (self->state_ != State::kReading) return;
                              if (ec || self->expired_) return self->Finish();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
                          });
}

void Session::ReadHeader() {
  Arm(srv_->opts.header_timeout);
  Parse(Until::kHead);
}

void Session::OnHeader() {
  Disarm();
  head_since_ = 0;
  auto& msg = parser_->get();
  if (auto refusal = detail::CheckHead(msg)) return Reject(*refusal);
  // The head check admits no coding but a lone "chunked"; the parser must have framed the body
  // the same way, or its bytes would be read as the next request.
  if (msg.count(bh::field::transfer_encoding) > 0 && !parser_->chunked()) {
    return Reject({400, "Bad Request: invalid Transfer-Encoding", "text/plain; charset=utf-8",
                   "400 Bad Request: invalid Transfer-Encoding"});
  }
  if (!msg[bh::field::expect].empty() && msg.version() >= 11 && !parser_->is_done()) {
    // The client waits for this before it sends the body.
    state_ = State::kWriting;
    Arm(srv_->opts.write_timeout);
    return net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->Guard([&] {
                                if (self->state_ != State::kWriting) return;
                                if (ec) return self->Finish();
                                self->state_ = State::kReading;
                                self->ReadBody();
                              });
                            });
  }
  if (parser_->is_done()) return Dispatch();
  ReadBody();
}

void Session::ReadBody() {
  Arm(srv_->opts.body_timeout);
  Parse(Until::kMessage);
}

// Feeds the buffered bytes to the parser, reading more while it needs them. The parser runs in
// this connection's own handlers rather than inside a Beast read operation, so that whatever it
// throws is caught by Guard instead of reaching the network thread.
void Session::Parse(Until until) {
  auto complete = [&] {
    return until == Until::kHead ? parser_->is_header_done() : parser_->is_done();
  };
  while (!complete()) {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec && ec != bh::error::need_more) return OnReadError(ec);
      if (!ec && used > 0) continue;
    }
    socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)),
                            [self = shared_from_this(), until](beast::error_code ec, size_t n) {
                              self->Guard([&] { self->OnRead(until, ec, n); });
                            });
    return;
  }
  if (until == Until::kHead) return OnHeader();
  Disarm();
  Dispatch();
}

void Session::OnRead(Until until, beast::error_code ec, size_t n) {
  if (state_ != State::kReading) return;
  buffer_.commit(n);
  if (expired_) return OnReadTimeout();
  if (ec == net::error::eof) {
    if (!parser_->got_some() && buffer_.size() == 0) return Finish();
    // The parser decides whether the end of the stream ends the request.
    beast::error_code eof;
    parser_->put_eof(eof);
    if (eof) return OnReadError(eof);
    return Parse(until);
  }
  if (ec) return OnReadError(ec);
  Parse(until);
}

void Session::OnReadError(beast::error_code ec) {
  Disarm();
  if (auto refusal = detail::ReadFailure(ec)) return Reject(*refusal);
  Finish();
}

// A request that has begun but not arrived in time is answered 408; a connection that never
// sent a byte is closed without a word.
void Session::OnReadTimeout() {
  if (buffer_.size() == 0 && parser_ && !parser_->got_some()) return Finish();
  Reject({408, "", "text/plain; charset=utf-8", "408 Request Timeout"});
}

void Session::Dispatch() {
  state_ = State::kHandling;
  bh::request<bh::string_body> msg = parser_->release();
  parser_.reset();
  version_ = msg.version();
  keep_alive_ = msg.keep_alive();
  head_request_ = msg.method() == bh::verb::head;

  auto c = detail::Access::NewContext(detail::ToRequest(std::move(msg), remote_));
  detail::Plan plan = detail::Access::Prepare(srv_->engine, *c);
  if (plan == detail::Plan::kInline) detail::Access::Run(*c);
  if (plan != detail::Plan::kPool) return Respond(detail::Access::TakeResponse(*c));

  req_ctx_ = c->Ctx();
  WatchPeer();
  bool queued = srv_->pool->TrySubmit([self = shared_from_this(), c = std::move(c)]() mutable {
    detail::Access::Run(*c);
    Response r = detail::Access::TakeResponse(*c);
    c.reset();  // request-scoped values are released on the worker, before the answer leaves
    auto ex = self->socket_.get_executor();
    net::post(ex, [self = std::move(self), r = std::move(r)]() mutable {
      self->Guard([&] { self->Respond(std::move(r)); });
    });
  });
  if (!queued) {
    Response busy;
    busy.status = 503;
    busy.headers.emplace_back("Content-Type", std::string(kContentTypeJSON));
    busy.body = R"({"error":"server busy"})";
    Respond(std::move(busy));
  }
}

void Session::Respond(Response r) {
  if (state_ == State::kClosed) return;
  CancelWatch();
  if (r.drop_connection) return Finish();
  const bool keep_alive = keep_alive_ && !srv_->shutting_down.load() &&
                          !detail::EqualFold(r.Header("Connection"), "close");
  head_ = detail::WriteHead(r, version_, keep_alive);
  body_ = head_request_ || !detail::BodyAllowed(r.status) ? std::string() : std::move(r.body);
  state_ = State::kWriting;
  Arm(srv_->opts.write_timeout);
  std::array<net::const_buffer, 2> bufs{net::buffer(head_), net::buffer(body_)};
  net::async_write(socket_, bufs,
                   [self = shared_from_this(), keep_alive](beast::error_code ec, size_t) {
                     self->Guard([&] { self->OnWritten(ec, keep_alive); });
                   });
}

void Session::OnWritten(beast::error_code ec, bool keep_alive) {
  if (state_ != State::kWriting) return;
  Disarm();
  if (ec || !keep_alive) return Finish();
  head_.clear();
  body_.clear();
  answered_ = true;
  ReadRequest();
}

void Session::Reject(const detail::Refusal& refusal) {
  Response r;
  r.status = refusal.status;
  if (!refusal.content_type.empty()) {
    r.headers.emplace_back("Content-Type", std::string(refusal.content_type));
  }
  r.body = std::string(refusal.body);
  head_ = detail::WriteHead(r, 11, /*keep_alive=*/false, refusal.reason);
  body_ = std::move(r.body);
  state_ = State::kWriting;
  Arm(srv_->opts.write_timeout);
  std::array<net::const_buffer, 2> bufs{net::buffer(head_), net::buffer(body_)};
  net::async_write(socket_, bufs, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (self->state_ != State::kWriting) return;
    if (ec) return self->Finish();
    self->Linger();
  });
}

void Session::Linger() {
  state_ = State::kLingering;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  Arm(kLinger);
  scratch_.resize(16 * 1024);
  Drain();
}

void Session::Arm(std::chrono::milliseconds d) {
  ++timer_gen_;
  if (d.count() <= 0) {
    timer_.cancel();
    return;
  }
  timer_.expires_after(d);
  timer_.async_wait([self = shared_from_this(), gen = timer_gen_](beast::error_code ec) {
    if (ec || gen != self->timer_gen_) return;
    self->OnDeadline();
  });
}

void Session::Disarm() {
  ++timer_gen_;
  timer_.cancel();
}

// Reads are cancelled and finish in their own handlers (which answer 408 when a request had
// begun); a write that does not drain and the linger pause simply end the connection.
void Session::OnDeadline() {
  switch (state_) {
    case State::kReading: {
      expired_ = true;
      beast::error_code ec;
      socket_.cancel(ec);
      return;
    }
    case State::kWriting:
    case State::kLingering:
      return Finish();
    case State::kHandling:
    case State::kClosed:
      return;
  }
}

void Session::Drain() {
  socket_.async_read_some(net::buffer(scratch_),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (self->state_ != State::kLingering) return;
                            if (ec) return self->Finish();
                            self->Drain();
                          });
}

void Session::WatchPeer() {
  socket_.async_wait(
      tcp::socket::wait_read, [self = shared_from_this(), gen = watch_gen_](beast::error_code ec) {
        if (ec || gen != self->watch_gen_ || self->state_ != State::kHandling) {
          return;
        }
        char b;
        ssize_t n = ::recv(self->socket_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return;  // the next request is arriving: client still there
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          return self->WatchPeer();
        }
        self->req_ctx_.Cancel();  // end of stream or reset
      });
}

void Session::CancelWatch() {
  if (state_ != State::kHandling) return;
  ++watch_gen_;
  beast::error_code ec;
  socket_.cancel(ec);
  req_ctx_ = base::Ctx::Background();
}

void Session::Finish() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  Disarm();
  srv_->Unregister(this);
}

// ---------------------------------------------------------------------------------------

Server::Impl::~Impl() {
  {
    std::lock_guard lock(mu);
    shutting_down = true;
  }
  cv.notify_all();
  work.clear();
  for (auto& ioc : iocs) ioc->stop();
  for (auto& t : io_threads) t.join();
  beast::error_code ec;
  if (acceptor) acceptor->close(ec);
  if (pool) pool->Shutdown();
  accept_retry.reset();
  acceptor.reset();
  iocs.clear();  // destroys the handlers still queued, and with them the last connections
}

void Server::Impl::RunIO(net::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      detail::ReportCrash("http: network thread: " + detail::DescribeCurrentException());
    }
  }
}

void Server::Impl::Accept() {
  net::io_context& ioc = *iocs[next_ioc++ % iocs.size()];
  acceptor->async_accept(
      ioc, [this](beast::error_code ec, tcp::socket s) { OnAccept(ec, std::move(s)); });
}

void Server::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
  if (ec) {
    // Out of descriptors and the like: the listener stays, accepting resumes after a pause
    // that grows while the failures last.
    accept_delay = accept_delay.count() == 0
                       ? std::chrono::milliseconds(5)
                       : std::min(accept_delay * 2, decltype(accept_delay)(1000));
    std::fprintf(stderr, "http: accept error: %s; retrying in %lldms\n", ec.message().c_str(),
                 static_cast<long long>(accept_delay.count()));
    accept_retry->expires_after(accept_delay);
    accept_retry->async_wait([this](beast::error_code e) {
      if (!e && acceptor->is_open()) Accept();
    });
    return;
  }
  accept_delay = std::chrono::milliseconds(0);
  SetKeepAlive(socket);
  auto s = std::make_shared<Session>(this, std::move(socket));
  if (Register(s)) s->Start();
  Accept();
}

bool Server::Impl::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  if (shutting_down) return false;
  // Beyond a cap a new connection is closed at once (by the caller dropping it), so that the
  // connections already served keep their descriptors and threads.
  if (opts.max_connections_per_ip > 0) {
    auto it = per_address.find(s->Address());
    if (it != per_address.end() && it->second >= opts.max_connections_per_ip) return false;
  }
  if (opts.max_connections > 0 && sessions.size() - evicting >= opts.max_connections) {
    // At the cap, a client that has not sent a whole head yet gives way: holding half-sent
    // heads must not keep everyone else out.
    Session* oldest = OldestWaitingForHead();
    auto victim = oldest ? sessions[oldest].lock() : nullptr;
    if (!victim) return false;
    victim->evicted = true;
    ++evicting;
    victim->Evict();
  }
  sessions.emplace(s.get(), s);
  if (opts.max_connections_per_ip > 0) ++per_address[s->Address()];
  return true;
}

Session* Server::Impl::OldestWaitingForHead() {
  Session* oldest = nullptr;
  int64_t since = std::numeric_limits<int64_t>::max();
  for (auto& [p, weak] : sessions) {
    int64_t t = p->HeadSince();
    if (t != 0 && t < since && !p->evicted) {
      since = t;
      oldest = p;
    }
  }
  return oldest;
}

void Server::Impl::Unregister(Session* s) {
  std::lock_guard lock(mu);
  if (sessions.erase(s) == 0) return;
  if (s->evicted) --evicting;
  if (opts.max_connections_per_ip > 0) {
    auto it = per_address.find(s->Address());
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }
  if (sessions.empty()) cv.notify_all();
}

// ---------------------------------------------------------------------------------------

Server::Server(Engine& engine, Options options)
    : impl_(std::make_unique<Impl>(engine, std::move(options))) {}

Server::~Server() = default;

int Server::Port() const { return impl_->port.load(); }

void Server::OnShutdown(ShutdownHook hook) {
  std::lock_guard lock(impl_->mu);
  impl_->hooks.push_back(std::move(hook));
}

base::Result<int> Server::Listen() {
  Impl& im = *impl_;
  if (im.port >= 0) return im.port.load();
  if (auto st = im.engine.Err(); !st) return std::unexpected(st.error());
  const int want = im.opts.port;
  const std::string& host = im.opts.bind;
  const std::string addr =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(want);
  if (want < 0 || want > 65535) {
    return base::Fail("listen tcp " + addr + ": address " + std::to_string(want) +
                      ": invalid port");
  }
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    return base::Fail("listen tcp " + addr + ": " + std::string(op) + ": " + ErrnoText(ec));
  };
  tcp::acceptor a(*im.iocs[0]);
  beast::error_code ec;
  tcp::endpoint ep;
  if (!host.empty()) {
    net::ip::address ip = net::ip::make_address(host, ec);
    if (ec) return base::Fail("listen tcp " + addr + ": " + host + ": not an IP address");
    ep = tcp::endpoint(ip, static_cast<unsigned short>(want));
    a.open(ep.protocol(), ec);
    if (ec) return fail("socket", ec);
  } else {
    ep = tcp::endpoint(net::ip::address_v6::any(), static_cast<unsigned short>(want));
    a.open(tcp::v6(), ec);
    if (!ec) a.set_option(net::ip::v6_only(false), ec);
    if (ec) {
      // No IPv6 on this host: all IPv4 interfaces.
      beast::error_code ignored;
      if (a.is_open()) a.close(ignored);
      ec.clear();
      ep = tcp::endpoint(net::ip::address_v4::any(), static_cast<unsigned short>(want));
      a.open(tcp::v4(), ec);
      if (ec) return fail("socket", ec);
    }
  }
  a.set_option(net::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) return fail("bind", ec);
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  im.port = a.local_endpoint().port();
  im.acceptor.emplace(std::move(a));
  im.accept_retry.emplace(im.acceptor->get_executor());
  return im.port.load();
}

base::Status Server::Serve() {
  Impl& im = *impl_;
  if (im.port < 0) {
    auto p = Listen();
    if (!p) return std::unexpected(p.error());
  }
  std::unique_lock lock(im.mu);
  if (im.shutting_down) return {};
  if (im.serving) return base::Fail("http: Server already serving");
  im.serving = true;
  // Workers are started as requests need them and end after a quiet spell, so that a server
  // at rest holds few threads.
  im.pool = std::make_unique<base::ThreadPool>(
      static_cast<size_t>(im.opts.worker_threads), im.opts.worker_queue,
      base::ThreadPool::Elastic{.min_threads = static_cast<size_t>(
                                    std::min(im.opts.worker_threads, im.opts.worker_min_threads)),
                                .idle_timeout = kWorkerIdleTimeout});
  for (auto& ioc : im.iocs) im.work.push_back(net::make_work_guard(*ioc));
  net::post(im.acceptor->get_executor(), [&im] { im.Accept(); });
  for (auto& ioc : im.iocs) {
    im.io_threads.emplace_back([&im, ctx = ioc.get()] { im.RunIO(*ctx); });
  }
  im.cv.wait(lock, [&] { return im.shutting_down.load(); });
  return {};
}

base::Status Server::Shutdown(Clock::time_point deadline) {
  Impl& im = *impl_;
  bool serving;
  std::vector<ShutdownHook> hooks;
  {
    std::lock_guard lock(im.mu);
    im.shutting_down = true;
    serving = im.serving;
    hooks.swap(im.hooks);  // hooks run once, on the first shutdown
  }
  im.cv.notify_all();

  // Stop accepting. The acceptor belongs to the network threads once serving.
  if (serving) {
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    net::post(im.acceptor->get_executor(), [&im, closed] {
      beast::error_code ec;
      im.acceptor->close(ec);
      im.accept_retry->cancel();
      closed->set_value();
    });
    done.wait_until(deadline);
  } else if (im.acceptor) {
    beast::error_code ec;
    im.acceptor->close(ec);
  }

  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(im.mu);
    for (auto& [p, weak] : im.sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->CloseIfIdle();
  live.clear();

  base::Status st;
  {
    std::unique_lock lock(im.mu);
    if (!im.cv.wait_until(lock, deadline, [&] { return im.sessions.empty(); })) {
      st = base::Fail("context deadline exceeded");
    }
  }
  for (auto& hook : hooks) {
    auto r = hook(deadline);
    if (!r && st) st = r;
  }
  return st;
}

}  // namespace http
