/*
 * Appends JSON tokens to a string the caller owns and puts the commas between them. The flag
 * needComma_ carries the state from call to call: a finished value or closed container sets it, an
 * opening bracket or a key clears it. No stack of open containers is kept, so matching Begin and
 * End calls and placing a key before each object member are up to the caller.
 */
#include "platform/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace platform::json {

bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  const double abs = std::fabs(v);
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return false;
  if (exponent) {
    // to_chars writes at least two exponent digits (1e-07); JSON readers and our peers
    // expect the short form 1e-7.
    char* e = static_cast<char*>(std::memchr(buf, 'e', end - buf));
    // In 1e-07 the part from 'e' is four characters long, so the 7 moves over the 0. In 1e+21 the
    // digit tested is 2, and e+300 has five characters, so both stay.
    if (e != nullptr && end - e == 4 && e[2] == '0') {
      e[2] = e[3];
      --end;
    }
  }
  out.append(buf, end);
  return true;
}

void Writer::separate() {
  if (needComma_) out_.push_back(',');
}

Writer& Writer::BeginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  separate();
  AppendString(out_, key, escape_);
  out_.push_back(':');
  needComma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view v) {
  separate();
  AppendString(out_, v, escape_);
  needComma_ = true;
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  separate();
  // The longest value, -9223372036854775808, has 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
  needComma_ = true;
  return *this;
}

Writer& Writer::Uint(std::uint64_t v) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
  needComma_ = true;
  return *this;
}

Writer& Writer::Bool(bool v) {
  separate();
  out_.append(v ? "true" : "false");
  needComma_ = true;
  return *this;
}

Writer& Writer::Null() {
  separate();
  out_.append("null");
  needComma_ = true;
  return *this;
}

bool Writer::Double(double v) {
  // Tested before separate(), which would otherwise leave a stray comma behind a refused number.
  if (!std::isfinite(v)) return false;
  separate();
  AppendDouble(out_, v);
  needComma_ = true;
  return true;
}

Writer& Writer::Raw(std::string_view json) {
  separate();
  out_.append(json);
  needComma_ = true;
  return *this;
}

}  // namespace platform::json
