/*
 * Turns start-up, stop and liveness events into systemd notifications, sending READY=1 when the
 * second of two independent start-up reports arrives.
 */
#include "service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace slideshow {

ServiceManager::ServiceManager() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    aliveInterval_ = std::chrono::microseconds(usec / 2);
  }
}

void ServiceManager::Listening() {
  listening_.store(true);
  readyIfBoth();
}

void ServiceManager::Subscribed() {
  subscribed_.store(true);
  readyIfBoth();
}

void ServiceManager::readyIfBoth() {
  // The exchange lets one caller through when both reports land at the same moment on different
  // threads.
  if (listening_.load() && subscribed_.load() && !ready_.exchange(true)) {
    (void)sd_notify(0, "READY=1");
  }
}

void ServiceManager::Stopping() { (void)sd_notify(0, "STOPPING=1"); }

void ServiceManager::Alive() { (void)sd_notify(0, "WATCHDOG=1"); }

}  // namespace slideshow
