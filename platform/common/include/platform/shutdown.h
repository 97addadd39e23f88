#pragma once

#include <chrono>
#include <functional>

#include "platform/error.h"

namespace platform {

// A stop operation bounded by the caller's deadline; it reports a failure or a late finish
// as an error.
using ShutdownFunc = std::function<Result<>(std::chrono::steady_clock::time_point deadline)>;

inline ShutdownFunc NoopShutdown() {
  return [](std::chrono::steady_clock::time_point) -> Result<> { return {}; };
}

}  // namespace platform
