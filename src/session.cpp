/*
 * Runs a display's session over one WebSocket. Messages and pings go out at once when the
 * connection is idle; otherwise they wait for a writer turn, a coroutine on the connection's
 * executor that finishes when nothing is left to send. The queue and flags behind one mutex decide
 * who starts that turn, so two never overlap. Inbound text messages pass a rate limit on their way
 * to the download progress publisher. A closed read side, a disconnect, a drained queue or a
 * failed message write all lead to endWriter, which calls the handler given to Start unless
 * MarkEnded dropped it first.
 */
#include "session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

#include "observability/logging/logger.h"
#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "redis/redis_const.h"
#include "task.h"

namespace slideshow {

// ---------------------------------------------------------------------------------------------
// Inbound rate

bool InboundRate::Admit(Clock::time_point now) {
  // A `now` that is not later adds nothing and leaves refilled_ alone, so tokens are never taken
  // away by a negative time span.
  if (now > refilled_) {
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    // Half a second brings back 10 tokens: 3 left become 13, while 35 left stop at 40.
    tokens_ = std::min(Burst, tokens_ + seconds * PerSecond);
    refilled_ = now;
  }
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return true;
  }
  ++dropped_;
  return false;
}

std::uint64_t InboundRate::TakeReport(Clock::time_point now, bool final) {
  if (dropped_ == 0) return 0;
  // A default reported_ means no report yet, so the first drop is reported at once and later ones
  // collect until a minute has passed.
  if (!final && reported_ != Clock::time_point{} && now - reported_ < ReportEvery) return 0;
  reported_ = now;
  return std::exchange(dropped_, 0);
}

// ---------------------------------------------------------------------------------------------
// Message ring

bool MessageRing::Push(const EncodedMessage& msg) {
  if (size_ == Capacity) return false;
  if (!slots_) slots_ = std::make_unique<EncodedMessage[]>(Capacity);
  // With head_ 18 and size_ 3 the message goes to slot (18 + 3) % 20 = 1, past the wrap.
  slots_[(head_ + size_) % Capacity] = msg;
  ++size_;
  return true;
}

EncodedMessage MessageRing::Pop() {
  if (size_ == 0) return nullptr;
  EncodedMessage msg = std::move(slots_[head_]);
  head_ = static_cast<std::uint8_t>((head_ + 1) % Capacity);
  // Taking the last message also frees the slots, so the next Push allocates again and starts at
  // slot 0.
  if (--size_ == 0) Clear();
  return msg;
}

void MessageRing::Clear() noexcept {
  slots_.reset();
  head_ = 0;
  size_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Session

SlideshowConnection::SlideshowConnection(asio::any_io_executor executor,
                                         std::shared_ptr<const database::SlideshowClient> client,
                                         std::unique_ptr<SessionSocket> conn,
                                         std::shared_ptr<const SessionOptions> options)
    : clientID_(client ? client->ID : 0),
      foodbankID_(client ? client->FoodbankID : 0),
      client_(client ? std::move(client) : std::make_shared<database::SlideshowClient>()),
      options_(options ? std::move(options) : std::make_shared<const SessionOptions>()),
      executor_(std::move(executor)),
      conn_(std::move(conn)) {}

// The writer can end before Start, for example through an early disconnect. The handler then stays
// in the local variable and is called here with the stored failure; otherwise endWriter finds it
// in ended_. Both decide under mutex_, so it is not called twice.
void SlideshowConnection::Start(EndHandler ended) {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    if (!writerEnded_) {
      ended_ = std::move(ended);
      // A moved-from std::function may still hold something, so it is emptied explicitly for the
      // test below.
      ended = nullptr;
    }
  }
  if (ended) {
    ended(endFailure_);
    return;
  }
  startReader();
}

// The direct write is tried only when it can overtake nothing. The ending states are tested as
// well because Running and the two signals change before endWriter closes the queue; a message
// offered in that gap is queued and then discarded with the rest.
SlideshowConnection::OfferResult SlideshowConnection::Offer(const EncodedMessage& msg,
                                                            std::size_t limit) {
  {
    std::lock_guard lock(mutex_);
    if (queueClosed_) return OfferResult::Closed;
    // Under the lock, so that nothing the writer takes later can overtake this frame.
    if (queue_.Size() == 0 && !writing_ && IsRunning() && !ReadClosed.IsRaised() &&
        !DisconnectEvent.IsRaised() && conn_->TryWriteTextNow(msg)) {
      return OfferResult::Written;
    }
    // A limit of 5 refuses a sixth waiting message although the ring has room for 20; a limit of
    // 50 is still held to 20.
    if (queue_.Size() >= std::min(limit, QueueCapacity) || !queue_.Push(msg)) {
      return OfferResult::Full;
    }
    // A refused claim means a turn is already scheduled or running and will find the message. An
    // ended writer cannot be the reason, because endWriter closes the queue under the same lock.
    if (!claimWriterLocked()) return OfferResult::Queued;
  }
  startWriter();
  return OfferResult::Queued;
}

