// The server over loopback: real connections, raw bytes on the wire.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "http/http.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking client socket. Reads give up after 10 s so that a faulty server fails the test
// instead of hanging it.
class Conn {
 public:
  // port -1: a socket that is not connected yet. to and from are loopback addresses (host
  // order); from 0 lets the system choose.
  explicit Conn(int port, uint32_t to = INADDR_LOOPBACK, uint32_t from = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (port < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (from != 0) {
      a.sin_addr.s_addr = htonl(from);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(to);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { Close(); }
  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  struct Answer {
    int status = 0;  // 0: the connection ended before an answer
    std::string head;
    std::string body;
    std::string Header(std::string_view name) const {
      std::string lower_head = Lower(head), key = "\r\n" + Lower(std::string(name)) + ": ";
      size_t p = lower_head.find(key);
      if (p == std::string::npos) return "";
      p += key.size();
      return head.substr(p, head.find("\r\n", p) - p);
    }
    static std::string Lower(std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    }
  };

  // Reads one answer (Content-Length framed, as the server always frames them).
  Answer Read() {
    Answer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return a;
    }
    a.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    a.status = std::atoi(a.head.substr(9, 3).c_str());
    std::string cl = a.Header("Content-Length");
    size_t len = cl.empty() ? 0 : std::stoul(cl);
    while (buf_.size() < len) {
      if (!Fill()) return Answer{};
    }
    a.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return a;
  }

  // True when the server has closed the connection (and sent nothing more); false also when
  // nothing happened within the read time-out.
  bool ClosedByServer() {
    if (!buf_.empty()) return false;
    char b;
    ssize_t n = ::recv(fd_, &b, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  int fd() const { return fd_; }

 private:
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// Keeps handlers inside the server until the test opens it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> entered{0};
  void Pass() {
    ++entered;
    opened.wait_for(30s);
  }
  void Open() { open.set_value(); }
  void WaitEntered(int n) {
    for (auto until = Clock::now() + 30s; entered < n && Clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions opts = {}) {
    opts.port = 0;
    if (opts.max_body_bytes == ServerOptions{}.max_body_bytes) opts.max_body_bytes = 1024;
    if (opts.max_header_bytes == ServerOptions{}.max_header_bytes) opts.max_header_bytes = 4096;
    e.Use(Recovery());
    e.GET(
        "/health", [](Context& c) { c.JSON(200, R"({"status":"ok"})"); }, Exec::kInline);
    e.GET("/items/:id", [](Context& c) { c.JSON(200, "\"" + c.Param("id") + "\""); });
    e.POST("/echo", [](Context& c) { c.Data(200, "text/plain", c.Body()); });
    e.GET("/panic", [](Context&) { throw std::runtime_error("handler failed"); });
    e.GET("/gate", [this](Context& c) {
      gate.Pass();
      c.JSON(200, "\"done\"");
    });
    e.GET("/wait-cancel", [this](Context& c) {
      for (auto until = Clock::now() + 30s; !c.Ctx().Cancelled() && Clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
      }
      cancelled.set_value(c.Ctx().Cancelled());
    });
    server = std::make_unique<Server>(e, opts);
    auto port = server->Listen();
    ASSERT_TRUE(port) << port.error().message;
    this->port = *port;
    serve = std::async(std::launch::async, [this] { return server->Serve(); });
  }

  void TearDown() override {
    if (!gate_opened) gate.Open();
    if (server) {
      server->Shutdown(Clock::now() + 5s);
      ASSERT_TRUE(serve.get());
      server.reset();
    }
  }

  void OpenGate() {
    gate_opened = true;
    gate.Open();
  }

  Engine e;
  Gate gate;
  bool gate_opened = false;
  std::promise<bool> cancelled;
  std::unique_ptr<Server> server;
  std::future<base::Status> serve;
  int port = 0;
};

TEST_F(ServerTest, RoutesAnswerOverTheWire) {
  Start();
  Conn c(port);
  ASSERT_TRUE(c.connected());
  struct Case {
    std::string request;
    int status;
    std::string content_type, body, location;
  } cases[] = {
      {Get("/health"), 200, "application/json; charset=utf-8", R"({"status":"ok"})", ""},
      {Get("/items/42"), 200, "application/json; charset=utf-8", "\"42\"", ""},
      {Get("/nope"), 404, "text/plain", "404 page not found", ""},
      {"PUT /health HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 404, "text/plain",
       "404 page not found", ""},
      {Get("/health/?a=1"), 301, "text/html; charset=utf-8",
       "<a href=\"/health?a=1\">Moved Permanently</a>.\n\n", "/health?a=1"},
      {"POST /echo/ HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi", 307, "", "", "/echo"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "text/plain", "abcde", ""},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c.Send(k.request));
    auto a = c.Read();
    EXPECT_EQ(a.status, k.status) << k.request;
    EXPECT_EQ(a.Header("Content-Type"), k.content_type) << k.request;
    EXPECT_EQ(a.body, k.body) << k.request;
    EXPECT_EQ(a.Header("Location"), k.location) << k.request;
    EXPECT_FALSE(a.Header("Date").empty());
    EXPECT_EQ(a.Header("Connection"), "") << "keep-alive is the HTTP/1.1 default";
  }
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Start();
  Conn c(port);
  ASSERT_TRUE(c.Send(Get("/items/1")));
  EXPECT_EQ(c.Read().body, "\"1\"");
  ASSERT_TRUE(c.Send(Get("/items/2")));
  EXPECT_EQ(c.Read().body, "\"2\"");
  // Two requests in one packet are answered in order.
  ASSERT_TRUE(c.Send(Get("/items/3") + Get("/health")));
  EXPECT_EQ(c.Read().body, "\"3\"");
  EXPECT_EQ(c.Read().body, R"({"status":"ok"})");
  // Connection: close and HTTP/1.0 end the connection after the answer.
  ASSERT_TRUE(c.Send(Get("/items/4", "Connection: close\r\n")));
  auto last = c.Read();
  EXPECT_EQ(last.body, "\"4\"");
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedByServer());

  Conn old(port);
  ASSERT_TRUE(old.Send("GET /items/5 HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.Read().body, "\"5\"");
  EXPECT_TRUE(old.ClosedByServer());
}

TEST_F(ServerTest, CrashIsRecoveredAndTheConnectionServesOn) {
  Start();
  Conn c(port);
  ASSERT_TRUE(c.Send(Get("/panic")));
  auto a = c.Read();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.Header("Content-Length"), "0");
  EXPECT_EQ(a.Header("Content-Type"), "");
  ASSERT_TRUE(c.Send(Get("/items/7")));
  EXPECT_EQ(c.Read().body, "\"7\"");
}

TEST_F(ServerTest, OversizedBodiesAreRefusedBeforeReading) {
  Start();
  {
    // Only the head is sent: the answer must come without the body being read.
    Conn c(port);
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1025\r\n\r\n"));
    auto a = c.Read();
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body, R"({"error":"request body too large"})");
    EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    Conn c(port);
    std::string chunk(600, 'x');
    ASSERT_TRUE(
        c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
               "258\r\n" +
               chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n"));
    auto a = c.Read();
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body, R"({"error":"request body too large"})");
  }
  {
    // Exactly at the limit passes; Expect: 100-continue is honoured.
    Conn c(port);
    ASSERT_TRUE(c.Send(
        "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(c.Read().status, 100);
    ASSERT_TRUE(c.Send(std::string(1024, 'y')));
    auto a = c.Read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.size(), 1024u);
  }
}

TEST_F(ServerTest, MalformedRequestsGet4xxAndTheServerLivesOn) {
  Start();
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\n\r\n", 400},  // HTTP/1.1 without Host
      {"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431},
      {"GET /health HTTP/2.0\r\nHost: t\r\n\r\n", 400},
  };
  for (const auto& k : cases) {
    Conn c(port);
    ASSERT_TRUE(c.Send(k.request));
    auto a = c.Read();
    EXPECT_EQ(a.status, k.status) << k.request.substr(0, 60);
    EXPECT_TRUE(c.ClosedByServer()) << k.request.substr(0, 60);
  }
  Conn c(port);
  ASSERT_TRUE(c.Send(Get("/health")));
  EXPECT_EQ(c.Read().status, 200);
}

// A field longer than the parser's fields can hold, under a header limit that admits it.
TEST_F(ServerTest, FieldsTooLongForTheParserAre431) {
  ServerOptions o;
  o.max_header_bytes = 2 << 20;
  Start(o);
  const std::string fits(65533, 'a'), over(65534, 'a'), huge(1 << 20, 'a');
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {Get("/health", "X-Big: " + fits + "\r\n"), 200},
      {Get("/health", "X-Big: " + over + "\r\n"), 431},
      {Get("/health", "X-Big: " + huge + "\r\n"), 431},
      {Get("/health", "X-" + over + ": 1\r\n"), 431},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\na\r\n0\r\nX-Trailer: " +
           over + "\r\n\r\n",
       431},
  };
  for (const auto& k : cases) {
    Conn c(port);
    ASSERT_TRUE(c.Send(k.request));
    auto a = c.Read();
    EXPECT_EQ(a.status, k.status) << k.request.size();
    if (k.status == 431) {
      EXPECT_EQ(a.Header("Connection"), "close");
      EXPECT_TRUE(c.ClosedByServer()) << k.request.size();
    }
  }
}

// Only a lone final "chunked" frames a body; any other coding list is refused and the
// connection closed, so that the bytes behind the head never run as a request of their own.
TEST_F(ServerTest, TransferCodingsOtherThanChunkedAreRefused) {
  Start();
  const std::string smuggled = "3\r\nabc\r\n0\r\n\r\n" + Get("/items/1");
  struct Case {
    std::string codings;  // Transfer-Encoding field lines
    int status;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", 200},
      {"Transfer-Encoding: CHUNKED\r\n", 200},
      {"Transfer-Encoding: xchunked\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: chunked, identity\r\n", 400},
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: \r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", 400},
  };
  for (const auto& k : cases) {
    Conn c(port);
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\n" + k.codings + "\r\n" + smuggled));
    auto a = c.Read();
    EXPECT_EQ(a.status, k.status) << k.codings;
    if (k.status == 200) {
      EXPECT_EQ(a.body, "abc") << k.codings;
      EXPECT_EQ(c.Read().body, "\"1\"") << k.codings;
      continue;
    }
    EXPECT_EQ(a.Header("Connection"), "close") << k.codings;
    EXPECT_TRUE(c.ClosedByServer()) << k.codings << ": nothing more is answered";
  }
  Conn old(port);
  ASSERT_TRUE(old.Send("POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled));
  EXPECT_EQ(old.Read().status, 400) << "HTTP/1.0 has no transfer codings";
  EXPECT_TRUE(old.ClosedByServer());
}

TEST_F(ServerTest, ClientGoingAwayCancelsTheRequestCtx) {
  Start();
  auto got = cancelled.get_future();
  {
    Conn c(port);
    ASSERT_TRUE(c.Send(Get("/wait-cancel")));
  }  // closed while the handler runs
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(got.get());
}

TEST_F(ServerTest, FullWorkerQueueAnswers503) {
  ServerOptions o;
  o.worker_threads = 1;
  o.worker_queue = 1;
  Start(o);
  Conn running(port);
  ASSERT_TRUE(running.Send(Get("/gate")));
  gate.WaitEntered(1);  // the only worker is taken
  // Of four more requests the first to arrive waits in the queue, the others are refused.
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(conns.back()->Send(Get("/items/1")));
  }
  std::vector<bool> answered(conns.size(), false);
  int refused = 0;
  while (refused < 3) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (answered[i]) continue;
      fds.push_back(pollfd{conns[i]->fd(), POLLIN, 0});
      which.push_back(i);
    }
    ASSERT_GT(::poll(fds.data(), fds.size(), 10000), 0) << "refusals did not come";
    for (size_t k = 0; k < fds.size(); ++k) {
      if ((fds[k].revents & POLLIN) == 0) continue;
      auto a = conns[which[k]]->Read();
      EXPECT_EQ(a.status, 503);
      EXPECT_EQ(a.body, R"({"error":"server busy"})");
      answered[which[k]] = true;
      ++refused;
    }
  }
  ASSERT_EQ(refused, 3);
  OpenGate();
  EXPECT_EQ(running.Read().status, 200);
  for (size_t i = 0; i < conns.size(); ++i) {
    if (!answered[i]) {
      EXPECT_EQ(conns[i]->Read().body, "\"1\"");
    }
  }
}

