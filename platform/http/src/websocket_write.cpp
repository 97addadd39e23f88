// Writing: writes take turns, each frame goes out whole; immediate writes from any thread, the
// finishing of a frame one of them sent in part, and the write deadline.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/detached.h"
#include "platform/scope_exit.h"
#include "websocket_failure.h"
#include "websocket_impl.h"

namespace platform::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Awaiting a deferred operation keeps no coroutine frame of its own while it is pending, unlike
// use_awaitable, whose extra frame is kept for rare or short waits only.
constexpr auto Deferred = asio::as_tuple(asio::deferred);
constexpr auto UseTuple = asio::as_tuple(asio::use_awaitable);

// The deadline of a write, on the heap: its timer's handler may run after the write (and the
// connection) is gone, and `active` keeps it from cancelling anything then.
struct WriteDeadline {
  WriteDeadline(const Strand& executor, Clock::time_point deadline) : timer(executor, deadline) {}
  Timer timer;
  asio::cancellation_signal signal;
  bool expired = false;
  bool active = true;
};

}  // namespace

bool WebSocketImpl::TryWriteNow(Opcode opcode, const std::shared_ptr<const std::string>& payload) {
  std::unique_lock lock(write_.mutex, std::try_to_lock);
  if (!lock.owns_lock() || status_.load() != Status::Idle) return false;
  WriteState::FrameRest rest{MakeFrameHeader(opcode, payload->size()), 0, nullptr};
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
  status_.store(Status::Writing);
  rest.payload = payload;
  // Posted, never dispatched: from an io thread the idle strand would run the finishing
  // inside this call, and its end would wait for the mutex, which this call holds.
  asio::post(socket_.get_executor(), [self = shared_from_this(), rest = std::move(rest)]() mutable {
    const Strand executor = self->socket_.get_executor();
    EscapeReporter report{self->reporter_, "websocket: finishing a frame failed"};
    platform::SpawnDetached(executor, finishFrame(std::move(self), std::move(rest)),
                            std::move(report));
  });
  return true;
}

asio::awaitable<Result<>> WebSocketImpl::WriteFrame(Opcode opcode, std::string_view payload,
                                                    std::optional<Clock::time_point> deadline) {
  auto self = shared_from_this();
  if (auto ended = writeEnded()) co_return std::unexpected(std::move(*ended));
  if (!co_await acquireWrite(deadline)) co_return std::unexpected(WriteTimeoutError());
  platform::ScopeExit release([this] { releaseWrite(); });
  if (auto ended = writeEnded()) co_return std::unexpected(std::move(*ended));
  if (deadline && Clock::now() >= *deadline) co_return std::unexpected(WriteTimeoutError());
  const FrameHeader header = MakeFrameHeader(opcode, payload.size());
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header.bytes.data(), header.size),
                                                  asio::buffer(payload)};
  const error_code ec = co_await writeAll(buffers, deadline);
  if (ec) {
    failWrite(WriteError(ec, closed()));
    co_return std::unexpected(*ended_->write);
  }
  if (opcode == Opcode::Close) failWrite(CloseSentError());
  co_return Result<>{};
}

// What every write fails with once writing has ended; nothing while it goes on.
std::optional<Error> WebSocketImpl::writeEnded() const {
  if (ended_ && ended_->write) return *ended_->write;
  if (closed()) return ClosedError();
  return std::nullopt;
}

// Ends writing for good. Called while holding the write turn.
void WebSocketImpl::failWrite(Error error) {
  ended().write = std::move(error);
  std::lock_guard lock(write_.mutex);
  if (status_.load() != Status::Closed) status_.store(Status::Failed);
}

// False when the deadline passed first.
asio::awaitable<bool> WebSocketImpl::acquireWrite(std::optional<Clock::time_point> deadline) {
  {
    std::lock_guard lock(write_.mutex);
    const Status status = status_.load();
    if (status == Status::Idle) status_.store(Status::Writing);
    // Once writing has ended there is no turn to wait for: the caller fails without writing.
    if (status != Status::Writing) co_return true;
  }
  WriteState::Waiter waiter(socket_.get_executor(), deadline.value_or(Clock::time_point::max()));
  if (write_.tail != nullptr) {
    write_.tail->next = &waiter;
  } else {
    write_.head = &waiter;
  }
  write_.tail = &waiter;
  // Leaves the queue if this coroutine is destroyed while it still waits.
  platform::ScopeExit leave([this, &waiter] {
    if (!waiter.granted) unlinkWaiter(&waiter);
  });
  co_await waiter.timer.async_wait(Deferred);
  co_return waiter.granted;
}

void WebSocketImpl::unlinkWaiter(WriteState::Waiter* waiter) {
  WriteState::Waiter* prev = nullptr;
  for (WriteState::Waiter* w = write_.head; w != nullptr; prev = w, w = w->next) {
    if (w != waiter) continue;
    (prev != nullptr ? prev->next : write_.head) = w->next;
    if (write_.tail == w) write_.tail = prev;
    return;
  }
}

// Hands the write turn to the next waiter, if any.
void WebSocketImpl::releaseWrite() {
  if (WriteState::Waiter* w = write_.head) {
    write_.head = w->next;
    if (write_.head == nullptr) write_.tail = nullptr;
    w->granted = true;
    w->timer.cancel();
    return;
  }
  std::lock_guard lock(write_.mutex);
  if (status_.load() == Status::Writing) status_.store(Status::Idle);
}

// The rest of a frame that an immediate write started; holds the write turn until done.
asio::awaitable<void> WebSocketImpl::finishFrame(std::shared_ptr<WebSocketImpl> self,
                                                 WriteState::FrameRest rest) {
  platform::ScopeExit release([impl = self.get()] { impl->releaseWrite(); });
  const std::size_t headerSent = std::min(rest.sent, rest.header.size);
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(rest.header.bytes.data() + headerSent, rest.header.size - headerSent),
      asio::buffer(*rest.payload) + (rest.sent - headerSent)};
  const error_code ec = co_await self->writeAll(buffers, std::nullopt);
  if (ec) self->failWrite(WriteError(ec, self->closed()));
}

// Writes both buffers, first with one immediate gather write: a frame that fits the socket's
// send buffer leaves in a single syscall without suspending.
asio::awaitable<error_code> WebSocketImpl::writeAll(std::array<asio::const_buffer, 2> buffers,
                                                    std::optional<Clock::time_point> deadline) {
  auto consume = [&buffers](std::size_t n) {
    for (auto& b : buffers) {
      const std::size_t k = std::min(n, b.size());
      b += k;
      n -= k;
    }
  };
  auto remaining = [&buffers] { return buffers[0].size() + buffers[1].size(); };

  error_code ec;
  const std::size_t n = socket_.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  if (!ec) consume(n);
  if (remaining() == 0) co_return error_code{};

  if (!deadline) {
    while (remaining() > 0) {
      auto [wec, wn] = co_await socket_.async_write_some(buffers, Deferred);
      if (wec) co_return wec;
      consume(wn);
    }
    co_return error_code{};
  }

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
        buffers, asio::bind_cancellation_slot(guard->signal.slot(), UseTuple));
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

}  // namespace platform::http::detail
