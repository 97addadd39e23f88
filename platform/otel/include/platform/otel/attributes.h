// Attribute values and key/value lists, the vocabulary of every OpenTelemetry signal, plus the
// clock types the SDK uses.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::otel {

// Wall-clock time of telemetry (exported as nanoseconds since the Unix epoch).
using Timestamp = std::chrono::system_clock::time_point;
// Deadlines of flushes, exports and shutdowns.
using Deadline = std::chrono::steady_clock::time_point;

// A string, bool, 64-bit integer or double, or a homogeneous array of one of these.
class AttributeValue {
 public:
  using Variant = std::variant<std::string, bool, std::int64_t, double, std::vector<std::string>,
                               std::vector<bool>, std::vector<std::int64_t>, std::vector<double>>;

  AttributeValue() = default;  // the empty string
  AttributeValue(std::string v) : v_(std::move(v)) {}
  AttributeValue(std::string_view v) : v_(std::string(v)) {}
  AttributeValue(const char* v) : v_(std::string(v ? v : "")) {}
  AttributeValue(bool v) : v_(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) AttributeValue(T v) : v_(static_cast<std::int64_t>(v)) {}
  // Unsigned values above the int64 range saturate rather than wrap to negative numbers.
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) AttributeValue(T v)
      : v_(static_cast<std::int64_t>(
            static_cast<std::uint64_t>(v) >
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                ? std::numeric_limits<std::int64_t>::max()
                : static_cast<std::int64_t>(v))) {}
  template <std::floating_point T>
  AttributeValue(T v) : v_(static_cast<double>(v)) {}
  AttributeValue(std::vector<std::string> v) : v_(std::move(v)) {}
  AttributeValue(std::vector<bool> v) : v_(std::move(v)) {}
  AttributeValue(std::vector<std::int64_t> v) : v_(std::move(v)) {}
  AttributeValue(std::vector<double> v) : v_(std::move(v)) {}

  const Variant& Get() const noexcept { return v_; }
  // The value when it holds a T, else null.
  template <class T>
  const T* If() const noexcept {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const AttributeValue&, const AttributeValue&) = default;

 private:
  Variant v_;
};

struct KeyValue {
  std::string key;
  AttributeValue value;

  KeyValue() = default;
  KeyValue(std::string k, AttributeValue v) : key(std::move(k)), value(std::move(v)) {}
  KeyValue(std::string_view k, AttributeValue v) : key(k), value(std::move(v)) {}
  KeyValue(const char* k, AttributeValue v) : key(k), value(std::move(v)) {}

  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

// Attributes in the order they were first set; keys are unique.
using Attributes = std::vector<KeyValue>;

// Replaces the value of an existing key in place, or appends the pair.
void SetAttribute(Attributes& attributes, std::string_view key, AttributeValue value);
// The value under key, or null.
const AttributeValue* FindAttribute(const Attributes& attributes, std::string_view key) noexcept;

// The library or component that produced telemetry (the name given to GetTracer and friends).
struct InstrumentationScope {
  std::string name;
  std::string version;
  std::string schemaUrl;
  Attributes attributes;

  friend bool operator==(const InstrumentationScope&, const InstrumentationScope&) = default;
};

}  // namespace platform::otel