TEST_F(ServerTest, ListenReportsAPortInUse) {
  Start();
  Engine other;
  ServerOptions o;
  o.port = port;
  Server s(other, o);
  auto r = s.Listen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "listen tcp :" + std::to_string(port) + ": bind: address already in use");
}

TEST_F(ServerTest, ShutdownLetsRequestsInFlightFinish) {
  Start();
  std::atomic<int> hook_calls{0};
  server->OnShutdown([&](Clock::time_point) {
    ++hook_calls;
    return base::Status{};
  });
  Conn idle(port);
  ASSERT_TRUE(idle.Send(Get("/health")));
  ASSERT_EQ(idle.Read().status, 200);
  Conn busy(port);
  ASSERT_TRUE(busy.Send(Get("/gate")));
  gate.WaitEntered(1);

  auto stopped =
      std::async(std::launch::async, [&] { return server->Shutdown(Clock::now() + 30s); });
  EXPECT_TRUE(idle.ClosedByServer()) << "an idle keep-alive connection is closed at once";
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "a request is in flight";
  OpenGate();
  auto a = busy.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Connection"), "close");
  auto st = stopped.get();
  EXPECT_TRUE(st) << st.error().message;
  EXPECT_EQ(hook_calls.load(), 1);
  Conn late(port);
  EXPECT_FALSE(late.connected()) << "the listener is closed";
}

