#include "support/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/environment.h"

namespace testsupport {
namespace {

// One RESP command of bulk strings.
std::string Command(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

}  // namespace

PrivateRedis::PrivateRedis(std::vector<std::string> extra, int port)
    : port_(port > 0 ? port : FreePort()), extra_(std::move(extra)) {
  for (size_t i = 0; i + 1 < extra_.size(); ++i) {
    if (extra_[i] == "--requirepass") password_ = extra_[i + 1];
  }
}

PrivateRedis::~PrivateRedis() {
  Stop();
  if (!conf_path_.empty()) ::unlink(conf_path_.c_str());
}

bool PrivateRedis::Start() {
  if (pid_ > 0) return true;
  std::string port = std::to_string(port_);
  std::vector<std::string> args = {"redis-server"};
  if (!sentinel_conf_.empty()) {
    conf_path_ = "/tmp/notify-sentinel-" + std::to_string(::getpid()) + "-" + port + ".conf";
    FILE* f = std::fopen(conf_path_.c_str(), "w");
    if (f == nullptr) return false;
    std::fputs(sentinel_conf_.c_str(), f);
    std::fclose(f);
    args.push_back(conf_path_);
    args.push_back("--sentinel");
  }
  std::vector<std::string> common = {"--port", port,   "--bind",       "127.0.0.1",
                                     "--save", "",     "--appendonly", "no",
                                     "--dir",  "/tmp", "--daemonize",  "no"};
  if (!sentinel_conf_.empty()) common.erase(common.begin() + 4, common.begin() + 8);
  args.insert(args.end(), common.begin(), common.end());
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
  for (int i = 0; i < 600; ++i) {
    if (Answers()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  return false;
}

// PING (after AUTH when the server wants a password) on a connection of its own, answered
// with +PONG within a second.
bool PrivateRedis::Answers() const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string request = password_.empty() ? std::string() : Command({"AUTH", password_});
    request += Command({"PING"});
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      std::string reply;
      char buf[256];
      ssize_t n;
      while (reply.find("+PONG\r\n") == std::string::npos && reply.find('-') == std::string::npos &&
             (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        reply.append(buf, static_cast<size_t>(n));
      }
      ok = reply.find("+PONG\r\n") != std::string::npos;
    }
  }
  ::close(fd);
  return ok;
}

void PrivateRedis::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void PrivateRedis::Freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PrivateRedis::Thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace testsupport
