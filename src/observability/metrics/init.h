// The metrics pipeline: with an OTLP endpoint, a meter provider that collects periodically and
// exports over OTLP/gRPC, installed process-wide; without one, nothing is exported.
#pragma once

#include <chrono>

#include "platform/error.h"
#include "platform/shutdown.h"

namespace slideshow::metrics {

inline constexpr std::chrono::seconds shutdownTimeout{5};

// Never fails: each outcome is one log record. Returns the shutdown operation (one that does
// nothing when export is off or could not start).
platform::ShutdownFunc Init();

// Collects and exports a last time and stops the meter provider that Init created, within
// shutdownTimeout or the caller's deadline, whichever comes first. Succeeds at once when there
// is none.
platform::Result<> shutdown(std::chrono::steady_clock::time_point deadline);

}  // namespace slideshow::metrics
