// Helpers shared by the SDK's tests: scoped environment variables, capture of the errors the
// SDK reports, and an in-memory span processor.
#pragma once

#include <stdlib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/otel/error_handler.h"
#include "platform/otel/tracer_provider.h"

namespace otel_test {

// Sets (or with nullopt unsets) variables for the life of the object, then restores them.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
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

// Collects what reaches the process-wide error handler while it lives.
class ErrorCapture {
 public:
  ErrorCapture() {
    platform::otel::SetErrorHandler([this](const platform::Error& e) {
      std::lock_guard lock(mutex_);
      errors_.push_back(e);
      changed_.notify_all();
    });
  }
  ~ErrorCapture() { platform::otel::SetErrorHandler(nullptr); }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  std::vector<platform::Error> Errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : Errors()) out.push_back(e.message);
    return out;
  }
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return errors_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::Error> errors_;
};

// Keeps every ended span.
class RecordingProcessor final : public platform::otel::SpanProcessor {
 public:
  void OnEnd(platform::otel::SpanData&& span) noexcept override {
    std::lock_guard lock(mutex_);
    spans_.push_back(std::move(span));
  }
  platform::Result<> ForceFlush(platform::otel::Deadline) override { return {}; }
  platform::Result<> Shutdown(platform::otel::Deadline) override { return {}; }

  std::vector<platform::otel::SpanData> Spans() const {
    std::lock_guard lock(mutex_);
    return spans_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::otel::SpanData> spans_;
};

inline platform::otel::Deadline In(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

}  // namespace otel_test
