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
#include "support/record_handler.h"

namespace tracing::testing {

// Sets (nullopt: unsets) variables for the life of the object, then restores them.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars = {}) {
    for (const auto& [name, value] : vars) Set(name, value);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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

}  // namespace tracing::testing
