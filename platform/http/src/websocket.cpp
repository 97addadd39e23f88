// Server side of RFC 6455 on the raw socket. Own framing rather than Beast's stream because the
// session needs exact control of the answers the layer writes by itself (pong echo, close code
// echo, 1002 with a reason, 1009 before the payload, all with a 1 s deadline), a read deadline
// that pings do not move, gather writes of unfragmented frames, and little memory per idle
// connection: an idle connection holds no read buffer and no write buffer.
#include "platform/http/websocket.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "connection_access.h"
#include "frame.h"
#include "handshake.h"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using detail::CloseFrame;
using detail::FrameHeader;
using detail::FrameStart;
using detail::kClose;
using detail::kContinuation;
using detail::kMaxControlPayload;
using detail::kPing;
using detail::kPong;
using detail::kText;
using detail::Socket;
using detail::Strand;

namespace {

using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand>;

// Awaiting a deferred operation keeps no coroutine frame of its own while it is pending, unlike
// use_awaitable, whose extra frame is kept for rare or short waits only.
constexpr auto kDeferred = asio::as_tuple(asio::deferred);
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kControlWriteTimeout = std::chrono::seconds(1);

asio::awaitable<Result<>> failNow(std::string text) {
  co_return Fail(std::move(text));
}

// Hands an operation's (error, size) to a handler that takes them as one tuple.
template <class Handler>
struct TupleHandler {
  Handler handler;
  void operator()(error_code ec, std::size_t n) {
    std::move(handler)(std::tuple<error_code, std::size_t>(ec, n));
  }
};

}  // namespace

namespace detail {

class WebSocketImpl : public std::enable_shared_from_this<WebSocketImpl> {
 public:
  WebSocketImpl(Socket socket, std::size_t readBufferSize, std::shared_ptr<void> lease)
      : socket_(std::move(socket)),
        lease_(std::move(lease)),
        readTimer_(socket_.get_executor()),
        readBufferSize_(
            static_cast<std::uint32_t>(std::clamp<std::size_t>(readBufferSize, 16, 1 << 20))) {
    error_code ec;
    // Reads and writes are first tried at once; only a would-block waits in the reactor.
    socket_.non_blocking(true, ec);
  }

  static WebSocket Handle(std::shared_ptr<WebSocketImpl> impl) {
    return WebSocket(std::move(impl));
  }

  asio::any_io_executor executor() { return socket_.get_executor(); }
  void setReadLimit(std::size_t bytes) { readLimit_ = bytes; }
  void setPongHandler(std::function<void(std::string_view)> handler) {
    pongHandler_ = std::move(handler);
  }

  void setReadDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    if (readWaiting_) armTimer();
  }

  void startReading(std::function<asio::awaitable<void>(Message)> onMessage,
                    std::function<void(const ReadError&)> onEnd) {
    reader_ = std::make_unique<Reader>(Reader{std::move(onMessage), std::move(onEnd)});
    waitIdle();
  }

  void close() {
    {
      // An immediate write from another thread never meets a closed (or reused) descriptor.
      std::lock_guard lock(writeMutex_);
      if (closed_) return;
      closed_ = true;
      error_code ec;
      socket_.close(ec);
      lease_.reset();
    }
    readTimer_.cancel();
  }

