// The process-wide output. Lines are appended whole to a pending buffer under a lock; the thread
// that finds no write under way writes the buffer, and whatever others append meanwhile, with
// as few write(2) calls as it takes, outside the lock. So lines never interleave, no line waits
// for a timer, and under load many threads' lines share one system call.
#include "log/log.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "log/internal.h"

namespace logging {
namespace {

std::atomic<int> g_min_level{static_cast<int>(Level::kInfo)};

// Guards the output target and the pending lines.
std::mutex g_mu;
std::condition_variable g_written;  // a writer took the pending lines or finished
constexpr size_t kMaxPending = 1 << 20;
int g_fd = 1;
std::string* g_sink = nullptr;
std::string g_pending;   // complete lines not handed to write(2) yet
bool g_writing = false;  // a thread is writing; it takes g_pending along before it stops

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
  std::unique_lock lock(g_mu);
  // A stalled descriptor holds up callers as it always did, once a bounded backlog is queued.
  g_written.wait(lock, [] { return !g_writing || g_pending.size() < kMaxPending; });
  if (g_sink != nullptr) {
    g_sink->append(line);
    return;
  }
  if (g_writing) {
    g_pending.append(line);
    return;
  }
  g_writing = true;
  std::string out = std::move(line);
  for (;;) {
    const int fd = g_fd;
    lock.unlock();
    WriteAll(fd, out);
    out.clear();
    lock.lock();
    if (g_pending.empty()) break;
    out.swap(g_pending);
    g_written.notify_all();  // room for callers held up by a full backlog
  }
  g_writing = false;
  lock.unlock();
  g_written.notify_all();
}

namespace {

// Waits, holding the lock, until no line is pending or being written.
void DrainLocked(std::unique_lock<std::mutex>& lock) {
  g_written.wait(lock, [] { return !g_writing; });
}

}  // namespace

void Flush() {
  std::unique_lock lock(g_mu);
  DrainLocked(lock);
}

void SetOutputFd(int fd) {
  std::unique_lock lock(g_mu);
  DrainLocked(lock);
  g_fd = fd;
  g_sink = nullptr;
}

void SetOutputSink(std::string* sink) {
  std::unique_lock lock(g_mu);
  DrainLocked(lock);
  g_sink = sink;
}

void SetMinLevel(Level level) {
  g_min_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

}  // namespace logging
