// The tracing pipeline: W3C propagation always; with an OTLP endpoint, a tracer provider that
// records every span and exports it over OTLP/gRPC through the outcome filter, and the
// process-wide OpenTelemetry error handler.
#pragma once

#include <chrono>

#include "platform/error.h"
#include "platform/shutdown.h"

namespace slideshow::tracing {

inline constexpr std::chrono::seconds shutdownTimeout{5};

// Never fails: each outcome is one log record. Returns the shutdown operation (one that does
// nothing when export is off or could not start).
platform::ShutdownFunc Init();

// Flushes and stops the tracer provider that Init created, within shutdownTimeout or the
// caller's deadline, whichever comes first. Succeeds at once when there is none.
platform::Result<> shutdown(std::chrono::steady_clock::time_point deadline);

// Logs every error an OpenTelemetry component reports as ERROR "OpenTelemetry tracing error".
void InstallErrorHandler();

}  // namespace slideshow::tracing
