// The telemetry context that travels with one unit of work (a request): the span it runs in
// (a local span, or a remote parent taken from incoming headers) and its baggage. A value type,
// passed explicitly: coroutines move between threads, so nothing is kept in thread-locals.
#pragma once

#include <memory>

#include "platform/otel/baggage.h"
#include "platform/otel/span_context.h"

namespace platform::otel {

class Span;

class Context {
 public:
  Context() = default;

  // The local span's context, else the remote parent's; invalid when there is neither.
  const SpanContext& GetSpanContext() const noexcept { return spanContext_; }
  // The local span, or null.
  const std::shared_ptr<Span>& GetSpan() const noexcept { return span_; }
  const Baggage& GetBaggage() const noexcept;

  // A copy that runs in span (null clears the span).
  Context WithSpan(std::shared_ptr<Span> span) const;
  // A copy whose parent is a span of another process; any local span is dropped.
  Context WithRemoteSpanContext(SpanContext spanContext) const;
  Context WithBaggage(Baggage baggage) const;

 private:
  SpanContext spanContext_;
  std::shared_ptr<Span> span_;
  std::shared_ptr<const Baggage> baggage_;
};

}  // namespace platform::otel
