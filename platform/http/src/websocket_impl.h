// The connection behind a WebSocket, one class whose concerns live in files of their own:
// websocket.cpp its life (creation, closing, the public calls), websocket_read.cpp reading,
// websocket_write.cpp writing, websocket_upgrade.cpp the upgrade that creates it; frame.h holds
// the pure framing and websocket_failure.h the texts of its failures.
//
// Own framing on the raw socket rather than Beast's stream, because the session needs exact
// control of the answers the layer writes by itself (pong echo, close code echo, 1002 with a
// reason, 1009 before the payload, all with a 1 s deadline), a read deadline that pings do not
// move, gather writes of unfragmented frames, and little memory per idle connection: an idle
// connection holds no read buffer, no write buffer and no coroutine.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "connection_access.h"
#include "frame.h"
#include "platform/error.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"

namespace platform::http::detail {

using Clock = std::chrono::steady_clock;
using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Strand>;

// Reading: its buffer, the read deadline and its timer, background reading's callbacks.
struct ReadState {
  // The wait for readable bytes, which the deadline timer cancels.
  enum class Wait : std::uint8_t {
    None,
    Pending,
    DeadlineHit,  // the timer cancelled the wait, which has not completed yet
  };

  struct Reader {
    std::function<boost::asio::awaitable<void>(Message)> onMessage;
    std::function<void(const ReadError&)> onEnd;
  };

  // A message being assembled from its frames.
  struct PartialMessage {
    Message message;
    std::uint64_t announced = 0;  // payload bytes announced so far, counted against the limit
    bool fragmented = false;      // a first frame without FIN was read
  };

  ReadState(const Strand& executor, std::size_t requestedBufferSize);

  Timer timer;                              // runs only while a read waits
  boost::asio::cancellation_signal cancel;  // the deadline's way to end the wait
  std::function<void(std::string_view)> pongHandler;
  std::unique_ptr<char[]> buffer;  // held only while bytes are at hand
  std::unique_ptr<Reader> reader;  // background reading's callbacks, until it ends
  Clock::time_point deadline = Clock::time_point::max();
  std::size_t limit = WebSocket::DefaultReadLimit;
  std::uint32_t bufferSize;
  std::uint32_t pos = 0;  // the unread bytes are [pos, end) of buffer
  std::uint32_t end = 0;
  char peekByte = 0;  // where the wait's one-byte peek lands
  Wait wait = Wait::None;
  bool timerArmed = false;  // the timer's handler is pending
};

// Writing: the queue of writes waiting for the turn, and the lock that immediate writes from
// other threads share with the connection's executor.
struct WriteState {
  // A write waiting for the turn; it lives in the waiting coroutine's frame.
  struct Waiter {
    Waiter(const Strand& executor, Clock::time_point deadline) : timer(executor, deadline) {}
    Timer timer;  // cancelled when the turn is handed over, or fires at the write's deadline
    Waiter* next = nullptr;
    bool granted = false;
  };

  // A frame that an immediate write sent in part: its header, how many bytes of header and
  // payload went out, and the payload, shared with whoever else sends it.
  struct FrameRest {
    FrameHeader header;
    std::size_t sent = 0;
    std::shared_ptr<const std::string> payload;
  };

  std::mutex mutex;  // guards the connection's status
  Waiter* head = nullptr;
  Waiter* tail = nullptr;
};

// How reading and writing ended, each for good: every later read or write fails the same way.
// Two, because each direction ends on its own with its own text: a received close ends reading
// with its code and writing with "close sent". Allocated at the first failure.
struct Ended {
  std::optional<ReadError> read;
  std::optional<Error> write;
};

// Hands what escapes a detached task of the connection's to the server's reporter.
struct EscapeReporter {
  boost::intrusive_ptr<const Reporter> reporter;
  std::string_view where;  // a literal

  void operator()(const std::exception_ptr& error) const {
    Reporter::Report(reporter.get(), where, error);
  }
};

class WebSocketImpl : public std::enable_shared_from_this<WebSocketImpl> {
 public:
  // The connection's state machine: Idle and Writing alternate while writes take turns; Failed
  // ends writing, Closed ends everything and is final. Changed only under WriteState::mutex, so
  // that an immediate write from another thread finds it whole.
  enum class Status : std::uint8_t {
    Idle,     // open; no write holds the turn
    Writing,  // open; a write holds the turn and later ones queue behind it
    Failed,   // a write failed or a close frame went out (see Ended::write); reading goes on
    Closed,   // Close() was called
  };

