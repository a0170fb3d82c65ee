#include "systemd/systemd.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdint>

namespace systemd {

void NotifyReady() { (void)sd_notify(0, "READY=1"); }

void NotifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

Watchdog::Watchdog() {
  uint64_t usec = 0;
  // Positive only when WatchdogSec is set and the watchdog is meant for this process.
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  const auto period = std::chrono::microseconds(usec / 2);
  thread_ = std::thread([this, period] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      (void)sd_notify(0, "WATCHDOG=1");
      cv_.wait_for(lock, period, [this] { return stop_; });
    }
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace systemd
