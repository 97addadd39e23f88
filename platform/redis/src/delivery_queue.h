// The bounded queue between a subscription's reader and its consumer. Any thread may push or
// take; waiting sides are parked on a WaitList, so a push never resumes the consumer inside the
// pushing call.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/wait_list.h"

namespace platform::redis::detail {

template <class T>
class DeliveryQueue {
 public:
  using Clock = std::chrono::steady_clock;

  struct Backlog {
    std::size_t items = 0;
    Clock::time_point oldest{};  // when the oldest waiting item was queued
  };

  explicit DeliveryQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when full or closed; the item is then left untouched.
  bool TryPush(T& item) {
    std::shared_ptr<const std::function<void()>> notify;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back({std::move(item), Clock::now()});
      receivers_.WakeOne();
      notify = notify_;
    }
    if (notify) (*notify)();
    return true;
  }

  // Waits until `deadline` for room. False when the item was not queued (time out or closed).
  boost::asio::awaitable<bool> Push(T item, Clock::time_point deadline) {
    for (;;) {
      if (TryPush(item)) co_return true;
      std::unique_lock lock(mutex_);
      if (closed_ || Clock::now() >= deadline) co_return false;
      if (items_.size() < capacity_) continue;
      co_await senders_.Wait(lock, deadline);
    }
  }

  // The next item, or nothing once closed (items still queued at close are dropped).
  boost::asio::awaitable<std::optional<T>> Receive() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closed_) co_return std::nullopt;
      if (!items_.empty()) co_return takeLocked();
      co_await receivers_.Wait(lock, Clock::time_point::max());
    }
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.empty()) return std::nullopt;
    return takeLocked();
  }

  Backlog Pending() const {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return {};
    return {items_.size(), items_.front().queuedAt};
  }

  // Called on the pushing thread after each item is queued, outside the queue's lock.
  void OnPush(std::function<void()> notify) {
    auto shared = notify ? std::make_shared<const std::function<void()>>(std::move(notify))
                         : nullptr;
    std::lock_guard lock(mutex_);
    notify_ = std::move(shared);
  }

  void Close() {
    std::shared_ptr<const std::function<void()>> notify;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      items_.clear();
      receivers_.WakeAll();
      senders_.WakeAll();
      notify = notify_;
    }
    if (notify) (*notify)();
  }

 private:
  struct Entry {
    T item;
    Clock::time_point queuedAt;
  };

  T takeLocked() {
    T item = std::move(items_.front().item);
    items_.pop_front();
    senders_.WakeOne();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Entry> items_;
  bool closed_ = false;
  WaitList receivers_;
  WaitList senders_;
  std::shared_ptr<const std::function<void()>> notify_;
};

}  // namespace platform::redis::detail