void SlideshowConnection::PingDue() {
  {
    std::lock_guard lock(mutex_);
    if (writerEnded_ || !IsRunning()) return;
    if (!writerActive_ && queue_.Size() == 0 && conn_->TryPingNow()) return;
    // A flag and not a count: several pings falling due during one long write go out as one.
    pingDue_ = true;
    if (!claimWriterLocked()) return;
  }
  startWriter();
}

// The signal is raised before the claim, so a turn in progress sees it at its next step, and an
// idle session gets a turn started just to end it.
void SlideshowConnection::ReadSideClosed() {
  if (!ReadClosed.Raise()) return;
  {
    std::lock_guard lock(mutex_);
    if (!claimWriterLocked()) return;
  }
  startWriter();
}

// Dropping the handler under the lock keeps endWriter from calling it, unless endWriter has
// already taken it. An idle writer still gets a turn, which stops at once and clears the queue.
void SlideshowConnection::MarkEnded() {
  Running.store(false, std::memory_order_release);
  {
    std::lock_guard lock(mutex_);
    ended_ = nullptr;
    if (!claimWriterLocked()) return;
  }
  startWriter();
}

std::size_t SlideshowConnection::Unsent() const {
  std::lock_guard lock(mutex_);
  return queue_.Size();
}

bool SlideshowConnection::QueueClosed() const {
  std::lock_guard lock(mutex_);
  return queueClosed_;
}

// Whoever gets true must call startWriter after releasing the lock. Otherwise writerActive_ stays
// set and no later work can start a turn.
bool SlideshowConnection::claimWriterLocked() {
  if (writerActive_ || writerEnded_) return false;
  writerActive_ = true;
  return true;
}

void SlideshowConnection::startWriter() {
  SpawnTask(executor_, runWriter(shared_from_this()), "session writer");
}

// Static, with the session passed by value: the coroutine frame owns a reference, so the session
// outlives the turn even when its other owners let go.
asio::awaitable<void> SlideshowConnection::runWriter(std::shared_ptr<SlideshowConnection> self) {
  try {
    co_await self->writerTurn();
  } catch (...) {
    self->endWriter(std::current_exception());
  }
}

// The order of the tests is the priority: endings first, then a ping, then messages. The closed
// queue is tested last so that it still drains: with a ping due and two messages in a closed
// queue, successive calls return Ping, Message, Message, Drained.
SlideshowConnection::WriterStep SlideshowConnection::nextStep() {
  std::lock_guard lock(mutex_);
  if (!IsRunning()) return {Step::Stopped, nullptr};
  if (ReadClosed.IsRaised()) return {Step::ReadClosed, nullptr};
  if (DisconnectEvent.IsRaised()) return {Step::Disconnect, nullptr};
  if (pingDue_) {
    pingDue_ = false;
    writing_ = true;
    return {Step::Ping, nullptr};
  }
  if (auto msg = queue_.Pop()) {
    // Set in the same locked step as the Pop, because an empty queue alone does not show that the
    // last message has gone out.
    writing_ = true;
    return {Step::Message, std::move(msg)};
  }
  if (queueClosed_) return {Step::Drained, nullptr};
  // Under the same lock as the check: whoever adds work after this starts a new turn.
  writerActive_ = false;
  return {Step::Idle, nullptr};
}

void SlideshowConnection::writeDone() {
  std::lock_guard lock(mutex_);
  writing_ = false;
  // Notifying under the lock keeps the waiter alive during the call, since waitFlushed needs the
  // same lock to unregister it.
  if (queue_.Size() == 0 && flushWaiter_ != nullptr) flushWaiter_->Notify();
}

