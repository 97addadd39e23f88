/*
 * Derives new contexts from old ones: each With method changes a copy and leaves the original as
 * it was, so a context can be shared freely between holders.
 */
#include "platform/otel/context.h"

#include "platform/otel/trace.h"

namespace platform::otel {

const Baggage& Context::GetBaggage() const noexcept {
  static const Baggage empty;
  return baggage_ ? *baggage_ : empty;
}

Context Context::WithSpan(std::shared_ptr<Span> span) const {
  Context copy = *this;
  // Read before the next line moves span away and leaves it null.
  copy.spanContext_ = span ? span->GetContext() : SpanContext{};
  copy.span_ = std::move(span);
  return copy;
}

Context Context::WithRemoteSpanContext(SpanContext spanContext) const {
  Context copy = *this;
  spanContext.remote = true;
  copy.spanContext_ = std::move(spanContext);
  copy.span_.reset();
  return copy;
}

Context Context::WithBaggage(Baggage baggage) const {
  Context copy = *this;
  if (baggage.Empty())
    copy.baggage_.reset();
  else
    copy.baggage_ = std::make_shared<const Baggage>(std::move(baggage));
  return copy;
}

}  // namespace platform::otel
