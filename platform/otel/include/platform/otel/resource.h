// Resources: the attributes that name the entity producing telemetry, with the schema URL of
// the semantic conventions they follow; their merge rule; and the resources the SDK detects.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/otel/attributes.h"

namespace platform::otel {

// The semantic-conventions version this SDK's own attributes follow.
inline constexpr std::string_view SemconvSchemaURL = "https://opentelemetry.io/schemas/1.24.0";
inline constexpr std::string_view SdkName = "opentelemetry";
inline constexpr std::string_view SdkLanguage = "cpp";
inline constexpr std::string_view SdkVersion = "0.1.0";

class Resource {
 public:
  Resource() = default;
  // A later duplicate key replaces the earlier value (in the earlier position).
  explicit Resource(Attributes attributes, std::string schemaUrl = {});

  const Attributes& Attrs() const noexcept { return attributes_; }
  const std::string& SchemaUrl() const noexcept { return schemaUrl_; }
  const AttributeValue* Find(std::string_view key) const noexcept {
    return FindAttribute(attributes_, key);
  }
  bool Empty() const noexcept { return attributes_.empty() && schemaUrl_.empty(); }

  friend bool operator==(const Resource&, const Resource&) = default;

 private:
  Attributes attributes_;
  std::string schemaUrl_;
};

// The union of both attribute sets, updating's values winning on equal keys. The schema URL is
// the non-empty one when only one side has one, the common one when both agree; two different
// URLs fail with "conflicting Schema URL: <base's URL> and <updating's URL>".
Result<Resource> Merge(const Resource& base, const Resource& updating);

// Parses "key1=value1,key2=value2" as OTEL_RESOURCE_ATTRIBUTES holds it: blanks around keys
// and values are dropped, values are percent-decoded, empty members are skipped. A member
// without '=', an empty key or a bad percent escape rejects the whole text.
Result<Attributes> ParseResourceAttributes(std::string_view text);

// Reads the environment now: "service.name" (OTEL_SERVICE_NAME, else "unknown_service:" and
// the executable's name), the entries of OTEL_RESOURCE_ATTRIBUTES and the telemetry.sdk.*
// attributes, with SemconvSchemaURL. An OTEL_RESOURCE_ATTRIBUTES that does not parse is
// ignored and reported to the error handler.
Resource DetectDefaultResource();
// DetectDefaultResource() on first use; the same resource for the life of the process.
const Resource& DefaultResource();

// "service.name" from OTEL_SERVICE_NAME and the entries of OTEL_RESOURCE_ATTRIBUTES, without a
// schema URL; read now.
Resource EnvironmentResource();

// The resource a provider works with: DefaultResource() when none is given, else the given one
// merged over EnvironmentResource(). Should that merge fail, the error goes to the error
// handler and the merged attributes are kept without a schema URL.
Resource ProviderResource(const std::optional<Resource>& given);

}  // namespace platform::otel
