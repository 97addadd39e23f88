// Strict decoding of JSON documents into records. Keys match their field exactly, else without
// regard to ASCII case; unknown keys are ignored; null leaves a field as it is; a wrong type
// in a known key, or anything after the document, rejects the whole document.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"

namespace platform::json {

// Parses exactly one JSON value; trailing data, an empty text and malformed JSON are errors.
// Bytes that are not valid UTF-8 inside strings are kept as they are.
Result<boost::json::value> Parse(std::string_view text);

// Integer only when written as a JSON integer within the signed 64-bit range.
Result<std::int64_t> ToInt64(const boost::json::value& v);

// Any JSON number.
Result<double> ToDouble(const boost::json::value& v);

class Field {
 public:
  static Field Int(std::string_view name, std::int64_t& target) { return {name, &target}; }
  static Field String(std::string_view name, std::string& target) { return {name, &target}; }
  static Field OptionalDouble(std::string_view name, std::optional<double>& target) {
    return {name, &target};
  }
  // Points at the raw value (null included) for the caller to decode; use with DecodeObject,
  // whose document outlives the pointer.
  static Field Value(std::string_view name, const boost::json::value*& target) {
    return {name, &target};
  }

  std::string_view name() const { return name_; }
  Result<> Assign(const boost::json::value& v) const;

 private:
  using Target =
      std::variant<std::int64_t*, std::string*, std::optional<double>*, const boost::json::value**>;
  Field(std::string_view name, Target t) : name_(name), target_(t) {}

  std::string_view name_;
  Target target_;
};

// Decodes an object into the fields. A top-level null is accepted and changes nothing; any
// other non-object value is an error.
Result<> DecodeObject(const boost::json::value& v, std::initializer_list<Field> fields);

// Parse followed by DecodeObject.
Result<> Decode(std::string_view text, std::initializer_list<Field> fields);

}  // namespace platform::json
