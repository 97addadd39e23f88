// Server side of WebSocket (protocol version 13): the upgrade of a request whose connection
// the router hands over, and the connection used afterwards. No subprotocol, no extension.
//
// A connection allows one read and one write in flight at once; the pong and close answers
// that a read writes by itself never interleave with a data write. All calls but
// TryWriteTextNow must be made on the connection's executor (GetExecutor()), which is the
// strand of the HTTP connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::http {

class Context;

enum class MessageType { Text, Binary };

struct Message {
  MessageType type = MessageType::Text;
  std::string data;
};

// Why reading failed. Every read failure is final: later reads fail the same way.
enum class ReadFailure {
  CloseReceived,      // the peer sent a close frame (see ReadError::closeCode)
  LocallyClosed,      // Close() was called
  DeadlinePassed,     // the read deadline passed
  LimitExceeded,      // a message was larger than the read limit (answered with 1009)
  ProtocolViolation,  // the peer broke the framing rules (answered with 1002)
  ConnectionLost,     // end of stream or a transport error
};

struct ReadError {
  ReadFailure failure = ReadFailure::ConnectionLost;
  // For CloseReceived: the code the peer sent, 1005 when its close frame carried none.
  int closeCode = 0;
  std::string message;

  const std::string& Text() const noexcept { return message; }
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

namespace detail {
class WebSocketImpl;
}

class WebSocket {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t DefaultReadLimit = 1024 * 1024;

  WebSocket(WebSocket&&) noexcept = default;
  // Closes the connection this object held before.
  WebSocket& operator=(WebSocket&& other) noexcept;
  // Closes the TCP connection if still open.
  ~WebSocket();

  // The next complete text or binary message; fragmented messages are reassembled. Pings are
  // answered and pongs passed to the pong handler on the way; a close frame is answered and
  // ends reading.
  boost::asio::awaitable<ReadResult<Message>> ReadMessage();

  // Reads messages in the background until reading fails: `onMessage` is awaited for each
  // complete message, one at a time and in arrival order, then `onEnd` is called once with the
  // failure. An alternative to a task looping on ReadMessage that costs less while the peer is
  // silent: no coroutine is kept then, only the wait on the socket. An exception escaping
  // `onMessage` goes to the server's ServerOptions::onUnexpected (standard error by default)
  // and reading goes on. Do not mix with ReadMessage.
  void StartReading(std::function<boost::asio::awaitable<void>(Message)> onMessage,
                    std::function<void(const ReadError&)> onEnd);

  // Largest message accepted, counted as the payload lengths announced by frame headers;
  // 0 means no limit.
  void SetReadLimit(std::size_t bytes);
  // Reads fail with DeadlinePassed once `deadline` has passed, including a read already
  // waiting. Clock::time_point::max() removes the deadline.
  void SetReadDeadline(Clock::time_point deadline);
  // Called with the payload of each pong frame, from within the reading.
  void SetPongHandler(std::function<void(std::string_view payload)> handler);

  // One unfragmented text frame, header and payload in one gather write; no write deadline.
  // After a failed write, every later write fails.
  boost::asio::awaitable<Result<>> WriteText(std::string_view payload);
  // From any thread: writes one text frame at once and returns true when no other write is in
  // progress or waiting, the connection is open and has not failed, and the socket takes the
  // frame without waiting. A frame taken in part is finished in the background, ahead of any
  // later write, from `payload` itself: the connection keeps a reference, never a copy, so one
  // payload sent to many slow connections is held once. Otherwise writes nothing and returns
  // false.
  bool TryWriteTextNow(const std::shared_ptr<const std::string>& payload);
  // The same for a ping frame with an empty payload.
  bool TryWritePingNow();
  // A ping frame (payload at most 125 bytes); no write deadline.
  boost::asio::awaitable<Result<>> WritePing(std::string_view payload = {});

  // Closes the TCP connection at once, without a close frame. Pending and later reads fail
  // with LocallyClosed.
  void Close();

  boost::asio::any_io_executor GetExecutor();

 private:
  friend class detail::WebSocketImpl;
  explicit WebSocket(std::shared_ptr<detail::WebSocketImpl> impl);

  std::shared_ptr<detail::WebSocketImpl> impl_;
};

struct UpgradeOptions {
  std::size_t readBufferSize = 1024;
};

// Upgrades the request of `ctx`. The checks run in this order and the first failure is
// answered through `ctx` with its status, Sec-Websocket-Version: 13, a plain-text body of the
// reason phrase and a newline: the Connection header lacks the token "upgrade" (400), the
// Upgrade header lacks "websocket" (400), the method is not GET (405), the
// Sec-WebSocket-Version header lacks "13" (400), an Origin header whose host differs from the
// Host header (403), a Sec-WebSocket-Key that is not Base64 of 16 bytes (400), a connection
// that cannot be taken over (500). A client that sent bytes after its request is disconnected
// without an answer. On success the answer is the bare 101 and the router writes nothing more.
boost::asio::awaitable<Result<WebSocket>> Upgrade(Context& ctx, UpgradeOptions options = {});

}  // namespace platform::http
