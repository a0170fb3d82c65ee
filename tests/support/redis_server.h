// A private redis-server on a free loopback port, owned by the test process, that a test may
// stop, freeze and restart without touching the shared test server.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class PrivateRedis {
 public:
  // extra: further "--name value" arguments for redis-server, e.g. {"--requirepass", "pw"}.
  explicit PrivateRedis(std::vector<std::string> extra = {}, int port = 0);
  ~PrivateRedis();
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  // Runs the server as a sentinel with this configuration (written to a file of its own before
  // each start; sentinels rewrite it). Call before Start.
  void RunAsSentinel(std::string conf) { sentinel_conf_ = std::move(conf); }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Starts redis-server in the foreground as a child process and waits (up to 30 s: a fresh
  // server on a loaded machine can take well over 5 s) until it answers PING.
  bool Start();
  // Kills the server by its pid and reaps it.
  void Stop();
  // Freezes / thaws the server: it keeps accepting connections but answers nothing.
  void Freeze();
  void Thaw();

 private:
  bool Answers() const;

  int port_;
  std::vector<std::string> extra_;
  std::string password_;
  std::string sentinel_conf_;
  std::string conf_path_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
