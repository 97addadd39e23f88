// The process-wide structured logger and the process's standard line logger.
//
// Until a handler is installed with SetDefault, records of level INFO and above are written
// as plain text through the standard logger on standard error:
//   2024/05/01 12:00:00 INFO message key=value key2="with blank"
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/handler.h"
#include "platform/log/record.h"

namespace platform::log {

// The current process-wide handler; never null.
HandlerPtr Default();
// Replaces the process-wide handler atomically; null restores the plain text handler.
void SetDefault(HandlerPtr handler);

bool Enabled(Level level, const Context& ctx = {});

// Logs through the process-wide handler. The level is tested first, so a call below every
// threshold builds no record. `loc` defaults to the caller.
void Log(const Context& ctx, Level level, std::string_view msg,
         std::initializer_list<Attr> attrs = {},
         std::source_location loc = std::source_location::current());
// The same for attributes built at run time; `loc` may be empty (no caller location).
void LogAttrs(const Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs,
              std::optional<std::source_location> loc);

inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {},
                  std::source_location loc = std::source_location::current()) {
  Log(Context{}, Level::Debug, msg, attrs, loc);
}
inline void Debug(const Context& ctx, std::string_view msg, std::initializer_list<Attr> attrs = {},
                  std::source_location loc = std::source_location::current()) {
  Log(ctx, Level::Debug, msg, attrs, loc);
}

inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {},
                 std::source_location loc = std::source_location::current()) {
  Log(Context{}, Level::Info, msg, attrs, loc);
}
inline void Info(const Context& ctx, std::string_view msg, std::initializer_list<Attr> attrs = {},
                 std::source_location loc = std::source_location::current()) {
  Log(ctx, Level::Info, msg, attrs, loc);
}

inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {},
                 std::source_location loc = std::source_location::current()) {
  Log(Context{}, Level::Warn, msg, attrs, loc);
}
inline void Warn(const Context& ctx, std::string_view msg, std::initializer_list<Attr> attrs = {},
                 std::source_location loc = std::source_location::current()) {
  Log(ctx, Level::Warn, msg, attrs, loc);
}

inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {},
                  std::source_location loc = std::source_location::current()) {
  Log(Context{}, Level::Error, msg, attrs, loc);
}
inline void Error(const Context& ctx, std::string_view msg, std::initializer_list<Attr> attrs = {},
                  std::source_location loc = std::source_location::current()) {
  Log(ctx, Level::Error, msg, attrs, loc);
}

// A printf-style line logger: each Print is one line, with an optional prefix and date/time
// header, written to its output in one write under the logger's own lock.
class LineLogger {
 public:
  enum Flag : int {
    Date = 1,          // 2009/01/23
    Time = 2,          // 01:23:23
    Microseconds = 4,  // 01:23:23.123123 (with Time)
    UTC = 8,           // the date and time in UTC instead of the local zone
  };
  static constexpr int StdFlags = Date | Time;

  explicit LineLogger(WriterPtr out, std::string prefix = {}, int flags = StdFlags);

  // Writes text as one line; a line feed is added when text does not end with one.
  void Print(std::string_view text);

  void SetOutput(WriterPtr out);
  WriterPtr Output() const;
  void SetFlags(int flags);
  int Flags() const;
  void SetPrefix(std::string prefix);

 private:
  mutable std::mutex mu_;
  WriterPtr out_;
  std::string prefix_;
  int flags_;
  std::string buffer_;
};

// The process's standard logger: standard error, date and time, no prefix.
LineLogger& Standard();

// Sends the standard logger's lines into the process-wide structured logger: each line
// (with one trailing line feed removed) becomes a record of `level` without caller location,
// dropped without being built when the handler is not enabled at that level. Clears the
// standard logger's flags, so no date or time is added to the message.
void RouteStandardLogger(Level level = Level::Info);
// Puts the standard logger back on standard error with date and time.
void ResetStandardLogger();

}  // namespace platform::log
