// The process-wide output: one write(2) per line, serialised so that lines never interleave.
#include "log/log.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "log/internal.h"

namespace logging {
namespace {

std::atomic<int> g_min_level{static_cast<int>(Level::kInfo)};

// Guards the output target and every write, so that a line is complete before the next
// starts even when write(2) takes only part of it.
std::mutex g_mu;
int g_fd = 1;
std::string* g_sink = nullptr;

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor (a pipe set up that way by the parent): wait until it drains.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      return;  // nowhere left to report a broken log descriptor
    }
  }
}

}  // namespace

void Log(Level level, std::string_view msg, Fields fields) {
  if (static_cast<int>(level) < g_min_level.load(std::memory_order_relaxed)) return;
  base::Time now = base::Time::Now();
  std::string line;
  line.reserve(128 + msg.size() + fields.size() * 32);
  AppendLine(line, now, level, msg, fields);
  std::lock_guard lock(g_mu);
  if (g_sink != nullptr) {
    g_sink->append(line);
  } else {
    WriteAll(g_fd, line);
  }
}

void SetOutputFd(int fd) {
  std::lock_guard lock(g_mu);
  g_fd = fd;
  g_sink = nullptr;
}

void SetOutputSink(std::string* sink) {
  std::lock_guard lock(g_mu);
  g_sink = sink;
}

void SetMinLevel(Level level) {
  g_min_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

}  // namespace logging
