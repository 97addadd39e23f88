// Log records and what they are made of: levels, values, attributes and the context that
// travels with a record (the trace it belongs to, if any).
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"

namespace platform::log {

// Levels are plain signed numbers; the four named ones leave room for levels in between.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; a level between two names is written relative to the
// lower one ("INFO+2", "DEBUG-1").
std::string LevelName(Level level);
void AppendLevelName(std::string& out, Level level);

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct Attr;

class Value {
 public:
  enum class Kind : std::uint8_t {
    Empty,  // no value: written as null, or left out entirely under an empty key
    String,
    Int,
    Uint,
    Double,
    Bool,
    Duration,
    Time,
    Error,  // written as its message
    Group,  // an ordered list of attributes
    Json,   // an already encoded JSON value, written as it is
  };

  Value() = default;
  Value(std::string s) : kind_(Kind::String), str_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), str_(s) {}
  Value(const char* s) : kind_(Kind::String), str_(s ? s : "") {}
  Value(bool b) : kind_(Kind::Bool) { num_.b = b; }
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : kind_(Kind::Int) { num_.i = v; }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : kind_(Kind::Uint) { num_.u = v; }
  template <std::floating_point T>
  Value(T v) : kind_(Kind::Double) {
    num_.d = static_cast<double>(v);
  }
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : kind_(Kind::Duration) {
    num_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  template <class D>
  Value(std::chrono::time_point<std::chrono::system_clock, D> t) : kind_(Kind::Time) {
    num_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  Value(const platform::Error& e) : kind_(Kind::Error), str_(e.message) {}

  static Value Err(std::string message);
  static Value Json(std::string encoded);
  static Value Group(std::vector<Attr> attrs);

  Kind kind() const noexcept { return kind_; }
  // Text of a String, Error or Json value.
  const std::string& Str() const noexcept { return str_; }
  std::int64_t Int() const noexcept { return num_.i; }
  std::uint64_t Uint() const noexcept { return num_.u; }
  double Double() const noexcept { return num_.d; }
  bool Bool() const noexcept { return num_.b; }
  std::chrono::nanoseconds Duration() const noexcept { return std::chrono::nanoseconds(num_.i); }
  TimePoint Time() const noexcept { return TimePoint(std::chrono::nanoseconds(num_.i)); }
  // Members of a Group value; empty for every other kind.
  const std::vector<Attr>& Attrs() const noexcept;

 private:
  Kind kind_ = Kind::Empty;
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
    bool b;
  } num_{};
  std::string str_;
  // Groups are immutable once built, so copies of a record share them.
  std::shared_ptr<const std::vector<Attr>> group_;
};

struct Attr {
  std::string key;
  Value value;

  Attr() = default;
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  Attr(const char* k, Value v) : key(k), value(std::move(v)) {}
  Attr(std::string_view k, Value v) : key(k), value(std::move(v)) {}
};

// A group attribute: {"key": {members...}}; under an empty key its members are written in
// place, and a group without members is left out.
inline Attr Group(std::string key, std::vector<Attr> attrs) {
  return Attr(std::move(key), Value::Group(std::move(attrs)));
}

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// What travels with a record besides the record itself: the span it was logged in, when the
// caller has one. All zero means no trace.
struct Context {
  TraceId traceId{};
  SpanId spanId{};
  std::uint8_t traceFlags = 0;

  bool HasTrace() const noexcept {
    for (auto b : traceId)
      if (b != 0) return true;
    return false;
  }
};

struct Record {
  TimePoint time{};
  Level level = Level::Info;
  std::string message;
  std::optional<std::source_location> source;  // the calling code, when known
  std::vector<Attr> attrs;

  Record() = default;
  Record(TimePoint t, Level l, std::string_view msg,
         std::optional<std::source_location> src = std::nullopt)
      : time(t), level(l), message(msg), source(src) {}

  void Add(Attr a) { attrs.push_back(std::move(a)); }
};

TimePoint Now() noexcept;

// time as RFC 3339 in the process's local zone with up to nine fractional digits (trailing
// zeros dropped), "Z" when the zone's offset is zero at that time.
void AppendRfc3339(std::string& out, TimePoint time);

// The qualified name inside a compiler's function signature ("virtual int ns::C::f(int) const"
// gives "ns::C::f"); the signature itself when it has no parameter list to go by (lambdas).
std::string_view QualifiedFunctionName(std::string_view signature) noexcept;

// 32 and 16 lower-case hexadecimal digits.
std::string TraceIdHex(const TraceId& id);
std::string SpanIdHex(const SpanId& id);

}  // namespace platform::log
