/*
 * Turns attributes, resources, scopes and times into their OTLP protobuf messages. The resource
 * and scope conversions hand their attributes to the list conversion, which converts each value by
 * its variant type. Text passes through SetUtf8 on the way. The functions keep no state and write
 * into messages the caller owns.
 */
#include "otlp_common.h"

#include "platform/text.h"

namespace platform::otel::detail {

// The result is unsigned, so times before the epoch become 0; a plain cast would turn -1 into
// 18446744073709551615.
std::uint64_t UnixNanos(Timestamp time) noexcept {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

void SetUtf8(std::string* field, std::string_view value) {
  if (text::IsValidUtf8(value))
    field->assign(value.data(), value.size());
  else
    *field = text::ToValidUtf8(value);
}

void ToProto(const AttributeValue& value, pb_common::AnyValue* out) {
  std::visit(
      [out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          SetUtf8(out->mutable_string_value(), v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out->set_bool_value(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          out->set_int_value(v);
        } else if constexpr (std::is_same_v<V, double>) {
          out->set_double_value(v);
        } else {
          // Selecting the array before the loop makes an empty list arrive as an empty array, not
          // as a value left unset.
          auto* array = out->mutable_array_value();
          array->mutable_values()->Reserve(static_cast<int>(v.size()));
          for (const auto& item : v) {
            auto* element = array->add_values();
            using E = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<E, std::string>)
              SetUtf8(element->mutable_string_value(), item);
            else if constexpr (std::is_same_v<V, std::vector<bool>>)
              element->set_bool_value(static_cast<bool>(item));
            else if constexpr (std::is_same_v<E, std::int64_t>)
              element->set_int_value(item);
            else
              element->set_double_value(item);
          }
        }
      },
      value.Get());
}

// Appends to what out already holds, hence the reserve on top of its present size. Order and
// duplicate keys are kept as given.
void ToProto(const Attributes& attributes,
             google::protobuf::RepeatedPtrField<pb_common::KeyValue>* out) {
  out->Reserve(out->size() + static_cast<int>(attributes.size()));
  for (const auto& kv : attributes) {
    auto* pair = out->Add();
    SetUtf8(pair->mutable_key(), kv.key);
    ToProto(kv.value, pair->mutable_value());
  }
}

void ToProto(const Resource& resource, pb_resource::Resource* out) {
  ToProto(resource.Attrs(), out->mutable_attributes());
}

void ToProto(const InstrumentationScope& scope, pb_common::InstrumentationScope* out) {
  SetUtf8(out->mutable_name(), scope.name);
  SetUtf8(out->mutable_version(), scope.version);
  ToProto(scope.attributes, out->mutable_attributes());
}

}  // namespace platform::otel::detail
