// The batching engine behind the batch span processor (and the log record processor): a
// bounded queue filled by any thread without waiting, drained by one background thread that
// exports in batches when a batch is full, when the oldest item has waited the schedule delay,
// on a flush, and at shutdown.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/otel/batch.h"
#include "platform/otel/error_handler.h"

namespace platform::otel::detail {

template <class T>
class Batcher : public std::enable_shared_from_this<Batcher<T>> {
 public:
  using ExportFn = std::function<Result<>(std::vector<T>, Deadline)>;
  using ShutdownFn = std::function<Result<>(Deadline)>;

  // name prefixes the errors this reports ("batch span processor").
  static std::shared_ptr<Batcher> Start(std::string name, BatchOptions options, ExportFn exportFn,
                                        ShutdownFn shutdownFn) {
    if (options.maxQueueSize == 0) options.maxQueueSize = 1;
    if (options.maxExportBatchSize == 0) options.maxExportBatchSize = 1;
    if (options.maxExportBatchSize > options.maxQueueSize)
      options.maxExportBatchSize = options.maxQueueSize;
    // Keeps deadline arithmetic far from overflow whatever the caller passes.
    constexpr std::chrono::milliseconds longest = std::chrono::hours(24 * 365);
    options.scheduleDelay =
        std::clamp(options.scheduleDelay, std::chrono::milliseconds(0), longest);
    options.exportTimeout =
        std::clamp(options.exportTimeout, std::chrono::milliseconds(0), longest);
    auto batcher = std::shared_ptr<Batcher>(
        new Batcher(std::move(name), options, std::move(exportFn), std::move(shutdownFn)));
    // The worker keeps the batcher alive, so a worker abandoned at a missed shutdown deadline
    // still finds everything it uses.
    batcher->worker_ = std::thread([self = batcher] { self->run(); });
    return batcher;
  }

  ~Batcher() {
    if (worker_.joinable()) worker_.detach();  // only reached from the worker itself
  }

  // Queues the item; false (and counted as dropped) when the queue is full or shut down.
  bool Push(T&& item) noexcept {
    std::size_t size = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || queue_.size() >= options_.maxQueueSize) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      try {
        queue_.push_back(std::move(item));
      } catch (...) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      size = queue_.size();
    }
    // Wake the worker to start the delay timer, or to send a full batch.
    if (size == 1 || size == options_.maxExportBatchSize) wake_.notify_one();
    return true;
  }

  // Exports everything queued before the call; the first export error of that round, or a
  // Timeout error when the deadline passes first.
  Result<> Flush(Deadline deadline) {
    std::unique_lock lock(mutex_);
    if (stopping_) return {};
    const std::uint64_t ticket = ++flushRequested_;
    wake_.notify_one();
    if (!done_.wait_until(lock, deadline, [&] { return flushDone_ >= ticket || finished_; }))
      return Fail(name_ + ": flush deadline exceeded", ErrorKind::Timeout);
    return flushResult_;
  }

  Result<> Shutdown(Deadline deadline) {
    bool finished = false;
    {
      std::unique_lock lock(mutex_);
      if (shutdownCalled_) return {};
      shutdownCalled_ = true;
      stopping_ = true;
      shutdownDeadline_ = deadline;
      wake_.notify_one();
      finished = done_.wait_until(lock, deadline, [&] { return finished_; });
    }
    if (finished) {
      if (worker_.joinable()) worker_.join();
      std::lock_guard lock(mutex_);
      return shutdownResult_;
    }
    // The export in progress overran the deadline: tell the exporter to give up and leave the
    // worker to end on its own.
    if (!exporterShutDown_.exchange(true)) callShutdown(deadline);
    if (worker_.joinable()) worker_.detach();
    return Fail(name_ + ": shutdown deadline exceeded", ErrorKind::Timeout);
  }

  std::uint64_t Dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  const BatchOptions& Options() const noexcept { return options_; }

 private:
  Batcher(std::string name, BatchOptions options, ExportFn exportFn, ShutdownFn shutdownFn)
      : name_(std::move(name)),
        options_(options),
        exportFn_(std::move(exportFn)),
        shutdownFn_(std::move(shutdownFn)) {}

  bool flushPending() const { return flushRequested_ > flushDone_; }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || flushPending() || !queue_.empty(); });
      if (!stopping_ && !flushPending()) {
        const auto due = std::chrono::steady_clock::now() + options_.scheduleDelay;
        wake_.wait_until(lock, due, [&] {
          return stopping_ || flushPending() || queue_.size() >= options_.maxExportBatchSize;
        });
      }
      const bool flushing = flushPending();
      const std::uint64_t ticket = flushRequested_;
      Result<> roundResult;
      // Everything queued now goes out, in batches; later arrivals wait for the next round.
      std::size_t remaining = queue_.size();
      while (remaining > 0) {
        const std::size_t n = std::min(remaining, options_.maxExportBatchSize);
        remaining -= n;
        std::vector<T> batch;
        batch.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        // A zero export timeout leaves the limit to the exporter.
        Deadline deadline = options_.exportTimeout.count() > 0
                                ? std::chrono::steady_clock::now() + options_.exportTimeout
                                : Deadline::max();
        if (stopping_) {
          if (std::chrono::steady_clock::now() >= shutdownDeadline_) {
            dropped_.fetch_add(n + queue_.size(), std::memory_order_relaxed);
            queue_.clear();
            break;
          }
          deadline = std::min(deadline, shutdownDeadline_);
        }
        lock.unlock();
        auto result = callExport(std::move(batch), deadline);
        if (!result) HandleError(result.error());
        lock.lock();
        if (!result && roundResult) roundResult = std::move(result);
      }
      if (flushing) {
        flushDone_ = ticket;
        flushResult_ = roundResult;
        done_.notify_all();
      }
      // Items queued while the last round was exporting still go out before the end.
      if (stopping_ && queue_.empty()) break;
    }
    // Queue drained (or deadline passed): shut the exporter down unless the caller gave up
    // waiting and already did.
    const Deadline deadline = shutdownDeadline_;
    lock.unlock();
    Result<> result;
    if (!exporterShutDown_.exchange(true)) result = callShutdown(deadline);
    lock.lock();
    shutdownResult_ = std::move(result);
    finished_ = true;
    done_.notify_all();
  }

  Result<> callExport(std::vector<T> batch, Deadline deadline) noexcept {
    try {
      return exportFn_(std::move(batch), deadline);
    } catch (const std::exception& e) {
      return Fail(name_ + ": export failed: " + e.what());
    } catch (...) {
      return Fail(name_ + ": export failed");
    }
  }

  Result<> callShutdown(Deadline deadline) noexcept {
    try {
      return shutdownFn_(deadline);
    } catch (const std::exception& e) {
      return Fail(name_ + ": exporter shutdown failed: " + e.what());
    } catch (...) {
      return Fail(name_ + ": exporter shutdown failed");
    }
  }

  const std::string name_;
  const BatchOptions options_;
  const ExportFn exportFn_;
  const ShutdownFn shutdownFn_;

  std::mutex mutex_;
  std::condition_variable wake_;  // the worker waits here
  std::condition_variable done_;  // flush and shutdown callers wait here
  std::deque<T> queue_;
  bool stopping_ = false;
  bool shutdownCalled_ = false;
  bool finished_ = false;
  Deadline shutdownDeadline_{};
  std::uint64_t flushRequested_ = 0;
  std::uint64_t flushDone_ = 0;
  Result<> flushResult_;
  Result<> shutdownResult_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> exporterShutDown_{false};
  std::thread worker_;
};

}  // namespace platform::otel::detail
