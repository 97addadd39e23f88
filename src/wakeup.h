// Waking one waiting coroutine from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <mutex>

namespace slideshow {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// An auto-reset event for one waiting coroutine. Notify may come from any thread; a notify
// while nobody waits is kept for the next Wait. The waiter is parked on a timer whose expiry is
// its deadline and a notify cancels it, so a wake-up reuses the operation the waiter set up and
// allocates nothing on the notifying side.
class Wakeup {
 public:
  explicit Wakeup(asio::any_io_executor executor) : timer_(std::move(executor)) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Notify();
  asio::any_io_executor Executor() { return timer_.get_executor(); }
  // True when a notification was taken, false when the deadline came first. At most one
  // coroutine waits at a time; the wait ignores per-operation cancellation.
  asio::awaitable<bool> Wait(Clock::time_point deadline);

 private:
  std::mutex mutex_;
  asio::steady_timer timer_;
  bool parked_ = false;
  bool notified_ = false;
};

}  // namespace slideshow
