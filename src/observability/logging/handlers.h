// The handlers the logging pipeline is built from: a fan-out over branches, a handler that
// adds the trace of the record's context, and a level floor for one branch.
#pragma once

#include <string>
#include <vector>

#include "platform/log/handler.h"

namespace slideshow::logging {

using platform::log::Attr;
using platform::log::Context;
using platform::log::HandlerPtr;
using platform::log::Level;
using platform::log::Record;

// Forwards each record to every branch enabled for it, each on its own copy; a failing branch
// never stops the later ones and the errors are joined in branch order.
class fanoutHandler final : public platform::log::Handler {
 public:
  explicit fanoutHandler(std::vector<HandlerPtr> handlers) : handlers_(std::move(handlers)) {}

  bool Enabled(const Context& ctx, Level level) const override;
  platform::Result<> Handle(const Context& ctx, const Record& record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string name) const override;

 private:
  std::vector<HandlerPtr> handlers_;
};

// Adds "trace_id" and "span_id" at the end of the record when the context carries a trace.
class traceHandler final : public platform::log::Handler {
 public:
  explicit traceHandler(HandlerPtr inner) : inner_(std::move(inner)) {}

  bool Enabled(const Context& ctx, Level level) const override;
  platform::Result<> Handle(const Context& ctx, const Record& record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string name) const override;

 private:
  HandlerPtr inner_;
};

// Enabled only from `level` up (and only where the inner handler is); forwards unchanged.
class minLevelHandler final : public platform::log::Handler {
 public:
  minLevelHandler(Level level, HandlerPtr inner) : level_(level), inner_(std::move(inner)) {}

  bool Enabled(const Context& ctx, Level level) const override;
  platform::Result<> Handle(const Context& ctx, const Record& record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string name) const override;

 private:
  Level level_;
  HandlerPtr inner_;
};

HandlerPtr newFanoutHandler(std::vector<HandlerPtr> handlers);
HandlerPtr newTraceHandler(HandlerPtr inner);
HandlerPtr newMinLevelHandler(Level level, HandlerPtr inner);

}  // namespace slideshow::logging
