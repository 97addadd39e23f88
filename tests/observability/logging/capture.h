// Test doubles for the logging module's tests.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/handler.h"

namespace slideshow::logging::testing {

// Collects every write; each write of a JSON handler is one line.
class CaptureWriter final : public platform::log::Writer {
 public:
  // Stores a copy, so the caller's buffer may be reused, and reports success for every call.
  platform::Result<> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    return {};
  }
  // Copies the list under the lock, so a test may walk the result while other threads still write.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// Keeps copies of the records it handles; enabled from a minimum level; may fail on purpose.
class CaptureHandler final : public platform::log::Handler {
 public:
  // An empty failWith makes Handle succeed; any other text becomes the message of the error it
  // returns.
  explicit CaptureHandler(platform::log::Level min = platform::log::Level::Debug,
                          std::string failWith = {})
      : min_(min), failWith_(std::move(failWith)) {}

  bool Enabled(const platform::log::Context&, platform::log::Level level) const override {
    return static_cast<int>(level) >= static_cast<int>(min_);
  }
  platform::Result<> Handle(const platform::log::Context&,
                            const platform::log::Record& record) const override {
    {
      // The record is stored before the failure check, so a handler set to fail still shows that
      // it was reached.
      std::lock_guard lock(mu_);
      records_.push_back(record);
    }
    if (!failWith_.empty()) return platform::Fail(failWith_);
    return {};
  }
  platform::log::HandlerPtr WithAttrs(std::vector<platform::log::Attr> attrs) const override {
    // The derived handler starts with an empty record list, so what it handles does not appear in
    // this one's Records().
    auto h = std::make_shared<CaptureHandler>(min_, failWith_);
    h->added_ = added_;
    for (auto& a : attrs) h->added_.push_back(std::move(a));
    return h;
  }
  platform::log::HandlerPtr WithGroup(std::string name) const override {
    auto h = std::make_shared<CaptureHandler>(min_, failWith_);
    h->added_ = added_;
    // Each name ends in a dot: prefix "a." and name "b" give "a.b.".
    h->group_ = group_ + name + ".";
    return h;
  }

  std::vector<platform::log::Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  const std::vector<platform::log::Attr>& Added() const { return added_; }
  const std::string& GroupPrefix() const { return group_; }
  platform::log::Level MinLevel() const { return min_; }

 private:
  platform::log::Level min_;
  std::string failWith_;
  std::vector<platform::log::Attr> added_;
  std::string group_;
  mutable std::mutex mu_;
  // Mutable, like the mutex, because Handle is const yet has to append.
  mutable std::vector<platform::log::Record> records_;
};

}  // namespace slideshow::logging::testing
