// Where the request middleware find the request's span. The HTTP server instrumentation, which
// runs first in every chain, stores the request's telemetry context (a platform::otel::Context
// holding its server span, or only the incoming remote parent when spans are not recorded)
// in the request's key store under TelemetryContextKey. Until something stores one, requests
// have no span and the records carry no trace ids.
#pragma once

#include <string_view>

#include "platform/log/record.h"

namespace platform::http {
class Context;
}
namespace platform::otel {
class Context;
}

namespace slideshow::middleware {

// Key of the request's platform::otel::Context in platform::http::Context's key store.
inline constexpr std::string_view TelemetryContextKey = "otel.context";

// The telemetry context stored under TelemetryContextKey, or null.
const platform::otel::Context* RequestTelemetryContext(const platform::http::Context& ctx);

// The ids of the request's span (trace id, span id, flags); all zero when the request has none.
platform::log::Context RequestSpanContext(const platform::http::Context& ctx);

}  // namespace slideshow::middleware