// One turn of the writer: writes what there is, and ends the session when its time has come.
asio::awaitable<void> SlideshowConnection::writerTurn() {
  const std::int64_t id = clientID_;
  for (;;) {
    WriterStep next = nextStep();
    switch (next.step) {
      case Step::Idle:
        co_return;
      case Step::Stopped:
      case Step::Drained:
        endWriter(nullptr);
        co_return;
      case Step::ReadClosed:
        logging::InfoLog("Read side closed for client {}. Closing connection\n", id);
        endWriter(nullptr);
        co_return;
      case Step::Disconnect:
        logging::InfoLog(
            "Disconnect event received! Closing connection to {}. Unsent Messages {}\n", id,
            Unsent());
        endWriter(nullptr);
        co_return;
      case Step::Message: {
        auto writing = conn_->WriteText(std::move(next.message));
        const auto sent = co_await std::move(writing);
        // Called before the result is examined, so that a failed write clears writing_ too.
        writeDone();
        if (sent) break;
        // A disconnect closes the connection of a writer stuck in a write: that is its end.
        if (DisconnectEvent.IsRaised()) {
          logging::InfoLog(
              "Disconnect event received! Closing connection to {}. Unsent Messages {}\n", id,
              Unsent());
        } else {
          logging::ErrorLog("Websocket write error for client {}. Error {}\n", id,
                            sent.error().Text());
        }
        endWriter(nullptr);
        co_return;
      }
      case Step::Ping: {
        auto pinging = conn_->Ping();
        const auto pinged = co_await std::move(pinging);
        writeDone();
        // After a failed write every later one fails too; the reader's deadline ends the session.
        if (!pinged) {
          logging::ErrorLog("Error sending ping to client {}. Error {}\n", id,
                            pinged.error().Text());
        }
        break;
      }
    }
  }
}

// Ends the writer once; a repeated call changes nothing more. The handler is moved out under the
// lock and called after its release, so it can use methods that lock mutex_ without deadlocking.
void SlideshowConnection::endWriter(std::exception_ptr failure) noexcept {
  Running.store(false, std::memory_order_release);
  EndHandler ended;
  {
    std::lock_guard lock(mutex_);
    if (writerEnded_) return;
    writerEnded_ = true;
    // What is still queued is never sent; the closed queue takes (and counts) nothing more.
    queueClosed_ = true;
    queue_.Clear();
    writing_ = false;
    if (flushWaiter_ != nullptr) flushWaiter_->Notify();
    if (started_) {
      ended = std::move(ended_);
    } else {
      // No handler exists yet, so the failure is kept for Start to hand over.
      endFailure_ = failure;
    }
  }
  if (!ended) return;
  try {
    ended(failure);
  } catch (...) {
    LogUnexpected("session end", std::current_exception());
  }
}

// The coroutine works on members across its waits, so the caller must keep the session alive until
// it finishes.
asio::awaitable<void> SlideshowConnection::Disconnect(bool flush) {
  const auto deadline = Clock::now() + DisconnectFlushWait;
  {
    // A queued message has started the writer already; an empty queue needs none yet.
    std::lock_guard lock(mutex_);
    if (queueClosed_) co_return;
    // From here Offer answers Closed, so the queue can only shrink while the flush waits.
    queueClosed_ = true;
  }
  bool start = false;
  bool flushed = true;
  if (flush) flushed = co_await waitFlushed(deadline);
  if (DisconnectEvent.Raise()) {
    std::lock_guard lock(mutex_);
    // A writer that drained the closed queue has already ended, and the claim is refused. An idle
    // writer is claimed here and started so that it sees the signal and ends the session.
    start = claimWriterLocked();
  }
  if (start) startWriter();
  // A writer still in a write now is stuck on a reader that stopped reading; only closing the
  // connection gets it out.
  if (!flushed) CloseConnection();
}

asio::awaitable<bool> SlideshowConnection::waitFlushed(Clock::time_point deadline) {
  // An ended writer counts as flushed too, since endWriter empties the queue and clears writing_.
  auto flushed = [this] {
    std::lock_guard lock(mutex_);
    return queue_.Size() == 0 && !writing_;
  };
  if (flushed()) co_return true;
  Wakeup waiter(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    // One pointer is enough, because the queueClosed_ test in Disconnect lets a single call get
    // this far.
    flushWaiter_ = &waiter;
  }
  // Unregisters the waiter however this coroutine ends, before the waiter goes away.
  platform::ScopeExit unregister([this] {
    std::lock_guard lock(mutex_);
    flushWaiter_ = nullptr;
  });
  for (;;) {
    // Tested again after registering: a write that finished between the first test and the
    // registration had nobody to notify.
    if (flushed()) co_return true;
    if (Clock::now() >= deadline) co_return false;
    co_await waiter.Wait(deadline);
  }
}

void SlideshowConnection::CloseConnection() {
  // The strong reference keeps conn_ alive until the posted call has run.
  asio::post(executor_, [self = shared_from_this()] { self->conn_->Close(); });
}

void SlideshowConnection::CloseConnectionIfRunningAfter(Clock::duration grace) {
  // The handler shares ownership of the timer, whose destruction would cancel the wait when this
  // function returns. The session is held weakly, so a pending grace period does not prolong its
  // life.
  auto timer = std::make_shared<asio::steady_timer>(executor_, grace);
  timer->async_wait([timer, weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || !self->IsRunning()) return;
    self->conn_->Close();
  });
}

