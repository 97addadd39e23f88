/*
 * Turns each way a connection can fail into a value that pairs a category with a text. Read
 * failures pass through one helper into ReadError, write failures become Error, mostly with an
 * explicit ErrorKind. The functions keep no state; recording a failure is left to the caller, as
 * failRead does for reading.
 */
#include "websocket_failure.h"

#include <boost/asio/error.hpp>
#include <string>

#include "frame.h"

namespace platform::http::detail {

namespace {

// Each text that two failures share.
constexpr std::string_view ConnectionClosed = "websocket: connection closed";
constexpr std::string_view WriteTimedOut = "websocket: write timed out";

// closeCode stays 0 unless the peer sent a close frame; only CloseReceivedError passes one.
ReadError readError(ReadFailure failure, std::string text, int closeCode = 0) {
  return ReadError{failure, closeCode, std::move(text)};
}

}  // namespace

ReadError LocalCloseError() {
  return readError(ReadFailure::LocallyClosed, "websocket: connection closed locally");
}

ReadError DeadlineError() {
  return readError(ReadFailure::DeadlinePassed, "websocket: read deadline passed");
}

ReadError LimitError() {
  return readError(ReadFailure::LimitExceeded, "websocket: read limit exceeded");
}

// End of stream gets a fixed text, other codes the system's message; both count as ConnectionLost.
ReadError ConnectionLostError(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) {
    return readError(ReadFailure::ConnectionLost, "websocket: unexpected EOF");
  }
  return readError(ReadFailure::ConnectionLost, "websocket: " + ec.message());
}

ReadError ProtocolViolationError(std::string_view description) {
  return readError(ReadFailure::ProtocolViolation, "websocket: " + std::string(description));
}

ReadError CloseReceivedError(int code, std::string_view reason) {
  return readError(ReadFailure::CloseReceived, CloseText(code, reason), code);
}

Error ClosedError() {
  return Error(std::string(ConnectionClosed), ErrorKind::Closed);
}

Error WriteTimeoutError() {
  return Error(std::string(WriteTimedOut), ErrorKind::Timeout);
}

Error CloseSentError() {
  return Error("websocket: close sent", ErrorKind::Closed);
}

// A local close decides the text only, while the kind follows ec: a write aborted by Close() reads
// "websocket: connection closed" like ClosedError, but carries ErrorKind::Io instead of Closed.
Error WriteError(const boost::system::error_code& ec, bool closedLocally) {
  const bool timedOut = ec == boost::asio::error::timed_out;
  std::string text = closedLocally ? std::string(ConnectionClosed)
                     : timedOut    ? std::string(WriteTimedOut)
                                   : "websocket: " + ec.message();
  return Error(std::move(text), timedOut ? ErrorKind::Timeout : ErrorKind::Io);
}

Error PingTooLongError() {
  return Error("websocket: ping payload longer than 125 bytes");
}

}  // namespace platform::http::detail
