// Test helper: a private redis-server on a free loopback port, owned by the test process, that a
// test may stop, freeze and restart without touching the shared test server. Header-only; for
// tests only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "redis/redis.h"

namespace redis::testing {

// A loopback port that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

class PrivateServer {
 public:
  // extra: further "--name value" arguments for redis-server, e.g. {"--requirepass", "pw"}.
  explicit PrivateServer(std::vector<std::string> extra = {}, int port = FreePort())
      : port_(port), extra_(std::move(extra)) {}
  ~PrivateServer() { Stop(); }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Starts redis-server in the foreground as a child process and waits until it answers PING.
  bool Start() {
    if (pid_ > 0) return true;
    std::string port = std::to_string(port_);
    std::vector<std::string> args = {
        "redis-server", "--port", port,    "--bind", "127.0.0.1",   "--save", "",
        "--appendonly", "no",     "--dir", "/tmp",   "--daemonize", "no"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    pid_ = pid;
    Options o;
    o.host = "127.0.0.1";
    o.port = port_;
    o.pool_size = 1;
    for (size_t i = 0; i + 1 < extra_.size(); ++i) {
      if (extra_[i] == "--requirepass") o.password = extra_[i + 1];
    }
    // Up to 30 s: on a loaded machine a fresh redis-server can take well over 5 s to answer.
    for (int i = 0; i < 600; ++i) {
      Client c(o);
      if (c.Ping(base::Ctx::Background())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Stop();
    return false;
  }

  // Kills the server by its pid and reaps it.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Freezes / thaws the server: it keeps accepting connections but answers nothing.
  void Freeze() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void Thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

 private:
  int port_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
};

}  // namespace redis::testing