  WebSocketImpl(Socket socket, std::size_t readBufferSize, std::shared_ptr<void> lease,
                boost::intrusive_ptr<const Reporter> reporter);

  static WebSocket Handle(std::shared_ptr<WebSocketImpl> impl) {
    return WebSocket(std::move(impl));
  }

  // websocket.cpp
  boost::asio::any_io_executor Executor() { return socket_.get_executor(); }
  void Close();

  // websocket_read.cpp
  void SetReadLimit(std::size_t bytes) { read_.limit = bytes; }
  void SetPongHandler(std::function<void(std::string_view)> handler) {
    read_.pongHandler = std::move(handler);
  }
  void SetReadDeadline(Clock::time_point deadline);
  void StartReading(std::function<boost::asio::awaitable<void>(Message)> onMessage,
                    std::function<void(const ReadError&)> onEnd);
  // The next complete message. With `untilIdle`, nothing (an empty optional) once the socket
  // has no more bytes between messages: background reading then goes back to its idle wait
  // instead of keeping a coroutine suspended, after a pong as after a message.
  boost::asio::awaitable<ReadResult<std::optional<Message>>> ReadMessage(bool untilIdle);

  // websocket_write.cpp
  // From any thread: the whole frame in one non-blocking gather write, when no write is in
  // progress or waiting and writing has not ended. A frame the socket takes only in part is
  // finished on the connection's executor from the shared payload itself, and later writes
  // wait for it.
  bool TryWriteNow(Opcode opcode, const std::shared_ptr<const std::string>& payload);
  boost::asio::awaitable<Result<>> WriteFrame(Opcode opcode, std::string_view payload,
                                              std::optional<Clock::time_point> deadline);

 private:
  enum class ReadStep { Data, WouldBlock, Failed };
  enum class FrameOutcome { MoreFrames, MessageDone, Failed };

  bool closed() const { return status_.load() == Status::Closed; }
  Ended& ended();

  // websocket_read.cpp
  const ReadError* readEnded() const;
  void failRead(ReadError error);
  void loseConnection(const boost::system::error_code& ec);
  std::size_t buffered() const { return read_.end - read_.pos; }
  std::uint8_t byteAt(std::size_t i) const {
    return static_cast<std::uint8_t>(read_.buffer[read_.pos + i]);
  }
  void releaseIdleBuffer();
  bool deadlinePassed() const;
  ReadStep tryReadSome();
  bool prepareWait();
  auto waitReadable();
  bool finishWait(const boost::system::error_code& ec);
  void waitIdle();
  static boost::asio::awaitable<void> deliverMessages(std::shared_ptr<WebSocketImpl> self);
  void endReading();
  boost::asio::awaitable<bool> fill(std::size_t n);
  boost::asio::awaitable<bool> readPayload(std::uint64_t length,
                                           const std::array<std::uint8_t, 4>& mask,
                                           std::string& out);
  boost::asio::awaitable<FrameOutcome> readFrame(ReadState::PartialMessage& partial);
  boost::asio::awaitable<void> protocolError(std::string description);
  boost::asio::awaitable<void> closeReceived(std::string payload);
  void armTimer();
  void onTimer();

  // websocket_write.cpp
  std::optional<Error> writeEnded() const;
  void failWrite(Error error);
  boost::asio::awaitable<bool> acquireWrite(std::optional<Clock::time_point> deadline);
  void unlinkWaiter(WriteState::Waiter* waiter);
  void releaseWrite();
  static boost::asio::awaitable<void> finishFrame(std::shared_ptr<WebSocketImpl> self,
                                                  WriteState::FrameRest rest);
  boost::asio::awaitable<boost::system::error_code> writeAll(
      std::array<boost::asio::const_buffer, 2> buffers, std::optional<Clock::time_point> deadline);

  Socket socket_;
  std::shared_ptr<void> lease_;  // the server counts the connection as open while it lives
  boost::intrusive_ptr<const Reporter> reporter_;
  std::unique_ptr<Ended> ended_;
  ReadState read_;  // the connection's executor only
  WriteState write_;
  std::atomic<Status> status_ = Status::Idle;
};

}  // namespace platform::http::detail