void SlideshowConnection::extendReadDeadline() {
  conn_->SetReadDeadline(Clock::now() + options_->readTimeout);
}

// What the reader's callbacks share. It holds the session weakly: the connection owns the
// callbacks, so a strong reference would keep a session that nobody else holds alive.
struct ReaderLink {
  ReaderLink(std::weak_ptr<SlideshowConnection> s, std::int64_t id)
      : session(std::move(s)), clientID(id) {}
  ReaderLink(const ReaderLink&) = delete;
  ReaderLink& operator=(const ReaderLink&) = delete;

  // The writer learns that reading is over however it ended, even when the callbacks are
  // dropped without an end (the connection torn down with its executor).
  ~ReaderLink() {
    if (ended) return;
    if (auto s = session.lock()) s->ReadSideClosed();
  }

  void End(const ReadError& err) {
    if (ended) return;
    ended = true;
    // Brings out drops still waiting for their minute, which no later call would report.
    reportDropped(Clock::now(), true);
    logReadError(clientID, err);
    if (auto s = session.lock()) {
      s->ReadSideClosed();
      // The writer ends at its next turn; one stuck in a write gets the disconnect's flush wait.
      s->CloseConnectionIfRunningAfter(DisconnectFlushWait);
    }
  }

  void reportDropped(Clock::time_point now, bool final = false) {
    if (const auto dropped = rate.TakeReport(now, final)) {
      platform::log::Warn("Client messages dropped over the rate limit",
                          {{"client_id", clientID}, {"dropped", static_cast<std::int64_t>(dropped)}});
    }
  }

  // Takes the link by value so that it survives the awaits; the local strong reference does the
  // same for the session.
  static asio::awaitable<void> Deliver(std::shared_ptr<ReaderLink> link, InboundMessage msg) {
    auto session = link->session.lock();
    if (!session) co_return;
    // Before the handling, so that the handling time counts against the next deadline.
    session->extendReadDeadline();
    // The deadline has moved already, so even a refused message counts as a sign of life.
    if (const auto arrived = Clock::now(); !link->rate.Admit(arrived)) {
      link->reportDropped(arrived);
      co_return;
    }
    // Tested after the rate, so messages of other types use up tokens too.
    if (msg.type != platform::http::MessageType::Text) co_return;
    // Wall-clock time, because the publisher wants Unix milliseconds.
    const auto now = std::chrono::system_clock::now();
    // An exception from one message is logged and stops here, so it does not reach the code that
    // reads the next.
    try {
      auto handling = handleClientMessage(session->options_->publishDownloadProgress,
                                          session->client_, std::move(msg.data), now);
      co_await std::move(handling);
    } catch (...) {
      LogUnexpected("client message", std::current_exception());
    }
  }

  std::weak_ptr<SlideshowConnection> session;
  const std::int64_t clientID;
  // Only touched on the connection's executor.
  bool ended = false;
  InboundRate rate{Clock::now()};
};

// Limit, first deadline and pong handler are in place before StartReading, so they apply from the
// first read. The two callbacks share the link; once both are gone, its destructor reports the end
// if End was never called.
void SlideshowConnection::startReader() {
  auto link = std::make_shared<ReaderLink>(weak_from_this(), clientID_);
  conn_->SetReadLimit(maxInboundMessageBytes);
  extendReadDeadline();
  conn_->SetPongHandler([weak = weak_from_this()] {
    if (auto s = weak.lock()) s->extendReadDeadline();
  });
  conn_->StartReading(
      [link](InboundMessage m) { return ReaderLink::Deliver(link, std::move(m)); },
      [link](const ReadError& err) { link->End(err); });
}

// ---------------------------------------------------------------------------------------------
// Inbound messages

void logReadError(std::int64_t clientID, const ReadError& err) {
  using platform::http::ReadFailure;
  // Codes 1000 (normal closure) and 1001 (going away) are a peer leaving in good order; a close
  // frame with 1011, for instance, is logged as an error.
  const bool closed = (err.failure == ReadFailure::CloseReceived &&
                       (err.closeCode == 1000 || err.closeCode == 1001)) ||
                      err.failure == ReadFailure::LocallyClosed;
  if (closed) {
    logging::InfoLog("Websocket closed for client {}. {}\n", clientID, err.Text());
  } else {
    logging::ErrorLog("Websocket read error for client {}. Error {}\n", clientID, err.Text());
  }
}

