/*
 * Builds the attributes that describe the process emitting telemetry, by layering sources so that
 * a later one is set over an earlier one. The full default starts from a fallback service name,
 * then applies the environment and the SDK's own attributes. A resource given by the caller is
 * instead laid over the environment alone. Bad environment input is reported through HandleError
 * and skipped, so building a resource does not fail because of it.
 */
#include "platform/otel/resource.h"

#include <errno.h>

#include <mutex>

#include "env_settings.h"
#include "platform/otel/error_handler.h"
#include "platform/text.h"

namespace platform::otel {
namespace {

std::string executableName() {
  const char* name = program_invocation_short_name;
  return (name != nullptr && *name != '\0') ? std::string(name) : std::string("unknown");
}

// The entries of OTEL_RESOURCE_ATTRIBUTES; a malformed value counts as none and is reported.
Attributes environmentAttributes() {
  auto raw = detail::GetEnv("OTEL_RESOURCE_ATTRIBUTES");
  if (!raw) return {};
  auto parsed = ParseResourceAttributes(*raw);
  if (!parsed) {
    HandleError(
        Error("OTEL_RESOURCE_ATTRIBUTES ignored: " + parsed.error().message, ErrorKind::Config));
    return {};
  }
  return std::move(*parsed);
}

}  // namespace

Resource::Resource(Attributes attributes, std::string schemaUrl)
    : schemaUrl_(std::move(schemaUrl)) {
  attributes_.reserve(attributes.size());
  for (auto& kv : attributes) SetAttribute(attributes_, kv.key, std::move(kv.value));
}

Result<Resource> Merge(const Resource& base, const Resource& updating) {
  std::string schemaUrl;
  // An empty schema URL gives way to the other one, and equal URLs are kept. Two different
  // non-empty URLs fail before any attributes are merged.
  if (base.SchemaUrl().empty()) {
    schemaUrl = updating.SchemaUrl();
  } else if (updating.SchemaUrl().empty() || updating.SchemaUrl() == base.SchemaUrl()) {
    schemaUrl = base.SchemaUrl();
  } else {
    return Fail("conflicting Schema URL: " + base.SchemaUrl() + " and " + updating.SchemaUrl(),
                ErrorKind::Config);
  }
  Attributes merged = base.Attrs();
  for (const auto& kv : updating.Attrs()) SetAttribute(merged, kv.key, kv.value);
  return Resource(std::move(merged), std::move(schemaUrl));
}

Result<Attributes> ParseResourceAttributes(std::string_view list) {
  Attributes out;
  // The list is split before values are decoded, so a comma inside a value must be escaped:
  // "a=1,,b=x%2Cy" gives a as "1" and b as "x,y". Empty members are skipped, but one bad member
  // rejects the whole list.
  for (auto piece : text::Split(list, ',')) {
    auto member = text::TrimSpace(piece);
    if (member.empty()) continue;
    // Only the first '=' separates, so "k=a=b" has the value "a=b".
    auto eq = member.find('=');
    if (eq == std::string_view::npos)
      return Fail("invalid member \"" + std::string(member) + "\": missing '='", ErrorKind::Config);
    auto key = text::TrimSpace(member.substr(0, eq));
    if (key.empty())
      return Fail("invalid member \"" + std::string(member) + "\": empty key", ErrorKind::Config);
    auto value = text::PercentDecode(text::TrimSpace(member.substr(eq + 1)));
    if (!value)
      return Fail("invalid member \"" + std::string(member) + "\": bad percent-encoding",
                  ErrorKind::Config);
    SetAttribute(out, key, std::move(*value));
  }
  return out;
}

Resource DetectDefaultResource() {
  Attributes attrs;
  attrs.emplace_back("service.name", "unknown_service:" + executableName());
  for (auto& kv : environmentAttributes()) SetAttribute(attrs, kv.key, std::move(kv.value));
  // Applied after the attribute list, so this variable takes precedence over a service.name given
  // there.
  if (auto name = detail::GetEnv("OTEL_SERVICE_NAME")) SetAttribute(attrs, "service.name", *name);
  // Set last, so the environment cannot replace the SDK's identity.
  SetAttribute(attrs, "telemetry.sdk.name", SdkName);
  SetAttribute(attrs, "telemetry.sdk.language", SdkLanguage);
  SetAttribute(attrs, "telemetry.sdk.version", SdkVersion);
  return Resource(std::move(attrs), std::string(SemconvSchemaURL));
}

const Resource& DefaultResource() {
  // Detected on the first call and then kept, so later changes to the environment are not seen
  // here.
  static const Resource resource = DetectDefaultResource();
  return resource;
}

Resource EnvironmentResource() {
  Attributes attrs = environmentAttributes();
  if (auto name = detail::GetEnv("OTEL_SERVICE_NAME")) SetAttribute(attrs, "service.name", *name);
  return Resource(std::move(attrs));
}

Resource ProviderResource(const std::optional<Resource>& given) {
  // The detected defaults are used only when no resource was given; otherwise the fallback service
  // name and the SDK attributes are not added.
  if (!given) return DefaultResource();
  Resource environment = EnvironmentResource();
  auto merged = Merge(environment, *given);
  if (merged) return std::move(*merged);
  HandleError(merged.error());
  // After a failed merge the attributes are still layered in the same order, with no schema URL
  // passed on.
  Attributes attrs = environment.Attrs();
  for (const auto& kv : given->Attrs()) SetAttribute(attrs, kv.key, kv.value);
  return Resource(std::move(attrs));
}

}  // namespace platform::otel
