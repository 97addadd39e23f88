// The HTTP server instrumentation: the first global middleware of the router. It records a
// SERVER span per request (parent taken from the incoming headers through the process-wide
// propagator) and the request metrics, and stores the request's telemetry context under
// middleware::TelemetryContextKey for the handlers after it.
#pragma once

#include <string>

#include "platform/http/context.h"

namespace slideshow::tracing {

// Takes the tracer and the meters from the process-wide providers now, so call it after the
// tracing and metrics start.
platform::http::Handler HTTPInstrumentation(std::string serverName);

}  // namespace slideshow::tracing
