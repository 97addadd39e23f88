/*
 * Routes the SDK's own errors to one process-wide handler, or to stderr when none is set.
 */
#include "platform/otel/error_handler.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace platform::otel {
namespace {

std::mutex handlerMutex;
std::shared_ptr<const ErrorHandler> currentHandler;

void writeToStderr(const Error& error) {
  std::string line = "OpenTelemetry error: " + error.message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void SetErrorHandler(ErrorHandler handler) {
  std::shared_ptr<const ErrorHandler> next;
  // An empty function leaves the pointer null, which brings stderr back.
  if (handler) next = std::make_shared<const ErrorHandler>(std::move(handler));
  std::lock_guard lock(handlerMutex);
  currentHandler = std::move(next);
}

void HandleError(const Error& error) noexcept {
  std::shared_ptr<const ErrorHandler> handler;
  {
    std::lock_guard lock(handlerMutex);
    // Only the pointer is copied under the lock; the handler runs outside it and may itself call
    // SetErrorHandler.
    handler = currentHandler;
  }
  try {
    if (handler)
      (*handler)(error);
    else
      writeToStderr(error);
  } catch (...) {
    // A failing handler must not take the export thread down with it.
  }
}

}  // namespace platform::otel
