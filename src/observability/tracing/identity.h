// The service's identity as telemetry reports it, read from the environment at each call, and
// the one recipe by which the log, trace and meter providers get their resource.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/otel/resource.h"

namespace slideshow::tracing {

std::string getServiceName();     // OTEL_SERVICE_NAME, else "vantelo_slideshow_socket"
std::string getServiceVersion();  // OTEL_SERVICE_VERSION, else "unknown"
std::string getEnvironment();     // APP_ENV, else "production"

// The server name given to the HTTP request instrumentation.
inline std::string ServiceName() {
  return getServiceName();
}

// The export switch shared by logs, traces and metrics: the value of
// OTEL_EXPORTER_OTLP_ENDPOINT, or nothing when it is unset or empty (no trimming). A
// signal-specific endpoint variable redirects one signal but never turns export on. The value
// is the one log lines show: a user name and password in it are left out.
std::optional<std::string> OTLPEndpoint();

// `endpoint` without the "user:password@" of its authority.
std::string WithoutCredentials(std::string_view endpoint);

enum class ResourceKind {
  Service,   // service.name, service.version, deployment.environment, service.instance.id
  Instance,  // service.instance.id only
};

// The resource's own attributes, with the 1.24.0 semantic-conventions schema URL. Computes the
// instance id when it has not been computed yet.
platform::otel::Resource OwnResource(ResourceKind kind);

// The SDK's default resource with the own resource of `kind` merged over it. When the merge
// fails (two different schema URLs), logs WARN `warning` with attribute "error" and returns the
// default resource unchanged.
platform::otel::Resource BuildResource(ResourceKind kind, std::string_view warning);
// The same over another default resource.
platform::otel::Resource BuildResourceOver(const platform::otel::Resource& defaults,
                                           ResourceKind kind, std::string_view warning);

}  // namespace slideshow::tracing
