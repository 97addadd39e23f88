/*
 * Turns environment variables into the resource attributes that telemetry carries, and strips
 * login data from the endpoint. BuildResource passes the SDK's default to BuildResourceOver, which
 * merges OwnResource over it. Nothing is cached here: a variable is looked up again at each call.
 */
#include "observability/tracing/identity.h"

#include <algorithm>

#include "observability/instanceid/instanceid.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace slideshow::tracing {

std::string getServiceName() {
  return platform::env::GetOr("OTEL_SERVICE_NAME", "vantelo_slideshow_socket");
}

std::string getServiceVersion() {
  return platform::env::GetOr("OTEL_SERVICE_VERSION", "unknown");
}

std::string getEnvironment() {
  return platform::env::GetOr("APP_ENV", "production");
}

std::optional<std::string> OTLPEndpoint() {
  auto endpoint = platform::env::Get("OTEL_EXPORTER_OTLP_ENDPOINT");
  if (endpoint) *endpoint = WithoutCredentials(*endpoint);
  return endpoint;
}

std::string WithoutCredentials(std::string_view endpoint) {
  const auto scheme = endpoint.find("://");
  const std::size_t begin = scheme == std::string_view::npos ? 0 : scheme + 3;
  // Only the authority is searched, so an '@' in a path or query stays. Without a path
  // find_first_of gives npos, which min turns into the text's length.
  const std::size_t end = std::min(endpoint.find_first_of("/?#", begin), endpoint.size());
  const auto at = endpoint.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return std::string(endpoint);
  return std::string(endpoint.substr(0, begin)) + std::string(endpoint.substr(begin + at + 1));
}

platform::otel::Resource OwnResource(ResourceKind kind) {
  platform::otel::Attributes attributes;
  if (kind == ResourceKind::Service) {
    attributes.emplace_back("service.name", getServiceName());
    attributes.emplace_back("service.version", getServiceVersion());
    attributes.emplace_back("deployment.environment", getEnvironment());
  }
  attributes.emplace_back("service.instance.id", instanceid::Get());
  return platform::otel::Resource(std::move(attributes),
                                  std::string(platform::otel::SemconvSchemaURL));
}

platform::otel::Resource BuildResourceOver(const platform::otel::Resource& defaults,
                                           ResourceKind kind, std::string_view warning) {
  auto merged = platform::otel::Merge(defaults, OwnResource(kind));
  if (merged) return std::move(*merged);
  platform::log::Warn(warning, {{"error", merged.error()}});
  return defaults;
}

platform::otel::Resource BuildResource(ResourceKind kind, std::string_view warning) {
  return BuildResourceOver(platform::otel::DefaultResource(), kind, warning);
}

}  // namespace slideshow::tracing
