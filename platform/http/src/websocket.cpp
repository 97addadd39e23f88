// The WebSocket handle and the connection's life: its creation, its closing, and the public
// calls, which hand over to reading (websocket_read.cpp) and writing (websocket_write.cpp).
#include "platform/http/websocket.h"

#include "websocket_failure.h"
#include "websocket_impl.h"

namespace platform::http {

namespace asio = boost::asio;
using detail::Opcode;

namespace detail {

WebSocketImpl::WebSocketImpl(Socket socket, std::size_t readBufferSize, std::shared_ptr<void> lease,
                             boost::intrusive_ptr<const Reporter> reporter)
    : socket_(std::move(socket)),
      lease_(std::move(lease)),
      reporter_(std::move(reporter)),
      read_(socket_.get_executor(), readBufferSize) {
  boost::system::error_code ec;
  // Reads and writes are first tried at once; only a would-block waits in the reactor.
  socket_.non_blocking(true, ec);
}

// Must run on the connection's executor, since it touches the read timer, which the mutex does not
// cover. A repeated call returns at the closed check, so the lease and the socket are released
// once.
void WebSocketImpl::Close() {
  {
    // An immediate write from another thread never meets a closed (or reused) descriptor.
    std::lock_guard lock(write_.mutex);
    if (closed()) return;
    // Set before the socket closes: a read wait that the close aborts then finds closed() true in
    // finishWait and reports a local close instead of a lost connection.
    status_.store(Status::Closed);
    boost::system::error_code ec;
    socket_.close(ec);
    // Dropped here rather than in the destructor, because pending handlers and coroutines may keep
    // this object alive for a while after the close.
    lease_.reset();
  }
  // The cancelled handler still runs; onTimer clears timerArmed, sees the closed status and lets
  // go of its reference.
  read_.timer.cancel();
}

Ended& WebSocketImpl::ended() {
  if (!ended_) ended_ = std::make_unique<Ended>();
  return *ended_;
}

}  // namespace detail

namespace {

asio::awaitable<Result<>> failNow(Error error) {
  co_return std::unexpected(std::move(error));
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<detail::WebSocketImpl> impl) : impl_(std::move(impl)) {}

// The replaced connection is closed explicitly, as background reading may hold its own reference
// to it. Without the self check, a self-move would close the live connection.
WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->Close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

WebSocket::~WebSocket() {
  if (impl_) impl_->Close();
}

asio::awaitable<ReadResult<Message>> WebSocket::ReadMessage() {
  auto message = co_await impl_->ReadMessage(false);
  // With untilIdle false a success always holds a message, so the double dereference below is
  // valid.
  if (!message) co_return std::unexpected(std::move(message.error()));
  co_return std::move(**message);
}

void WebSocket::StartReading(std::function<asio::awaitable<void>(Message)> onMessage,
                             std::function<void(const ReadError&)> onEnd) {
  impl_->StartReading(std::move(onMessage), std::move(onEnd));
}

void WebSocket::SetReadLimit(std::size_t bytes) {
  impl_->SetReadLimit(bytes);
}

void WebSocket::SetReadDeadline(Clock::time_point deadline) {
  impl_->SetReadDeadline(deadline);
}

void WebSocket::SetPongHandler(std::function<void(std::string_view)> handler) {
  impl_->SetPongHandler(std::move(handler));
}

// The view owns nothing: the caller keeps the bytes alive until the awaited write has ended.
asio::awaitable<Result<>> WebSocket::WriteText(std::string_view payload) {
  return impl_->WriteFrame(Opcode::Text, payload, std::nullopt);
}

bool WebSocket::TryWriteTextNow(const std::shared_ptr<const std::string>& payload) {
  return impl_ && payload && impl_->TryWriteNow(Opcode::Text, payload);
}

bool WebSocket::TryWritePingNow() {
  static const auto empty = std::make_shared<const std::string>();
  return impl_ && impl_->TryWriteNow(Opcode::Ping, empty);
}

asio::awaitable<Result<>> WebSocket::WritePing(std::string_view payload) {
  // Refused before WriteFrame, so an overlong ping does not end writing for later calls.
  if (payload.size() > detail::MaxControlPayload) return failNow(detail::PingTooLongError());
  return impl_->WriteFrame(Opcode::Ping, payload, std::nullopt);
}

void WebSocket::Close() {
  if (impl_) impl_->Close();
}

asio::any_io_executor WebSocket::GetExecutor() {
  return impl_->Executor();
}

}  // namespace platform::http
