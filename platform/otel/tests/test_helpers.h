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
#include "platform/testing/scoped_env.h"

namespace platform::otel::testing {

using platform::testing::ScopedEnv;

// Collects what reaches the process-wide error handler while it lives.
class ErrorCapture {
 public:
  // The handler keeps a bare `this`, so the object must stay at one address; that is why copying,
  // and with it moving, is ruled out below.
  ErrorCapture() {
    platform::otel::SetErrorHandler([this](const platform::Error& e) {
      std::lock_guard lock(mutex_);
      errors_.push_back(e);
      changed_.notify_all();
    });
  }
  // Unhooks the callback before the members it uses are destroyed. No earlier handler was saved,
  // so nothing puts one back: keep one capture alive at a time.
  ~ErrorCapture() { platform::otel::SetErrorHandler(nullptr); }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  std::vector<platform::Error> Errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    // Errors() hands back a copy made under the lock, so the loop runs without holding it.
    for (const auto& e : Errors()) out.push_back(e.message);
    return out;
  }
  // Counts from construction, not from this call: with two errors already held, WaitFor(2) returns
  // true at once. False means the timeout passed first.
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
  // Spans are stored in the order they end, not start, and tests index them that way.
  void OnEnd(platform::otel::SpanData&& span) noexcept override {
    std::lock_guard lock(mutex_);
    spans_.push_back(std::move(span));
  }
  // Nothing is buffered, so there is nothing to flush; after Shutdown the spans stay readable.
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

}  // namespace platform::otel::testing