TEST_F(ServerTest, ShutdownReportsTheDeadline) {
  Start();
  Clock::time_point seen{};
  server->OnShutdown([&](Clock::time_point d) {
    seen = d;
    return base::Fail("drain deliveries: timeout");
  });
  Conn busy(port);
  ASSERT_TRUE(busy.Send(Get("/gate")));
  gate.WaitEntered(1);
  auto deadline = Clock::now() + 100ms;
  auto st = server->Shutdown(deadline);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "context deadline exceeded");
  EXPECT_EQ(seen, deadline) << "hooks get the same deadline";
  OpenGate();
  EXPECT_EQ(busy.Read().status, 200) << "the late request still gets its answer";
}

// Slow and idle clients lose their connection; a request that had begun learns why.
TEST_F(ServerTest, TimeoutsEndSlowAndIdleConnections) {
  ServerOptions o;
  o.header_timeout = 300ms;
  o.idle_timeout = 1500ms;
  o.body_timeout = 300ms;
  Start(o);
  struct Case {
    std::string name;
    std::vector<std::string> dribble;  // sent 100 ms apart
    int status;                        // 0: closed without an answer
  } cases[] = {
      {"connects and sends nothing", {}, 0},
      {"half a header", {"GET /health HTTP/1.1\r\nHost: t\r\n"}, 408},
      // Each byte on time does not reset the header's deadline.
      {"slowloris", {"G", "E", "T", " ", "/", "h", "e", "a", "l", "t", "h"}, 408},
      {"half a body", {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"}, 408},
  };
  for (const auto& k : cases) {
    Conn c(port);
    for (const auto& piece : k.dribble) {
      c.Send(piece);  // may fail once the server has given up
      std::this_thread::sleep_for(100ms);
    }
    auto a = c.Read();
    EXPECT_EQ(a.status, k.status) << k.name;
    if (k.status == 408) {
      EXPECT_EQ(a.Header("Connection"), "close") << k.name;
    }
    EXPECT_TRUE(c.ClosedByServer()) << k.name;
  }

  // A kept-alive connection may rest longer than the header time-out between requests.
  Conn kept(port);
  ASSERT_TRUE(kept.Send(Get("/health")));
  ASSERT_EQ(kept.Read().status, 200);
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(kept.Send(Get("/items/9")));
  EXPECT_EQ(kept.Read().body, "\"9\"");
  // ... but not for ever: it is closed without an answer after the idle time-out.
  auto idle_from = Clock::now();
  EXPECT_TRUE(kept.ClosedByServer());
  EXPECT_GE(Clock::now() - idle_from, 1s);
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  ServerOptions o;
  o.max_connections = 3;
  Start(o);
  // Every place is taken by a request in flight: nobody gives way.
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(held.back()->Send(Get("/gate")));
  }
  gate.WaitEntered(3);
  Conn over(port);
  over.Send(Get("/health"));
  EXPECT_EQ(over.Read().status, 0);
  OpenGate();
  for (auto& h : held) ASSERT_EQ(h->Read().status, 200);
  // A place that frees up is taken by the next connection (closing is noticed asynchronously).
  held.pop_back();
  int status = 0;
  for (auto until = Clock::now() + 10s; status != 200 && Clock::now() < until;) {
    Conn again(port);
    again.Send(Get("/health"));
    status = again.Read().status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

// At the cap, the connection that has waited longest for a head gives way to a new one.
TEST_F(ServerTest, AtTheCapHalfSentHeadsGiveWay) {
  ServerOptions o;
  o.max_connections = 3;
  Start(o);
  Conn busy(port);
  ASSERT_TRUE(busy.Send(Get("/gate")));
  gate.WaitEntered(1);
  Conn half(port);
  ASSERT_TRUE(half.Send("GET /health HTTP/1.1\r\nHost: t\r\n"));
  std::this_thread::sleep_for(20ms);
  Conn kept(port);  // answered once, then idle: waiting for its next head
  ASSERT_TRUE(kept.Send(Get("/health")));
  ASSERT_EQ(kept.Read().status, 200);

  Conn first(port);
  ASSERT_TRUE(first.Send(Get("/items/1")));
  EXPECT_EQ(first.Read().body, "\"1\"");
  EXPECT_TRUE(half.ClosedByServer()) << "the oldest half-sent head made room";
  Conn second(port);
  ASSERT_TRUE(second.Send(Get("/items/2")));
  EXPECT_EQ(second.Read().body, "\"2\"");
  EXPECT_TRUE(kept.ClosedByServer()) << "then the idle one";
  OpenGate();
  EXPECT_EQ(busy.Read().status, 200) << "a request past its head is never the one to go";
}

TEST_F(ServerTest, ConnectionsPerAddressAreCapped) {
  ServerOptions o;
  o.max_connections_per_ip = 2;
  Start(o);
  constexpr uint32_t kOther = 0x7f000002;  // 127.0.0.2
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Conn>(port, INADDR_LOOPBACK, kOther));
    ASSERT_TRUE(held.back()->Send(Get("/health")));
    ASSERT_EQ(held.back()->Read().status, 200);
  }
  Conn over(port, INADDR_LOOPBACK, kOther);
  over.Send(Get("/health"));
  EXPECT_EQ(over.Read().status, 0) << "a third from the same address is closed";
  Conn elsewhere(port);
  ASSERT_TRUE(elsewhere.Send(Get("/health")));
  EXPECT_EQ(elsewhere.Read().status, 200) << "other addresses are not affected";
  held.pop_back();
  int status = 0;
  for (auto until = Clock::now() + 10s; status != 200 && Clock::now() < until;) {
    Conn again(port, INADDR_LOOPBACK, kOther);
    again.Send(Get("/health"));
    status = again.Read().status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200) << "a place freed is given to the address again";
}

TEST_F(ServerTest, ListensOnTheConfiguredAddress) {
  constexpr uint32_t kOther = 0x7f000002;  // 127.0.0.2, also loopback
  ServerOptions o;
  o.bind = "127.0.0.1";
  Start(o);
  EXPECT_TRUE(Conn(port).connected());
  EXPECT_FALSE(Conn(port, kOther).connected()) << "not on every interface";

  Engine other;
  struct Case {
    std::string bind;
    int port;
    std::string error;
  } cases[] = {
      {"127.0.0.1", port,
       "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use"},
      {"localhost", 0, "listen tcp localhost:0: localhost: not an IP address"},
      {"::1", 70000, "listen tcp [::1]:70000: address 70000: invalid port"},
  };
  for (const auto& k : cases) {
    ServerOptions bad;
    bad.bind = k.bind;
    bad.port = k.port;
    Server s(other, bad);
    auto r = s.Listen();
    ASSERT_FALSE(r) << k.bind;
    EXPECT_EQ(r.error().message, k.error);
  }
  ServerOptions any;
  any.port = 0;
  Server s(other, any);
  auto p = s.Listen();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(Conn(*p, kOther).connected()) << "empty: every interface";
}

// Out of descriptors, the listener pauses and retries; established connections answer on.
TEST_F(ServerTest, AcceptFailureBacksOffWithoutStallingConnections) {
  Start();
  Conn established(port);
  ASSERT_TRUE(established.Send(Get("/health")));
  ASSERT_EQ(established.Read().status, 200);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The client's socket exists before the table is filled; connecting needs no descriptor,
  // accepting does.
  auto pending = std::make_unique<Conn>(-1);
  std::vector<int> hogs;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) hogs.push_back(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(pending->fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(pending->Send(Get("/items/2")));
  std::this_thread::sleep_for(200ms);  // several failed accepts

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(established.Send(Get("/items/1")));
    EXPECT_EQ(established.Read().body, "\"1\"");
  }
  for (int fd : hogs) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(pending->Read().body, "\"2\"") << "accepting resumes once descriptors are free";
}

}  // namespace
}  // namespace http
