// Reading: a buffer held only while bytes are at hand, the read deadline and its timer, the
// background reading with its idle wait, message assembly, and the answers to pings and closes.
#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/deferred.hpp>
#include <cstring>
#include <span>
#include <tuple>

#include "platform/detached.h"
#include "websocket_failure.h"
#include "websocket_impl.h"

namespace platform::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The pong and close answers that reading writes by itself give up after this long.
constexpr auto ControlWriteTimeout = std::chrono::seconds(1);

// Hands an operation's (error, size) to a handler that takes them as one tuple.
template <class Handler>
struct TupleHandler {
  Handler handler;
  void operator()(error_code ec, std::size_t n) {
    std::move(handler)(std::tuple<error_code, std::size_t>(ec, n));
  }
};

}  // namespace

ReadState::ReadState(const Strand& executor, std::size_t requestedBufferSize)
    : timer(executor),
      bufferSize(
          static_cast<std::uint32_t>(std::clamp<std::size_t>(requestedBufferSize, 16, 1 << 20))) {}

void WebSocketImpl::SetReadDeadline(Clock::time_point deadline) {
  read_.deadline = deadline;
  if (read_.wait != ReadState::Wait::None) armTimer();
}

void WebSocketImpl::StartReading(std::function<asio::awaitable<void>(Message)> onMessage,
                                 std::function<void(const ReadError&)> onEnd) {
  read_.reader = std::make_unique<ReadState::Reader>(
      ReadState::Reader{std::move(onMessage), std::move(onEnd)});
  waitIdle();
}

const ReadError* WebSocketImpl::readEnded() const {
  return ended_ && ended_->read ? &*ended_->read : nullptr;
}

void WebSocketImpl::failRead(ReadError error) {
  ended().read = std::move(error);
}

void WebSocketImpl::loseConnection(const error_code& ec) {
  failRead(closed() ? LocalCloseError() : ConnectionLostError(ec));
}

void WebSocketImpl::releaseIdleBuffer() {
  if (read_.pos == read_.end) {
    read_.buffer.reset();
    read_.pos = read_.end = 0;
  }
}

bool WebSocketImpl::deadlinePassed() const {
  return read_.deadline != Clock::time_point::max() && Clock::now() >= read_.deadline;
}

// One non-blocking read into the buffer.
WebSocketImpl::ReadStep WebSocketImpl::tryReadSome() {
  if (closed()) {
    failRead(LocalCloseError());
    return ReadStep::Failed;
  }
  if (deadlinePassed()) {
    failRead(DeadlineError());
    return ReadStep::Failed;
  }
  if (!read_.buffer) return ReadStep::WouldBlock;
  if (read_.pos > 0) {
    std::memmove(read_.buffer.get(), read_.buffer.get() + read_.pos, read_.end - read_.pos);
    read_.end -= read_.pos;
    read_.pos = 0;
  }
  error_code ec;
  const std::size_t n = socket_.read_some(
      asio::buffer(read_.buffer.get() + read_.end, read_.bufferSize - read_.end), ec);
  if (!ec) {
    read_.end += static_cast<std::uint32_t>(n);
    return ReadStep::Data;
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    releaseIdleBuffer();
    return ReadStep::WouldBlock;
  }
  loseConnection(ec);
  return ReadStep::Failed;
}

bool WebSocketImpl::prepareWait() {
  if (closed()) {
    failRead(LocalCloseError());
    return false;
  }
  read_.wait = ReadState::Wait::Pending;
  armTimer();
  return true;
}

// Waits until bytes can be read: a one-byte peek, so that no buffer is held meanwhile. It is
// awaited as a deferred operation, which needs no coroutine frame of its own, and carries the
// slot through which the read deadline cancels it. Its completion runs on the socket's
// executor, the strand that the awaiting coroutine runs on as well.
auto WebSocketImpl::waitReadable() {
  auto initiation = [this](auto handler) {
    socket_.async_receive(
        asio::buffer(&read_.peekByte, 1), Socket::message_peek,
        asio::bind_cancellation_slot(read_.cancel.slot(),
                                     TupleHandler<decltype(handler)>{std::move(handler)}));
  };
  return asio::deferred_async_operation<void(std::tuple<error_code, std::size_t>),
                                        decltype(initiation)>(asio::deferred_init_tag{},
                                                              std::move(initiation));
}

