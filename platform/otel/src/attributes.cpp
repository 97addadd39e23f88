/*
 * Keys are found by linear scan, so the first match counts; setting a present key overwrites its
 * value in place, and a new key goes last.
 */
#include "platform/otel/attributes.h"

namespace platform::otel {

void SetAttribute(Attributes& attributes, std::string_view key, AttributeValue value) {
  for (auto& kv : attributes) {
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  }
  attributes.emplace_back(key, std::move(value));
}

const AttributeValue* FindAttribute(const Attributes& attributes, std::string_view key) noexcept {
  for (const auto& kv : attributes)
    if (kv.key == key) return &kv.value;
  return nullptr;
}

}  // namespace platform::otel
