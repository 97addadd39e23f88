/*
 * Bridges the telemetry context kept on a request to the ids that log records carry.
 */
#include "observability/middleware/request_span.h"

#include "platform/http/context.h"
#include "platform/otel/context.h"

namespace slideshow::middleware {

const platform::otel::Context* RequestTelemetryContext(const platform::http::Context& ctx) {
  return ctx.GetAs<platform::otel::Context>(TelemetryContextKey);
}

platform::log::Context RequestSpanContext(const platform::http::Context& ctx) {
  platform::log::Context out;
  const auto* telemetry = RequestTelemetryContext(ctx);
  if (telemetry == nullptr) return out;
  const auto& span = telemetry->GetSpanContext();
  // A context can be stored without a valid span; callers then get the same default result as with
  // no context.
  if (!span.IsValid()) return out;
  out.traceId = span.traceId;
  out.spanId = span.spanId;
  out.traceFlags = span.traceFlags;
  return out;
}

}  // namespace slideshow::middleware
