// The service's identity as telemetry reports it, read from the environment at each call.
#pragma once

#include <string>

namespace tracing {

std::string getServiceName();     // OTEL_SERVICE_NAME, else "vantelo_slideshow_socket"
std::string getServiceVersion();  // OTEL_SERVICE_VERSION, else "unknown"
std::string getEnvironment();     // APP_ENV, else "production"

// The server name given to the HTTP request instrumentation.
inline std::string ServiceName() {
  return getServiceName();
}

}  // namespace tracing
