#include "support/http_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace testsupport {
namespace {

// Waits until fd is readable or the receiver is stopping; false on stop.
bool WaitReadable(int fd, int wake_fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int n = poll(p, 2, -1);
    if (n < 0) continue;
    if (p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string Recorded::Header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

Receiver::Receiver(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 512) != 0) {
    std::abort();
  }
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Receiver::~Receiver() { Stop(); }

std::string Receiver::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<Recorded> Receiver::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void Receiver::Stop() {
  if (stopping_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  acceptor_.join();
  for (auto& c : conns_) c->thread.join();
  conns_.clear();
  close(listen_fd_);
  close(wake_fd_);
}

void Receiver::AcceptLoop() {
  while (WaitReadable(listen_fd_, wake_fd_)) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Reap the threads of connections that have ended.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    if (fd < 0) continue;
    int number = ++connections_;
    auto c = std::make_unique<Conn>();
    Conn* raw = c.get();
    c->thread = std::thread([this, fd, number, raw] { Serve(fd, number, raw); });
    conns_.push_back(std::move(c));
  }
}

void Receiver::Serve(int fd, int number, Conn* self) {
  std::string buf;
  bool open = true;
  // Appends what the peer sends next; false (and the connection ends) when it closes or the
  // receiver stops.
  auto read_more = [&] {
    char chunk[4096];
    ssize_t n = WaitReadable(fd, wake_fd_) ? recv(fd, chunk, sizeof chunk, 0) : 0;
    if (n <= 0) return open = false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  while (open) {
    // Head of the request.
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!read_more()) break;
    if (!open) break;
    Recorded r;
    r.connection = number;
    std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.find(' ', sp1 + 1);
    r.method = request_line.substr(0, sp1);
    r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t content_length = 0;
    bool close_after = false;
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (Lower(name) == "content-length") content_length = std::stoul(value);
      if (Lower(name) == "connection" && Lower(value) == "close") close_after = true;
      r.headers.emplace_back(std::move(name), std::move(value));
    }
    while (buf.size() < content_length)
      if (!read_more()) break;
    if (!open) break;
    r.body = buf.substr(0, content_length);
    buf.erase(0, content_length);
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(r);
    }
    Reply reply = handler_(r);
    if (reply.kind == Reply::Kind::kReset) {
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      break;
    }
    if (reply.kind == Reply::Kind::kClose) break;
    if (reply.kind == Reply::Kind::kHang) {
      // Hold the connection until the client gives up or the receiver stops.
      char chunk[4096];
      while (WaitReadable(fd, wake_fd_) && recv(fd, chunk, sizeof chunk, 0) > 0) {
      }
      break;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n" + reply.body;
    WriteAll(fd, out);
    if (close_after) break;
  }
  close(fd);
  self->done.store(true);
}

}  // namespace testsupport