  // From any thread: the whole frame in one non-blocking gather write, when no write is
  // in progress or waiting and the connection has not failed. A frame the socket takes only in
  // part is finished on the connection's executor from the shared payload itself, and later
  // writes wait for it.
  bool tryWriteNow(std::uint8_t opcode, const std::shared_ptr<const std::string>& payload) {
    std::unique_lock lock(writeMutex_, std::try_to_lock);
    if (!lock.owns_lock() || writing_ || closed_ || writeError_) return false;
    FrameRest rest{detail::MakeFrameHeader(opcode, payload->size()), 0, nullptr};
    // The descriptor itself, not the socket object, whose other operations belong to the
    // connection's executor.
    std::array<iovec, 2> iov{iovec{rest.header.bytes.data(), rest.header.size},
                             iovec{const_cast<char*>(payload->data()), payload->size()}};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    const ssize_t sent = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent <= 0) return false;  // the connection's own writer meets any failure again
    rest.sent = static_cast<std::size_t>(sent);
    if (rest.sent == rest.header.size + payload->size()) return true;
    writing_ = true;
    rest.payload = payload;
    // Posted, never dispatched: from an io thread the idle strand would run the finishing
    // inside this call, and its end would wait for writeMutex_, which this call holds.
    asio::post(socket_.get_executor(), [self = shared_from_this(), rest = std::move(rest)]() mutable {
      asio::co_spawn(self->socket_.get_executor(), finishFrame(self, std::move(rest)),
                     asio::detached);
    });
    return true;
  }

  // Waits until bytes can be read: a one-byte peek, so that no buffer is held meanwhile. It is
  // awaited as a deferred operation, which needs no coroutine frame of its own, and carries the
  // slot through which the read deadline cancels it. Its completion runs on the socket's
  // executor, the strand that the awaiting coroutine runs on as well.
  auto waitReadable() {
    auto initiation = [this](auto handler) {
      socket_.async_receive(
          asio::buffer(&peekByte_, 1), Socket::message_peek,
          asio::bind_cancellation_slot(readCancel_.slot(),
                                       TupleHandler<decltype(handler)>{std::move(handler)}));
    };
    return asio::deferred_async_operation<void(std::tuple<error_code, std::size_t>),
                                          decltype(initiation)>(asio::deferred_init_tag{},
                                                                std::move(initiation));
  }

  // The next complete message. With `untilIdle`, nothing (an empty optional) once the socket
  // has no more bytes between messages: background reading then goes back to its idle wait
  // instead of keeping this coroutine suspended, after a pong as after a message.
  asio::awaitable<ReadResult<std::optional<Message>>> readMessage(bool untilIdle) {
    // Only what must survive an idle wait lives in this frame, and there is one way out for
    // failures; a frame's details are handled by readFrame, whose larger frame exists only
    // while a frame is being read.
    auto self = shared_from_this();
    PartialMessage partial;
    bool reading = !readError_;
    while (reading) {
      if (buffered() < 2) {
        ReadStep step = tryReadSome();
        if (step == ReadStep::Data) continue;
        if (untilIdle && step == ReadStep::WouldBlock && buffered() == 0 && partial.total == 0 &&
            !partial.fragmented) {
          co_return std::optional<Message>();
        }
        reading = step == ReadStep::WouldBlock && prepareWait();
        if (!reading) break;
        auto [ec, n] = co_await waitReadable();
        reading = finishWait(ec);
        continue;
      }
      FrameOutcome outcome = co_await readFrame(partial);
      if (outcome == FrameOutcome::MessageDone) {
        releaseIdleBuffer();
        co_return std::optional<Message>(std::move(partial.message));
      }
      reading = outcome == FrameOutcome::MoreFrames;
    }
    co_return std::unexpected(*readError_);
  }

  // A frame that an immediate write sent in part: its header, how many bytes of header and
  // payload went out, and the payload, shared with whoever else sends it.
  struct FrameRest {
    FrameHeader header;
    std::size_t sent = 0;
    std::shared_ptr<const std::string> payload;
  };

  // The rest of a frame that an immediate write started; holds the write turn until done.
  static asio::awaitable<void> finishFrame(std::shared_ptr<WebSocketImpl> self, FrameRest rest) {
    WriteLock lock(*self);
    const std::size_t headerSent = std::min(rest.sent, rest.header.size);
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(rest.header.bytes.data() + headerSent, rest.header.size - headerSent),
        asio::buffer(*rest.payload) + (rest.sent - headerSent)};
    const error_code ec = co_await self->writeAll(buffers, std::nullopt);
    if (ec) self->failWrite(ec);
  }

  // A failed write fails every later one the same way. Called while holding the write turn.
  void failWrite(const error_code& ec) {
    std::string text = closed_ ? "websocket: connection closed"
                               : (ec == asio::error::timed_out ? "websocket: write timed out"
                                                               : "websocket: " + ec.message());
    writeError_ = std::make_unique<Error>(
        std::move(text), ec == asio::error::timed_out ? ErrorKind::Timeout : ErrorKind::Io);
  }

  asio::awaitable<Result<>> writeFrame(std::uint8_t opcode, std::string_view payload,
                                       std::optional<Clock::time_point> deadline) {
    auto self = shared_from_this();
    if (writeError_) co_return std::unexpected(*writeError_);
    if (closed_) co_return Fail("websocket: connection closed", ErrorKind::Closed);
    if (!co_await acquireWrite(deadline)) {
      co_return Fail("websocket: write timed out", ErrorKind::Timeout);
    }
    WriteLock lock(*this);
    if (writeError_) co_return std::unexpected(*writeError_);
    if (closed_) co_return Fail("websocket: connection closed", ErrorKind::Closed);
    if (deadline && Clock::now() >= *deadline) {
      co_return Fail("websocket: write timed out", ErrorKind::Timeout);
    }
    FrameHeader header = detail::MakeFrameHeader(opcode, payload.size());
    std::array<asio::const_buffer, 2> buffers{asio::buffer(header.bytes.data(), header.size),
                                              asio::buffer(payload)};
    error_code ec = co_await writeAll(buffers, deadline);
    if (ec) {
      failWrite(ec);
      co_return std::unexpected(*writeError_);
    }
    if (opcode == kClose) {
      writeError_ = std::make_unique<Error>("websocket: close sent", ErrorKind::Closed);
    }
    co_return Result<>{};
  }

 private:
  enum class ReadStep { Data, WouldBlock, Failed };
  enum class FrameOutcome { MoreFrames, MessageDone, Failed };

  struct PartialMessage {
    Message message;
    std::uint64_t total = 0;  // payload bytes announced so far
    bool fragmented = false;  // a first frame without FIN was read
  };

  // One frame, whose first two bytes are buffered. Control frames are handled here.
  asio::awaitable<FrameOutcome> readFrame(PartialMessage& partial) {
    FrameStart start = detail::ReadFrameStart(byteAt(0), byteAt(1), partial.fragmented);
    if (!start.violations.empty()) {
      co_await protocolError(std::move(start.violations));
      co_return FrameOutcome::Failed;
    }
    const bool fin = start.fin;
    const std::uint8_t opcode = start.opcode;

    if (!co_await fill(start.headerSize)) co_return FrameOutcome::Failed;
    auto rest = detail::ReadFrameLength(
        start,
        std::span(reinterpret_cast<const std::uint8_t*>(rbuf_.get() + rpos_), start.headerSize));
    if (!rest) {
      std::string description = "invalid payload length";
      co_await protocolError(std::move(description));
      co_return FrameOutcome::Failed;
    }
    const std::uint64_t length = rest->length;
    const std::array<std::uint8_t, 4> mask = rest->mask;
    rpos_ += static_cast<std::uint32_t>(start.headerSize);

    if (opcode < kClose) {
      // The limit counts announced lengths, so an oversized message is refused before its
      // payload is read.
      partial.total += length;
      if (readLimit_ != 0 && partial.total > readLimit_) {
        const std::string payload = detail::ClosePayload(1009, {});
        const auto deadline = Clock::now() + kControlWriteTimeout;
        co_await writeFrame(kClose, payload, deadline);
        fail(ReadFailure::LimitExceeded, 0, "websocket: read limit exceeded");
        co_return FrameOutcome::Failed;
      }
      if (opcode != kContinuation) {
        partial.message.type = opcode == kText ? MessageType::Text : MessageType::Binary;
      }
      partial.fragmented = !fin;
      if (!co_await readPayload(length, mask, partial.message.data)) {
        co_return FrameOutcome::Failed;
      }
      co_return fin ? FrameOutcome::MessageDone : FrameOutcome::MoreFrames;
    }

    std::string payload;
    if (!co_await readPayload(length, mask, payload)) co_return FrameOutcome::Failed;
    if (opcode == kPing) {
      // A pong that cannot be written in time is dropped; reading goes on.
      const auto deadline = Clock::now() + kControlWriteTimeout;
      co_await writeFrame(kPong, payload, deadline);
      co_return FrameOutcome::MoreFrames;
    }
    if (opcode == kPong) {
      if (pongHandler_) pongHandler_(payload);
      co_return FrameOutcome::MoreFrames;
    }
    co_await closeReceived(std::move(payload));
    co_return FrameOutcome::Failed;
  }

  struct Reader {
    std::function<asio::awaitable<void>(Message)> onMessage;
    std::function<void(const ReadError&)> onEnd;
  };

  struct WriteWaiter {
    WriteWaiter(const Strand& ex, Clock::time_point deadline) : timer(ex, deadline) {}
    Timer timer;
    WriteWaiter* next = nullptr;
    bool granted = false;
  };

  // Leaves the queue if its coroutine is destroyed while still waiting.
  struct WaiterLink {
    WebSocketImpl& impl;
    WriteWaiter& waiter;
    ~WaiterLink() {
      if (!waiter.granted) impl.unlinkWaiter(&waiter);
    }
  };

  struct WriteLock {
    explicit WriteLock(WebSocketImpl& impl) : impl(impl) {}
    ~WriteLock() { impl.releaseWrite(); }
    WebSocketImpl& impl;
  };

  struct WriteDeadline {
    WriteDeadline(const Strand& ex, Clock::time_point deadline) : timer(ex, deadline) {}
    Timer timer;
    asio::cancellation_signal signal;
    bool expired = false;
    bool active = true;
  };

  std::size_t buffered() const { return rend_ - rpos_; }
  std::uint8_t byteAt(std::size_t i) const { return static_cast<std::uint8_t>(rbuf_[rpos_ + i]); }

  void releaseIdleBuffer() {
    if (rpos_ == rend_) {
      rbuf_.reset();
      rpos_ = rend_ = 0;
    }
  }

  ReadError fail(ReadFailure failure, int code, std::string text) {
    readError_ = std::make_unique<ReadError>(ReadError{failure, code, std::move(text)});
    return *readError_;
  }

  ReadError lost(const error_code& ec) {
    if (closed_) return fail(ReadFailure::LocallyClosed, 0, "websocket: connection closed locally");
    if (ec == asio::error::eof) {
      return fail(ReadFailure::ConnectionLost, 0, "websocket: unexpected EOF");
    }
    return fail(ReadFailure::ConnectionLost, 0, "websocket: " + ec.message());
  }

  bool deadlinePassed() const {
    return deadline_ != Clock::time_point::max() && Clock::now() >= deadline_;
  }

  // One non-blocking read into the buffer.
  ReadStep tryReadSome() {
    if (closed_) {
      fail(ReadFailure::LocallyClosed, 0, "websocket: connection closed locally");
      return ReadStep::Failed;
    }
    if (deadlinePassed()) {
      fail(ReadFailure::DeadlinePassed, 0, "websocket: read deadline passed");
      return ReadStep::Failed;
    }
    if (!rbuf_) return ReadStep::WouldBlock;
    if (rpos_ > 0) {
      std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    error_code ec;
    std::size_t n =
        socket_.read_some(asio::buffer(rbuf_.get() + rend_, readBufferSize_ - rend_), ec);
    if (!ec) {
      rend_ += static_cast<std::uint32_t>(n);
      return ReadStep::Data;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      releaseIdleBuffer();
      return ReadStep::WouldBlock;
    }
    lost(ec);
    return ReadStep::Failed;
  }

  bool prepareWait() {
    if (closed_) {
      fail(ReadFailure::LocallyClosed, 0, "websocket: connection closed locally");
      return false;
    }
    deadlineHit_ = false;
    readWaiting_ = true;
    armTimer();
    return true;
  }

  // Background reading: while the peer is silent only this wait is pending; its completion
  // starts a coroutine that reads and delivers messages until the socket has nothing more.
  void waitIdle() {
    if (readError_ || !prepareWait()) {
      endReading();
      return;
    }
    socket_.async_receive(
        asio::buffer(&peekByte_, 1), Socket::message_peek,
        asio::bind_cancellation_slot(
            readCancel_.slot(), [self = shared_from_this()](error_code ec, std::size_t) {
              if (!self->finishWait(ec)) {
                self->endReading();
                return;
              }
              auto executor = self->socket_.get_executor();
              asio::co_spawn(executor, deliverMessages(std::move(self)), asio::detached);
            }));
  }

  static asio::awaitable<void> deliverMessages(std::shared_ptr<WebSocketImpl> self) {
    for (;;) {
      auto message = co_await self->readMessage(true);
      if (!message) {
        self->endReading();
        co_return;
      }
      if (!*message) break;
      try {
        co_await self->reader_->onMessage(std::move(**message));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "websocket: message handler failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "websocket: message handler failed\n");
      }
      // Bytes at hand are read by this coroutine; otherwise it ends and the idle wait resumes.
      if (self->buffered() < 2 && self->tryReadSome() == ReadStep::WouldBlock) break;
    }
    self->waitIdle();
  }

  void endReading() {
    if (!reader_) return;
    // The callbacks may hold the session; dropping them after the last call breaks the cycle.
    auto reader = std::move(reader_);
    if (reader->onEnd && readError_) reader->onEnd(*readError_);
  }

  // After the wait for readable bytes.
  bool finishWait(const error_code& ec) {
    readWaiting_ = false;
    if (ec) {
      if (closed_) {
        fail(ReadFailure::LocallyClosed, 0, "websocket: connection closed locally");
      } else if (deadlineHit_) {
        fail(ReadFailure::DeadlinePassed, 0, "websocket: read deadline passed");
      } else {
        lost(ec);
      }
      return false;
    }
    if (!rbuf_) {
      rbuf_.reset(new char[readBufferSize_]);
      rpos_ = rend_ = 0;
    }
    return true;
  }

  asio::awaitable<bool> fill(std::size_t n) {
    while (buffered() < n) {
      ReadStep step = tryReadSome();
      if (step == ReadStep::Failed) co_return false;
      if (step == ReadStep::Data) continue;
      if (!prepareWait()) co_return false;
      auto [ec, got] = co_await waitReadable();
      if (!finishWait(ec)) co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> readPayload(std::uint64_t length, const std::array<std::uint8_t, 4>& mask,
                                    std::string& out) {
    std::size_t maskIndex = 0;
    while (length > 0) {
      if (buffered() == 0 && !co_await fill(1)) co_return false;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffered()));
      const char* src = rbuf_.get() + rpos_;
      std::size_t start = out.size();
      out.resize(start + take);
      detail::Unmask(out.data() + start, src, take, mask, maskIndex);
      maskIndex += take;
      rpos_ += static_cast<std::uint32_t>(take);
      length -= take;
    }
    co_return true;
  }

  // Answers a framing violation with 1002 and a short reason; reading then fails for good.
  asio::awaitable<void> protocolError(std::string description) {
    const std::string payload = detail::ClosePayload(1002, description);
    const auto deadline = Clock::now() + kControlWriteTimeout;
    co_await writeFrame(kClose, payload, deadline);
    fail(ReadFailure::ProtocolViolation, 0, "websocket: " + description);
  }

  asio::awaitable<void> closeReceived(std::string payload) {
    CloseFrame frame = detail::ReadCloseFrame(payload);
    if (!frame.violation.empty()) {
      co_await protocolError(std::move(frame.violation));
      co_return;
    }
    // The code is echoed without a reason; a close without a code is answered with none.
    std::string answer;
    if (frame.code != 1005) answer = detail::ClosePayload(frame.code, {});
    const auto deadline = Clock::now() + kControlWriteTimeout;
    co_await writeFrame(kClose, answer, deadline);
    fail(ReadFailure::CloseReceived, frame.code, detail::CloseText(frame.code, frame.reason));
  }

  // The deadline timer runs only while a read waits; moving the deadline later lets it fire at
  // the old time and wait again, moving it earlier restarts it.
  void armTimer() {
    if (deadline_ == Clock::time_point::max()) return;
    if (timerArmed_) {
      if (readTimer_.expiry() > deadline_) readTimer_.expires_at(deadline_);
      return;
    }
    timerArmed_ = true;
    readTimer_.expires_at(deadline_);
    readTimer_.async_wait([self = shared_from_this()](error_code) { self->onTimer(); });
  }

  void onTimer() {
    timerArmed_ = false;
    if (!readWaiting_ || closed_ || deadline_ == Clock::time_point::max()) return;
    if (Clock::now() >= deadline_) {
      deadlineHit_ = true;
      readCancel_.emit(asio::cancellation_type::terminal);
      return;
    }
    armTimer();
  }

  asio::awaitable<bool> acquireWrite(std::optional<Clock::time_point> deadline) {
    {
      std::lock_guard lock(writeMutex_);
      if (!writing_) {
        writing_ = true;
        co_return true;
      }
    }
    WriteWaiter waiter(socket_.get_executor(), deadline.value_or(Clock::time_point::max()));
    if (tail_ != nullptr) {
      tail_->next = &waiter;
    } else {
      head_ = &waiter;
    }
    tail_ = &waiter;
    WaiterLink link{*this, waiter};
    co_await waiter.timer.async_wait(kDeferred);
    co_return waiter.granted;
  }

  void unlinkWaiter(WriteWaiter* waiter) {
    WriteWaiter* prev = nullptr;
    for (WriteWaiter* w = head_; w != nullptr; prev = w, w = w->next) {
      if (w != waiter) continue;
      (prev != nullptr ? prev->next : head_) = w->next;
      if (tail_ == w) tail_ = prev;
      return;
    }
  }

  // Hands the write turn to the next waiter, if any.
  void releaseWrite() {
    if (WriteWaiter* w = head_) {
      head_ = w->next;
      if (head_ == nullptr) tail_ = nullptr;
      w->granted = true;
      w->timer.cancel();
    } else {
      std::lock_guard lock(writeMutex_);
      writing_ = false;
    }
  }

  // Writes both buffers, first with one immediate gather write: a frame that fits the socket's
  // send buffer leaves in a single syscall without suspending.
  asio::awaitable<error_code> writeAll(std::array<asio::const_buffer, 2> buffers,
                                       std::optional<Clock::time_point> deadline) {
    auto consume = [&buffers](std::size_t n) {
      for (auto& b : buffers) {
        std::size_t k = std::min(n, b.size());
        b += k;
        n -= k;
      }
    };
    auto remaining = [&buffers] { return buffers[0].size() + buffers[1].size(); };

    error_code ec;
    std::size_t n = socket_.write_some(buffers, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    if (!ec) consume(n);
    if (remaining() == 0) co_return error_code{};

    if (!deadline) {
      while (remaining() > 0) {
        auto [wec, wn] = co_await socket_.async_write_some(buffers, kDeferred);
        if (wec) co_return wec;
        consume(wn);
      }
      co_return error_code{};
    }

    // The timer's handler may run after the write (and this connection) is gone; `active`
    // keeps it from cancelling anything then.
    auto guard = std::make_shared<WriteDeadline>(socket_.get_executor(), *deadline);
    guard->timer.async_wait([guard](error_code tec) {
      if (!tec && guard->active) {
        guard->expired = true;
        guard->signal.emit(asio::cancellation_type::terminal);
      }
    });
    error_code result;
    while (remaining() > 0) {
      auto [wec, wn] = co_await socket_.async_write_some(
          buffers, asio::bind_cancellation_slot(guard->signal.slot(), kUseTuple));
      if (wec) {
        result = guard->expired ? error_code(asio::error::timed_out) : wec;
        break;
      }
      consume(wn);
    }
    guard->active = false;
    guard->timer.cancel();
    co_return result;
  }

  Socket socket_;
  std::shared_ptr<void> lease_;  // the server counts the connection as open while it lives
  Timer readTimer_;
  asio::cancellation_signal readCancel_;
  std::function<void(std::string_view)> pongHandler_;
  std::unique_ptr<char[]> rbuf_;
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<ReadError> readError_;
  std::unique_ptr<Error> writeError_;
  WriteWaiter* head_ = nullptr;
  WriteWaiter* tail_ = nullptr;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::size_t readLimit_ = WebSocket::kDefaultReadLimit;
  std::uint32_t readBufferSize_;
  std::uint32_t rpos_ = 0;
  std::uint32_t rend_ = 0;
  char peekByte_ = 0;
  bool readWaiting_ = false;
  bool timerArmed_ = false;
  bool deadlineHit_ = false;
  // Guards writing_, closed_ and the socket's closing against tryWriteTextNow, which runs on
  // other threads; the rest of this object is only touched on the connection's executor.
  std::mutex writeMutex_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace detail

WebSocket::WebSocket(std::shared_ptr<detail::WebSocketImpl> impl) : impl_(std::move(impl)) {}

WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

WebSocket::~WebSocket() {
  if (impl_) impl_->close();
}

asio::awaitable<ReadResult<Message>> WebSocket::ReadMessage() {
  auto message = co_await impl_->readMessage(false);
  if (!message) co_return std::unexpected(std::move(message.error()));
  co_return std::move(**message);
}

void WebSocket::StartReading(std::function<asio::awaitable<void>(Message)> onMessage,
                             std::function<void(const ReadError&)> onEnd) {
  impl_->startReading(std::move(onMessage), std::move(onEnd));
}

void WebSocket::SetReadLimit(std::size_t bytes) {
  impl_->setReadLimit(bytes);
}

void WebSocket::SetReadDeadline(Clock::time_point deadline) {
  impl_->setReadDeadline(deadline);
}

void WebSocket::SetPongHandler(std::function<void(std::string_view)> handler) {
  impl_->setPongHandler(std::move(handler));
}

asio::awaitable<Result<>> WebSocket::WriteText(std::string_view payload) {
  return impl_->writeFrame(kText, payload, std::nullopt);
}

bool WebSocket::TryWriteTextNow(const std::shared_ptr<const std::string>& payload) {
  return impl_ && payload && impl_->tryWriteNow(kText, payload);
}

bool WebSocket::TryWritePingNow() {
  static const auto empty = std::make_shared<const std::string>();
  return impl_ && impl_->tryWriteNow(kPing, empty);
}

asio::awaitable<Result<>> WebSocket::WritePing(std::string_view payload) {
  if (payload.size() > kMaxControlPayload) {
    return failNow("websocket: ping payload longer than 125 bytes");
  }
  return impl_->writeFrame(kPing, payload, std::nullopt);
}

void WebSocket::Close() {
  if (impl_) impl_->close();
}

asio::any_io_executor WebSocket::GetExecutor() {
  return impl_->executor();
}

asio::awaitable<Result<WebSocket>> Upgrade(Context& ctx, UpgradeOptions options) {
  const Request& req = ctx.Req();
  auto refuse = [&ctx](int status, std::string reason) -> Result<WebSocket> {
    ctx.SetHeader("Content-Type", "text/plain; charset=utf-8");
    ctx.SetHeader("Sec-Websocket-Version", "13");
    ctx.SetHeader("X-Content-Type-Options", "nosniff");
    ctx.Data(status, "text/plain; charset=utf-8", std::string(StatusText(status)) + "\n");
    return Fail("websocket: " + reason, ErrorKind::Protocol);
  };

  if (!detail::TokenListContains(req, "Connection", "upgrade")) {
    co_return refuse(400,
                     "the client is not using the websocket protocol: 'upgrade' token not found in "
                     "'Connection' header");
  }
  if (!detail::TokenListContains(req, "Upgrade", "websocket")) {
    co_return refuse(400,
                     "the client is not using the websocket protocol: 'websocket' token not found "
                     "in 'Upgrade' header");
  }
  if (req.Method() != "GET") co_return refuse(405, "request method is not GET");
  if (!detail::TokenListContains(req, "Sec-Websocket-Version", "13")) {
    co_return refuse(400, "unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (!detail::CheckSameOrigin(req)) {
    co_return refuse(403, "request origin not allowed by the same-origin rule");
  }
  std::string_view key = req.Header("Sec-Websocket-Key");
  if (!detail::IsValidChallengeKey(key)) {
    co_return refuse(400,
                     "'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte length");
  }

  detail::ConnectionAccess* connection = detail::ContextAccess::Connection(ctx);
  if (connection == nullptr) co_return refuse(500, "the connection cannot be taken over");
  auto taken = connection->TakeOver(ctx);
  if (!taken) co_return refuse(500, taken.error().message);

  Socket socket = std::move(taken->socket);
  if (taken->extraBytes > 0) {
    error_code ec;
    socket.close(ec);
    co_return Fail("websocket: client sent data before handshake is complete", ErrorKind::Protocol);
  }

  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      detail::WebSocketAcceptKey(key) + "\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer), kUseTuple);
  if (ec) {
    error_code ignored;
    socket.close(ignored);
    co_return Fail("websocket: " + ec.message(), ErrorKind::Io);
  }
  co_return detail::WebSocketImpl::Handle(
      std::make_shared<detail::WebSocketImpl>(std::move(socket), options.readBufferSize,
                                              std::move(taken->lease)));
}

}  // namespace platform::http
