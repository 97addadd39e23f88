#include "wakeup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace slideshow {

void Wakeup::Notify() {
  std::lock_guard lock(mutex_);
  notified_ = true;
  if (parked_) {
    parked_ = false;
    timer_.cancel();
  }
}

asio::awaitable<bool> Wakeup::Wait(Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    if (notified_) {
      notified_ = false;
      co_return true;
    }
  }
  if (Clock::now() >= deadline) co_return false;

  // The timer is armed under the lock that Notify takes, so a notify either finds the waiter
  // parked and cancels its timer, or comes first and makes the timer complete at once.
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, deadline](auto handler) {
        std::lock_guard lock(mutex_);
        timer_.expires_at(notified_ ? Clock::time_point{} : deadline);
        parked_ = !notified_;
        // Only Notify may cancel the timer, and only under the lock.
        timer_.async_wait(
            asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
      },
      token);

  std::lock_guard lock(mutex_);
  parked_ = false;
  const bool woken = notified_;
  notified_ = false;
  co_return woken;
}

}  // namespace slideshow
