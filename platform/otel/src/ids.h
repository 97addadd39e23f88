// Random trace and span ids.
#pragma once

#include "platform/otel/span_context.h"

namespace platform::otel::detail {

// Never all zero. Each thread draws from its own generator, seeded from std::random_device.
TraceId NewTraceId() noexcept;
SpanId NewSpanId() noexcept;

}  // namespace platform::otel::detail
