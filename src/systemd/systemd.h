// Telling systemd how the service is doing (Type=notify units): READY=1 once the listener is up,
// STOPPING=1 when shutdown begins, and WATCHDOG=1 keep-alives while the unit sets WatchdogSec.
// Outside systemd (no NOTIFY_SOCKET) every call does nothing.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace systemd {

void NotifyReady();
void NotifyStopping();

// Sends WATCHDOG=1 at half the interval systemd asks for, on a thread of its own, from
// construction until destruction. Does nothing when the unit has no WatchdogSec.
class Watchdog {
 public:
  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace systemd
