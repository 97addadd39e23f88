// A log handler for tests that capture the records of the process-wide logger: enabled at
// every level, it hands each record to one callback, and so do the handlers derived from it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/handler.h"

namespace test_support {

class RecordHandler final : public platform::log::Handler {
 public:
  using Sink = std::function<void(const platform::log::Record&)>;

  explicit RecordHandler(Sink sink) : sink_(std::make_shared<const Sink>(std::move(sink))) {}
  // A handler derived from another: the same callback.
  explicit RecordHandler(std::shared_ptr<const Sink> sink) : sink_(std::move(sink)) {}

  bool Enabled(const platform::log::Context&, platform::log::Level) const override { return true; }
  platform::Result<> Handle(const platform::log::Context&,
                            const platform::log::Record& record) const override {
    (*sink_)(record);
    return {};
  }
  platform::log::HandlerPtr WithAttrs(std::vector<platform::log::Attr>) const override {
    return std::make_shared<RecordHandler>(sink_);
  }
  platform::log::HandlerPtr WithGroup(std::string) const override {
    return std::make_shared<RecordHandler>(sink_);
  }

 private:
  std::shared_ptr<const Sink> sink_;
};

}  // namespace test_support
