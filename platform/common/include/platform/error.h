// Expected failures travel as values: Result<T> holds either the value or an Error whose
// message is the text that log lines print.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace platform {

enum class ErrorKind {
  Other,
  NotFound,  // a lookup that matched nothing
  Timeout,
  Closed,  // the connection or queue has been closed
  Io,      // the peer could not be reached or the transport failed
  Protocol,
  Config,
  Overloaded,  // no capacity within the time allowed; the caller may come back later
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::Other)
      : message(std::move(msg)), kind(k) {}

  const std::string& Text() const noexcept { return message; }
  bool Is(ErrorKind k) const noexcept { return kind == k; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

}  // namespace platform
