// Shared by the tracing tests: scoped environment variables and a handler that keeps the
// records of the process-wide structured logger.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/handler.h"
#include "platform/log/log.h"
#include "platform/testing/scoped_env.h"
#include "support/record_handler.h"

namespace slideshow::tracing::testing {

using platform::testing::ScopedEnv;

// Installed as the process-wide handler while it lives; keeps every record.
class RecordCapture {
 public:
  RecordCapture()
      : handler_(std::make_shared<test_support::RecordHandler>(
            [this](const platform::log::Record& record) {
              std::lock_guard lock(mu_);
              records_.push_back(record);
              changed_.notify_all();
            })) {
    platform::log::SetDefault(handler_);
  }
  ~RecordCapture() { platform::log::SetDefault(nullptr); }
  RecordCapture(const RecordCapture&) = delete;
  RecordCapture& operator=(const RecordCapture&) = delete;

  std::vector<platform::log::Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }
  // Waits until a record satisfies pred; the first such record, or nothing after timeout.
  std::optional<platform::log::Record> WaitFor(
      const std::function<bool(const platform::log::Record&)>& pred,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    std::optional<platform::log::Record> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& r : records_)
        if (pred(r)) {
          found = r;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<platform::log::Record> records_;
  std::shared_ptr<test_support::RecordHandler> handler_;
};

}  // namespace slideshow::tracing::testing
