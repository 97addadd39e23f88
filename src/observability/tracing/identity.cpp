#include "observability/tracing/identity.h"

#include "platform/env/env.h"

namespace tracing {

std::string getServiceName() {
  return platform::env::GetOr("OTEL_SERVICE_NAME", "vantelo_slideshow_socket");
}

std::string getServiceVersion() {
  return platform::env::GetOr("OTEL_SERVICE_VERSION", "unknown");
}

std::string getEnvironment() {
  return platform::env::GetOr("APP_ENV", "production");
}

}  // namespace tracing