// `publish` is used by reference, so the caller must keep it alive until the coroutine finishes;
// Deliver does so through its session reference, which holds the options.
asio::awaitable<void> handleClientMessage(const DownloadProgressPublisher& publish,
                                          std::shared_ptr<const database::SlideshowClient> cli,
                                          std::string data,
                                          std::chrono::system_clock::time_point now) {
  auto msg = DecodeWSMessage(data);
  if (!msg) {
    logging::InfoLog("Unreadable message from slideshow client {}. Error {}\n", cli->ID,
                     msg.error().Text());
    co_return;
  }
  if (msg->MType != redis::REDIS_SOCKET_MESSAGE_CLIENT_DOWNLOAD_PROGRESS) {
    logging::InfoLog("Ignoring message type {} from slideshow client {}\n", msg->MType, cli->ID);
    co_return;
  }
  auto progress = parseDownloadProgress(msg->Body);
  if (!progress) {
    logging::InfoLog("Bad download progress from slideshow client {}. Error {}\n", cli->ID,
                     progress.error().Text());
    co_return;
  }
  // Fractions of a millisecond are cut off: 1.2349 s after the epoch becomes 1234.
  const std::int64_t timeMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Calling an empty std::function would throw, so a session without a publisher is handled here
  // with a log line.
  if (!publish) {
    logging::ErrorLog("Failed to relay download progress for client {}. Error {}\n", cli->ID,
                      "no download progress publisher");
    co_return;
  }
  auto publishing = publish(cli->ID, cli->FoodbankID, *progress, timeMillis);
  const auto published = co_await std::move(publishing);
  // A failed publish is logged and not retried; the session goes on.
  if (!published) {
    logging::ErrorLog("Failed to relay download progress for client {}. Error {}\n", cli->ID,
                      published.error().Text());
  }
}

// ---------------------------------------------------------------------------------------------
// The connection over a platform WebSocket

bool SessionSocket::TryWriteTextNow(const EncodedMessage&) {
  // With this default Offer queues the message, and the writer sends it through WriteText.
  return false;
}

bool SessionSocket::TryPingNow() {
  // With this default PingDue leaves the ping to a writer turn.
  return false;
}

void SessionSocket::SetReadLimit(std::size_t) {}

void SessionSocket::SetReadDeadline(Clock::time_point) {}

void SessionSocket::SetPongHandler(std::function<void()>) {}

// `onEnd` runs before this returns, so the read side closes while Start is still running. That
// works because Start stores the end handler and releases the lock before it starts the reader.
void SessionSocket::StartReading(InboundHandler, ReadEndHandler onEnd) {
  if (onEnd) {
    onEnd(ReadError{platform::http::ReadFailure::ConnectionLost, 0,
                    "websocket: the connection cannot be read"});
  }
}

namespace {

// Adapts a platform WebSocket, which it owns, to the calls a session makes.
class WebSocketSessionSocket final : public SessionSocket {
 public:
  explicit WebSocketSessionSocket(platform::http::WebSocket ws) : ws_(std::move(ws)) {}

  asio::awaitable<platform::Result<>> WriteText(EncodedMessage payload) override {
    // `payload` keeps the bytes alive while the frame is written.
    auto written = co_await ws_.WriteText(*payload);
    co_return written;
  }
  bool TryWriteTextNow(const EncodedMessage& payload) override {
    return ws_.TryWriteTextNow(payload);
  }
  asio::awaitable<platform::Result<>> Ping() override { return ws_.WritePing(); }
  bool TryPingNow() override { return ws_.TryWritePingNow(); }
  void Close() noexcept override {
    // An exception leaving a noexcept function would terminate the process, so a failing close is
    // swallowed.
    try {
      ws_.Close();
    } catch (...) {
    }
  }

  void SetReadLimit(std::size_t bytes) override { ws_.SetReadLimit(bytes); }
  void SetReadDeadline(Clock::time_point deadline) override { ws_.SetReadDeadline(deadline); }
  void SetPongHandler(std::function<void()> onPong) override {
    // The pong's payload is ignored; its arrival alone extends the read deadline.
    ws_.SetPongHandler([onPong = std::move(onPong)](std::string_view) {
      if (onPong) onPong();
    });
  }
  void StartReading(InboundHandler onMessage, ReadEndHandler onEnd) override {
    ws_.StartReading(std::move(onMessage), std::move(onEnd));
  }

 private:
  platform::http::WebSocket ws_;
};

}  // namespace

std::unique_ptr<SessionSocket> NewSessionSocket(platform::http::WebSocket ws) {
  return std::make_unique<WebSocketSessionSocket>(std::move(ws));
}

}  // namespace slideshow
