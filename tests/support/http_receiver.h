// A small HTTP/1.1 receiver on 127.0.0.1 that records every request and answers
// what the test's handler chooses (a status, a redirect, no answer at all, a connection reset, a
// connection closed without an answer).
// Connections are kept alive as HTTP/1.1 allows, so tests can observe connection reuse.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct Recorded {
  int connection = 0;  // 1-based number of the TCP connection that carried the request
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Value of the first header with that name (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
};

struct Reply {
  enum class Kind { kAnswer, kHang, kReset, kClose };
  Kind kind = Kind::kAnswer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static Reply Status(int code, std::string body = {}) {
    Reply r;
    r.status = code;
    r.body = std::move(body);
    return r;
  }
  static Reply Redirect(int code, std::string location) {
    Reply r = Status(code);
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
  static Reply Hang() {  // reads the request and never answers
    Reply r;
    r.kind = Kind::kHang;
    return r;
  }
  static Reply Reset() {  // reads the request and resets the connection
    Reply r;
    r.kind = Kind::kReset;
    return r;
  }
  // Reads the request and closes the connection without a word, as a server does that ends a
  // kept-alive connection just as the next request arrives (the client sees the end of the
  // stream before any answer).
  static Reply Close() {
    Reply r;
    r.kind = Kind::kClose;
    return r;
  }
};

using Handler = std::function<Reply(const Recorded&)>;

class Receiver {
 public:
  explicit Receiver(Handler handler);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  int port() const { return port_; }
  std::string Url(std::string_view path) const;  // "http://127.0.0.1:<port>" + path
  std::vector<Recorded> Requests() const;
  int Connections() const { return connections_.load(); }
  void Stop();

 private:
  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void Serve(int fd, int number, Conn* self);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::list<std::unique_ptr<Conn>> conns_;  // owned by the acceptor thread until Stop
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
};

}  // namespace testsupport
