// Start-up, stop and liveness reports to the service manager (systemd's notification
// protocol). Without NOTIFY_SOCKET in the environment every report is a no-op.
#pragma once

#include <atomic>
#include <chrono>

namespace slideshow {

class ServiceManager {
 public:
  // Reads NOTIFY_SOCKET and WATCHDOG_USEC/WATCHDOG_PID once.
  ServiceManager();

  // READY=1 once both have been reported, whichever comes first; each counts once.
  void Listening();
  void Subscribed();
  // STOPPING=1.
  void Stopping();
  // WATCHDOG=1.
  void Alive();

  // Half the watchdog period the manager set for this process, or zero without one.
  std::chrono::microseconds AliveInterval() const { return aliveInterval_; }

 private:
  void readyIfBoth();

  std::chrono::microseconds aliveInterval_{0};
  std::atomic<bool> listening_{false};
  std::atomic<bool> subscribed_{false};
  std::atomic<bool> ready_{false};
};

}  // namespace slideshow
