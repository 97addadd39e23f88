// The logs API: log records with severity, body, attributes (nested maps included) and trace
// context; loggers and logger providers, a no-op implementation and the process-wide provider.
// Meant for bridges from a logging library, not for direct use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/otel/attributes.h"
#include "platform/otel/span_context.h"

namespace platform::otel {

struct LogAttribute;

// A value of a log body or attribute: empty, a scalar, bytes, a list or a map (attributes in
// order). Lists and maps are immutable once built, so copies share them.
class LogValue {
 public:
  struct Bytes {
    std::string data;
  };
  using List = std::vector<LogValue>;
  using Map = std::vector<LogAttribute>;
  using Variant = std::variant<std::monostate, std::string, bool, std::int64_t, double, Bytes,
                               std::shared_ptr<const List>, std::shared_ptr<const Map>>;

  LogValue() = default;  // empty
  LogValue(std::string v) : v_(std::move(v)) {}
  LogValue(std::string_view v) : v_(std::string(v)) {}
  LogValue(const char* v) : v_(std::string(v ? v : "")) {}
  LogValue(bool v) : v_(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) LogValue(T v) : v_(static_cast<std::int64_t>(v)) {}
  // Unsigned values above the int64 range saturate.
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) LogValue(T v)
      : v_(static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(INT64_MAX)
               ? std::int64_t{INT64_MAX}
               : static_cast<std::int64_t>(v)) {}
  template <std::floating_point T>
  LogValue(T v) : v_(static_cast<double>(v)) {}
  LogValue(Bytes v) : v_(std::move(v)) {}
  LogValue(const AttributeValue& v);

  static LogValue MakeList(List items);
  static LogValue MakeMap(Map members);

  const Variant& Get() const noexcept { return v_; }
  template <class T>
  const T* If() const noexcept {
    return std::get_if<T>(&v_);
  }
  bool Empty() const noexcept { return v_.index() == 0; }
  // Members of a list or map value; empty for every other kind.
  const List& Items() const noexcept;
  const Map& Members() const noexcept;

 private:
  Variant v_;
};

struct LogAttribute {
  std::string key;
  LogValue value;

  LogAttribute() = default;
  LogAttribute(std::string k, LogValue v) : key(std::move(k)), value(std::move(v)) {}
  LogAttribute(const char* k, LogValue v) : key(k), value(std::move(v)) {}
  LogAttribute(std::string_view k, LogValue v) : key(k), value(std::move(v)) {}
};

// Severity numbers of the log data model (DEBUG 5, INFO 9, WARN 13, ERROR 17, ...).
enum class Severity : std::uint8_t {
  Unspecified = 0,
  Trace = 1,
  Debug = 5,
  Info = 9,
  Warn = 13,
  Error = 17,
  Fatal = 21,
};

struct LogRecord {
  Timestamp timestamp{};            // when the event happened; zero when unknown
  Timestamp observedTimestamp{};    // when it was seen; set at Emit when zero
  std::uint8_t severityNumber = 0;  // 0 to 24, see Severity
  std::string severityText;
  LogValue body;
  std::vector<LogAttribute> attributes;
  TraceId traceId{};  // all zero: not in a trace
  SpanId spanId{};
  std::uint8_t traceFlags = 0;
};

class Logger {
 public:
  virtual ~Logger() = default;
  // Hands the record on; never blocks on export and never fails.
  virtual void Emit(LogRecord&& record) noexcept = 0;
  // Whether a record would be kept at all (false for the no-op provider and after shutdown).
  virtual bool Enabled() const noexcept = 0;
};

class LoggerProvider {
 public:
  virtual ~LoggerProvider() = default;
  virtual std::shared_ptr<Logger> GetLogger(std::string_view name, std::string_view version = {},
                                            std::string_view schemaUrl = {}) = 0;
};

std::shared_ptr<LoggerProvider> NoopLoggerProvider();

// The process-wide provider; the no-op provider until one is set. Setting null restores it.
void SetLoggerProvider(std::shared_ptr<LoggerProvider> provider);
std::shared_ptr<LoggerProvider> GetLoggerProvider();

}  // namespace platform::otel
