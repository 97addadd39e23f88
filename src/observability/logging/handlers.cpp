/*
 * Passes each log record down a tree of handlers: the fan-out offers it to its branches, and the
 * wrappers add trace ids or hold back low levels before their inner handler sees it. Enabled is
 * the gate and must be asked before Handle. Deriving with attributes or a group builds a new tree
 * around derived inner handlers and leaves the existing one as it was.
 */
#include "observability/logging/handlers.h"

#include <memory>

namespace slideshow::logging {

HandlerPtr newFanoutHandler(std::vector<HandlerPtr> handlers) {
  return std::make_shared<fanoutHandler>(std::move(handlers));
}

HandlerPtr newTraceHandler(HandlerPtr inner) {
  return std::make_shared<traceHandler>(std::move(inner));
}

HandlerPtr newMinLevelHandler(Level level, HandlerPtr inner) {
  return std::make_shared<minLevelHandler>(level, std::move(inner));
}

bool fanoutHandler::Enabled(const Context& ctx, Level level) const {
  for (const auto& h : handlers_)
    if (h->Enabled(ctx, level)) return true;
  return false;
}

platform::Result<> fanoutHandler::Handle(const Context& ctx, const Record& record) const {
  // Branches receive the record read-only; one that adds attributes does so on its own copy.
  std::string joined;
  for (const auto& h : handlers_) {
    // Enabled above is true when a single branch is, so each branch is asked again: an Info record
    // wanted by one must still skip a branch whose floor is Error.
    if (!h->Enabled(ctx, record.level)) continue;
    auto r = h->Handle(ctx, record);
    if (!r) {
      if (!joined.empty()) joined.push_back('\n');
      joined.append(r.error().message);
    }
  }
  if (!joined.empty()) return platform::Fail(std::move(joined));
  return {};
}

HandlerPtr fanoutHandler::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<HandlerPtr> derived;
  derived.reserve(handlers_.size());
  // Each branch gets its own copy of the list; moving it would leave nothing for the branches
  // after the first.
  for (const auto& h : handlers_) derived.push_back(h->WithAttrs(attrs));
  return newFanoutHandler(std::move(derived));
}

HandlerPtr fanoutHandler::WithGroup(std::string name) const {
  std::vector<HandlerPtr> derived;
  derived.reserve(handlers_.size());
  for (const auto& h : handlers_) derived.push_back(h->WithGroup(name));
  return newFanoutHandler(std::move(derived));
}

bool traceHandler::Enabled(const Context& ctx, Level level) const {
  return inner_->Enabled(ctx, level);
}

platform::Result<> traceHandler::Handle(const Context& ctx, const Record& record) const {
  if (!ctx.HasTrace()) return inner_->Handle(ctx, record);
  Record copy = record;
  copy.attrs.reserve(copy.attrs.size() + 2);
  copy.Add(Attr("trace_id", platform::log::TraceIdHex(ctx.traceId)));
  copy.Add(Attr("span_id", platform::log::SpanIdHex(ctx.spanId)));
  return inner_->Handle(ctx, copy);
}

HandlerPtr traceHandler::WithAttrs(std::vector<Attr> attrs) const {
  // The derived handler is wrapped again, since returning it bare would lose the trace ids.
  return newTraceHandler(inner_->WithAttrs(std::move(attrs)));
}

HandlerPtr traceHandler::WithGroup(std::string name) const {
  return newTraceHandler(inner_->WithGroup(std::move(name)));
}

bool minLevelHandler::Enabled(const Context& ctx, Level level) const {
  // Compares the levels as numbers, so their values must rise with severity; with a floor of
  // Error, Warn is refused without asking the inner handler.
  if (static_cast<int>(level) < static_cast<int>(level_)) return false;
  return inner_->Enabled(ctx, level);
}

platform::Result<> minLevelHandler::Handle(const Context& ctx, const Record& record) const {
  // The fan-out has asked Enabled already.
  return inner_->Handle(ctx, record);
}

HandlerPtr minLevelHandler::WithAttrs(std::vector<Attr> attrs) const {
  return newMinLevelHandler(level_, inner_->WithAttrs(std::move(attrs)));
}

HandlerPtr minLevelHandler::WithGroup(std::string name) const {
  return newMinLevelHandler(level_, inner_->WithGroup(std::move(name)));
}

}  // namespace slideshow::logging
