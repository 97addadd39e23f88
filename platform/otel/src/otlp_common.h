// Conversions to the OTLP messages that every signal shares: values, attributes, resources,
// scopes and times. Strings are made valid UTF-8 on the way, as protobuf requires.
#pragma once

#include <cstdint>

#include "opentelemetry/proto/common/v1/common.pb.h"
#include "opentelemetry/proto/resource/v1/resource.pb.h"
#include "platform/otel/attributes.h"
#include "platform/otel/resource.h"

namespace platform::otel::detail {

namespace pb_common = opentelemetry::proto::common::v1;
namespace pb_resource = opentelemetry::proto::resource::v1;

std::uint64_t UnixNanos(Timestamp time) noexcept;
void SetUtf8(std::string* field, std::string_view text);

void ToProto(const AttributeValue& value, pb_common::AnyValue* out);
void ToProto(const Attributes& attributes,
             google::protobuf::RepeatedPtrField<pb_common::KeyValue>* out);
void ToProto(const Resource& resource, pb_resource::Resource* out);
void ToProto(const InstrumentationScope& scope, pb_common::InstrumentationScope* out);

}  // namespace platform::otel::detail
