// A small JSON writer with a fixed key order chosen by the caller. Strings are always valid
// UTF-8 on output: a byte that does not start a valid sequence becomes \ufffd.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace platform::json {

using Escape = text::JsonEscape;

// Appends s as a quoted JSON string.
inline void AppendString(std::string& out, std::string_view s, Escape escape) {
  text::AppendJsonString(out, s, escape);
}

// Appends the shortest decimal that reads back to v, in exponent form only below 1e-6 or from
// 1e21 upwards in magnitude (1e-7, 1e+21). NaN and infinities have no JSON form: returns
// false and appends nothing.
bool AppendDouble(std::string& out, double v);

class Writer {
 public:
  explicit Writer(std::string& out, Escape escape = Escape::Html) : out_(out), escape_(escape) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view v);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // False (and nothing written) for NaN or an infinity.
  bool Double(double v);
  // Writes an already encoded JSON value as it is.
  Writer& Raw(std::string_view json);

 private:
  void separate();

  std::string& out_;
  Escape escape_;
  bool needComma_ = false;
};

}  // namespace platform::json
