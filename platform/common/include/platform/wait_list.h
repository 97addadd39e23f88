// Coroutines parked on a condition that another thread changes, under the owner's mutex: the
// coroutine form of a condition variable with a deadline.
//
// A waker never runs a waiter's code: it cancels the waiter's timer, and the waiter resumes
// later through its own executor. A waiter can therefore never resume inside the waker's call
// (and under its locks), which is how a consumer that asks again at once would deadlock.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <vector>

namespace platform {

class WaitList {
 public:
  using Clock = std::chrono::steady_clock;

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Parks the calling coroutine until a Wake reaches it or `deadline` passes. `lock` is held
  // on entry, released while parked and held again on return. True when woken. The caller
  // checks its condition again either way. Per-operation cancellation is ignored: only a wake
  // or the deadline ends the wait.
  boost::asio::awaitable<bool> Wait(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
    Waiter waiter(co_await boost::asio::this_coro::executor, *this, lock.mutex());
    waiter.timer.expires_at(deadline);
    waiters_.push_back(&waiter);
    waiter.listed = true;
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    // The mutex is released only once the wait is pending, so a wake cannot come before it.
    // The waiter may resume on another thread before the initiation has returned, so the
    // initiation touches only the mutex, never `lock` itself.
    std::mutex& mutex = *lock.release();
    co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [&](auto handler) {
          waiter.timer.async_wait(boost::asio::bind_cancellation_slot(
              boost::asio::cancellation_slot(), std::move(handler)));
          mutex.unlock();
        },
        token);
    lock = std::unique_lock(mutex);
    waiter.unlist();
    co_return waiter.woken;
  }

  // Callers hold the owner's mutex.
  bool Empty() const noexcept { return waiters_.empty(); }
  void WakeOne() {
    if (waiters_.empty()) return;
    Waiter* w = waiters_.front();
    waiters_.erase(waiters_.begin());
    w->wake();
  }
  void WakeAll() {
    for (Waiter* w : waiters_) w->wake();
    waiters_.clear();
  }

 private:
  struct Waiter {
    Waiter(const boost::asio::any_io_executor& ex, WaitList& list, std::mutex* mutex)
        : timer(ex), list(list), mutex(mutex) {}
    // A coroutine destroyed while parked (its executor shut down) must not stay listed.
    ~Waiter() {
      if (!listed) return;
      std::lock_guard guard(*mutex);
      unlist();
    }
    void unlist() {
      if (!listed) return;
      std::erase(list.waiters_, this);
      listed = false;
    }
    void wake() {
      listed = false;
      woken = true;
      timer.cancel();
    }

    boost::asio::steady_timer timer;
    WaitList& list;
    std::mutex* mutex;
    std::atomic<bool> listed{false};  // read unlocked only by the destructor
    bool woken = false;
  };

  std::vector<Waiter*> waiters_;
};

}  // namespace platform