// After the wait for readable bytes.
bool WebSocketImpl::finishWait(const error_code& ec) {
  const bool deadlineHit = read_.wait == ReadState::Wait::DeadlineHit;
  read_.wait = ReadState::Wait::None;
  if (ec) {
    if (closed()) {
      failRead(LocalCloseError());
    } else if (deadlineHit) {
      failRead(DeadlineError());
    } else {
      loseConnection(ec);
    }
    return false;
  }
  if (!read_.buffer) {
    read_.buffer.reset(new char[read_.bufferSize]);
    read_.pos = read_.end = 0;
  }
  return true;
}

asio::awaitable<ReadResult<std::optional<Message>>> WebSocketImpl::ReadMessage(bool untilIdle) {
  // Only what must survive an idle wait lives in this frame, and there is one way out for
  // failures; a frame's details are handled by readFrame, whose larger frame exists only
  // while a frame is being read.
  auto self = shared_from_this();
  ReadState::PartialMessage partial;
  bool reading = readEnded() == nullptr;
  while (reading) {
    if (buffered() < 2) {
      ReadStep step = tryReadSome();
      if (step == ReadStep::Data) continue;
      if (untilIdle && step == ReadStep::WouldBlock && buffered() == 0 && partial.announced == 0 &&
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
  co_return std::unexpected(*readEnded());
}

// Background reading: while the peer is silent only this wait is pending; its completion
// starts a task that reads and delivers messages until the socket has nothing more.
void WebSocketImpl::waitIdle() {
  if (readEnded() != nullptr || !prepareWait()) {
    endReading();
    return;
  }
  socket_.async_receive(
      asio::buffer(&read_.peekByte, 1), Socket::message_peek,
      asio::bind_cancellation_slot(
          read_.cancel.slot(), [self = shared_from_this()](error_code ec, std::size_t) mutable {
            if (!self->finishWait(ec)) {
              self->endReading();
              return;
            }
            const Strand executor = self->socket_.get_executor();
            EscapeReporter report{self->reporter_, "websocket: background reading failed"};
            platform::SpawnDetached(executor, deliverMessages(std::move(self)), std::move(report));
          }));
}

asio::awaitable<void> WebSocketImpl::deliverMessages(std::shared_ptr<WebSocketImpl> self) {
  for (;;) {
    auto message = co_await self->ReadMessage(true);
    if (!message) {
      self->endReading();
      co_return;
    }
    if (!*message) break;
    // A failing handler loses its message only.
    try {
      co_await self->read_.reader->onMessage(std::move(**message));
    } catch (...) {
      Reporter::Report(self->reporter_.get(), "websocket: message handler failed",
                       std::current_exception());
    }
    // Bytes at hand are read by this task; otherwise it ends and the idle wait resumes.
    if (self->buffered() < 2 && self->tryReadSome() == ReadStep::WouldBlock) break;
  }
  self->waitIdle();
}

void WebSocketImpl::endReading() {
  if (!read_.reader) return;
  // The callbacks may hold the session; dropping them after the last call breaks the cycle.
  const auto reader = std::move(read_.reader);
  const ReadError* error = readEnded();
  if (reader->onEnd && error != nullptr) reader->onEnd(*error);
}

asio::awaitable<bool> WebSocketImpl::fill(std::size_t n) {
  while (buffered() < n) {
    const ReadStep step = tryReadSome();
    if (step == ReadStep::Failed) co_return false;
    if (step == ReadStep::Data) continue;
    if (!prepareWait()) co_return false;
    auto [ec, got] = co_await waitReadable();
    if (!finishWait(ec)) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> WebSocketImpl::readPayload(std::uint64_t length,
                                                 const std::array<std::uint8_t, 4>& mask,
                                                 std::string& out) {
  std::size_t maskIndex = 0;
  while (length > 0) {
    if (buffered() == 0 && !co_await fill(1)) co_return false;
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffered()));
    const std::size_t start = out.size();
    out.resize(start + take);
    Unmask(out.data() + start, read_.buffer.get() + read_.pos, take, mask, maskIndex);
    maskIndex += take;
    read_.pos += static_cast<std::uint32_t>(take);
    length -= take;
  }
  co_return true;
}

// One frame, whose first two bytes are buffered. Control frames are handled here.
asio::awaitable<WebSocketImpl::FrameOutcome> WebSocketImpl::readFrame(
    ReadState::PartialMessage& partial) {
  FrameStart start = ReadFrameStart(byteAt(0), byteAt(1), partial.fragmented);
  if (!start.violations.empty()) {
    co_await protocolError(std::move(start.violations));
    co_return FrameOutcome::Failed;
  }
  const bool fin = start.fin;
  const Opcode opcode = start.opcode;

  if (!co_await fill(start.headerSize)) co_return FrameOutcome::Failed;
  auto rest = ReadFrameLength(
      start, std::span(reinterpret_cast<const std::uint8_t*>(read_.buffer.get() + read_.pos),
                       start.headerSize));
  if (!rest) {
    std::string description = "invalid payload length";
    co_await protocolError(std::move(description));
    co_return FrameOutcome::Failed;
  }
  const std::uint64_t length = rest->length;
  const std::array<std::uint8_t, 4> mask = rest->mask;
  read_.pos += static_cast<std::uint32_t>(start.headerSize);

  if (!IsControl(opcode)) {
    // The limit counts announced lengths, so an oversized message is refused before its
    // payload is read.
    partial.announced += length;
    if (read_.limit != 0 && partial.announced > read_.limit) {
      const std::string payload = ClosePayload(CloseMessageTooBig, {});
      const auto deadline = Clock::now() + ControlWriteTimeout;
      co_await WriteFrame(Opcode::Close, payload, deadline);
      failRead(LimitError());
      co_return FrameOutcome::Failed;
    }
    if (opcode != Opcode::Continuation) {
      partial.message.type = opcode == Opcode::Text ? MessageType::Text : MessageType::Binary;
    }
    partial.fragmented = !fin;
    if (!co_await readPayload(length, mask, partial.message.data)) {
      co_return FrameOutcome::Failed;
    }
    co_return fin ? FrameOutcome::MessageDone : FrameOutcome::MoreFrames;
  }

  std::string payload;
  if (!co_await readPayload(length, mask, payload)) co_return FrameOutcome::Failed;
  if (opcode == Opcode::Ping) {
    // A pong that cannot be written in time is dropped; reading goes on.
    const auto deadline = Clock::now() + ControlWriteTimeout;
    co_await WriteFrame(Opcode::Pong, payload, deadline);
    co_return FrameOutcome::MoreFrames;
  }
  if (opcode == Opcode::Pong) {
    if (read_.pongHandler) read_.pongHandler(payload);
    co_return FrameOutcome::MoreFrames;
  }
  co_await closeReceived(std::move(payload));
  co_return FrameOutcome::Failed;
}

// Answers a framing violation with 1002 and a short reason; reading then fails for good.
asio::awaitable<void> WebSocketImpl::protocolError(std::string description) {
  const std::string payload = ClosePayload(CloseProtocolError, description);
  const auto deadline = Clock::now() + ControlWriteTimeout;
  co_await WriteFrame(Opcode::Close, payload, deadline);
  failRead(ProtocolViolationError(description));
}

asio::awaitable<void> WebSocketImpl::closeReceived(std::string payload) {
  CloseFrame frame = ReadCloseFrame(payload);
  if (!frame.violation.empty()) {
    co_await protocolError(std::move(frame.violation));
    co_return;
  }
  const std::string answer = CloseAnswer(frame);
  const auto deadline = Clock::now() + ControlWriteTimeout;
  co_await WriteFrame(Opcode::Close, answer, deadline);
  failRead(CloseReceivedError(frame.code, frame.reason));
}

// The deadline timer runs only while a read waits; moving the deadline later lets it fire at
// the old time and wait again, moving it earlier restarts it.
void WebSocketImpl::armTimer() {
  if (read_.deadline == Clock::time_point::max()) return;
  if (read_.timerArmed) {
    if (read_.timer.expiry() > read_.deadline) read_.timer.expires_at(read_.deadline);
    return;
  }
  read_.timerArmed = true;
  read_.timer.expires_at(read_.deadline);
  read_.timer.async_wait([self = shared_from_this()](error_code) { self->onTimer(); });
}

void WebSocketImpl::onTimer() {
  read_.timerArmed = false;
  if (read_.wait == ReadState::Wait::None || closed() ||
      read_.deadline == Clock::time_point::max()) {
    return;
  }
  if (Clock::now() >= read_.deadline) {
    read_.wait = ReadState::Wait::DeadlineHit;
    read_.cancel.emit(asio::cancellation_type::terminal);
    return;
  }
  armTimer();
}

}  // namespace platform::http::detail
