// The process-wide sink for errors that happen away from any caller: failed exports from the
// background threads, unusable configuration values.
#pragma once

#include <functional>

#include "platform/error.h"

namespace platform::otel {

using ErrorHandler = std::function<void(const Error& error)>;

// Installs the handler for the whole process; an empty function restores the default, which
// writes the error's text as a line on standard error. The handler may be called from any
// thread, also concurrently; what it throws is swallowed.
void SetErrorHandler(ErrorHandler handler);

// Hands the error to the current handler.
void HandleError(const Error& error) noexcept;

}  // namespace platform::otel
