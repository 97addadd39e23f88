#include "websocketHandler.h"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "observability/logging/logger.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "redis/redis.h"
#include "telemetry.h"

namespace slideshow {

std::atomic<bool> running{true};
std::atomic<Clock::duration> pingInterval{std::chrono::seconds(10)};
std::atomic<Clock::duration> readTimeout{std::chrono::seconds(30)};
DownloadProgressPublisher publishDownloadProgress = redis::SendSlideshowClientDownloadProgress;
std::vector<std::shared_ptr<SlideshowConnection>> connectedClients;
std::shared_mutex connectedClientLock;
NewSessionQueue incommingWebsocketConnections;

namespace {

void releaseFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace

namespace {

// The line for an exception that reached the top of a task; the task ends, the process goes on.
void logUnexpected(std::string_view task, std::exception_ptr error) noexcept {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logging::ErrorLog("Unexpected failure in {}. Error {}\n", task, e.what());
    } catch (...) {
      logging::ErrorLog("Unexpected failure in {}. Error unknown exception\n", task);
    }
  } catch (...) {
  }
}

void spawnTask(const asio::any_io_executor& executor, asio::awaitable<void> task,
               std::string_view name) {
  asio::co_spawn(executor, std::move(task), [name](std::exception_ptr error) {
    if (error) logUnexpected(name, error);
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Client messages

std::string EncodeWSMessage(std::int64_t messageType, std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 4 + 32);  // room for a few escapes
  platform::json::Writer w(out, platform::json::Escape::Html);
  w.BeginObject().Key("messageType").Int(messageType).Key("body").String(body).EndObject();
  return out;
}

platform::Result<WSMessage> DecodeWSMessage(std::string_view data) {
  using platform::json::Field;
  WSMessage m;
  auto decoded = platform::json::Decode(
      data, {Field::Int("messageType", m.MType), Field::String("body", m.Body)});
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return m;
}

platform::Result<double> parseDownloadProgress(std::string_view body) {
  std::optional<double> progress;
  auto decoded =
      platform::json::Decode(body, {platform::json::Field::OptionalDouble("progress", progress)});
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (!progress) return platform::Fail("progress missing", platform::ErrorKind::Protocol);
  return std::min(100.0, std::max(0.0, *progress));
}

// ---------------------------------------------------------------------------------------------
// Wakeup

void Wakeup::Notify() {
  std::lock_guard lock(mutex_);
  notified_ = true;
  if (parked_) {
    parked_ = false;
    timer_.cancel();
  }
}

asio::awaitable<bool> Wakeup::Wait(Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    if (notified_) {
      notified_ = false;
      co_return true;
    }
  }
  if (Clock::now() >= deadline) co_return false;

  // The timer is armed under the lock that Notify takes, so a notify either finds the waiter
  // parked and cancels its timer, or comes first and makes the timer complete at once.
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, deadline](auto handler) {
        std::lock_guard lock(mutex_);
        timer_.expires_at(notified_ ? Clock::time_point{} : deadline);
        parked_ = !notified_;
        // Only Notify may cancel the timer, and only under the lock.
        timer_.async_wait(
            asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
      },
      token);

  std::lock_guard lock(mutex_);
  parked_ = false;
  const bool woken = notified_;
  notified_ = false;
  co_return woken;
}

// ---------------------------------------------------------------------------------------------
// WriteQueue

WriteQueue::PushResult WriteQueue::TryPush(const EncodedMessage& msg, std::size_t limit) {
  return TryPushOrWrite(msg, limit, [](const EncodedMessage&) { return false; });
}

EncodedMessage WriteQueue::TryPop() {
  std::unique_ptr<EncodedMessage[]> emptied;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  if (size_ == 0) return nullptr;
  EncodedMessage msg = std::move(ring_[head_]);
  head_ = static_cast<std::uint8_t>((head_ + 1) % Capacity);
  if (--size_ == 0) {
    emptied = std::move(ring_);
    head_ = 0;
  }
  writerHolds_ = true;
  return msg;
}

void WriteQueue::WriterBusy() {
  std::lock_guard lock(mutex_);
  writerHolds_ = true;
}

void WriteQueue::WriterDone() {
  std::lock_guard lock(mutex_);
  writerHolds_ = false;
  if (size_ == 0 && flushWaiter_ != nullptr) flushWaiter_->Notify();
}

void WriteQueue::Discard() {
  std::unique_ptr<EncodedMessage[]> dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  dropped = std::move(ring_);
  size_ = 0;
  head_ = 0;
  writerHolds_ = false;
  if (flushWaiter_ != nullptr) flushWaiter_->Notify();
}

bool WriteQueue::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    closed_ = true;
  }
  writer_.Notify();
  return true;
}

bool WriteQueue::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool WriteQueue::ClosedAndEmpty() const {
  std::lock_guard lock(mutex_);
  return closed_ && size_ == 0;
}

std::size_t WriteQueue::Size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

asio::awaitable<bool> WriteQueue::WaitFlushed(Clock::time_point deadline) {
  auto flushed = [this] {
    std::lock_guard lock(mutex_);
    return size_ == 0 && !writerHolds_;
  };
  if (flushed()) co_return true;
  Wakeup waiter(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    flushWaiter_ = &waiter;
  }
  // Unregisters the waiter however this coroutine ends, before the waiter goes away.
  struct Unregister {
    WriteQueue& queue;
    ~Unregister() {
      std::lock_guard lock(queue.mutex_);
      queue.flushWaiter_ = nullptr;
    }
  } unregister{*this};
  for (;;) {
    if (flushed()) co_return true;
    if (Clock::now() >= deadline) co_return false;
    co_await waiter.Wait(deadline);
  }
}

// ---------------------------------------------------------------------------------------------
// Session

bool SessionSignal::Raise() {
  if (raised_.exchange(true, std::memory_order_acq_rel)) return false;
  writer_.Notify();
  return true;
}

SlideshowConnection::SlideshowConnection(asio::any_io_executor writerExecutor,
                                         std::shared_ptr<database::SlideshowClient> client,
                                         std::unique_ptr<ClientConnection> conn)
    : clientID_(client ? client->ID : 0),
      foodbankID_(client ? client->FoodbankID : 0),
      WriteThread(std::move(writerExecutor)),
      Client(client ? std::move(client) : std::make_shared<database::SlideshowClient>()),
      Conn(std::move(conn)),
      DisconnectEvent(WriteThread.WriterWakeup()),
      ReadClosed(WriteThread.WriterWakeup()) {}

asio::awaitable<WriterWake> SlideshowConnection::NextWriterEvent(Clock::time_point pingAt) {
  for (;;) {
    if (ReadClosed.IsRaised()) co_return WriterWake{WriterEvent::ReadClosed, nullptr};
    if (DisconnectEvent.IsRaised()) co_return WriterWake{WriterEvent::Disconnect, nullptr};
    if (Clock::now() >= pingAt) co_return WriterWake{WriterEvent::Ping, nullptr};
    if (auto msg = WriteThread.TryPop()) co_return WriterWake{WriterEvent::Message, std::move(msg)};
    if (WriteThread.ClosedAndEmpty()) co_return WriterWake{WriterEvent::Drained, nullptr};
    // Every change that could make one of the above true notifies the wakeup after it is made.
    co_await WriteThread.WriterWakeup().Wait(pingAt);
  }
}

asio::awaitable<void> SlideshowConnection::StartConnectionHandler() {
  const std::int64_t id = ClientID();
  const Clock::duration interval =
      std::max<Clock::duration>(pingInterval.load(), std::chrono::milliseconds(1));
  auto pingAt = Clock::now() + interval;
  while (Running.load(std::memory_order_acquire)) {
    WriterWake wake = co_await NextWriterEvent(pingAt);
    switch (wake.event) {
      case WriterEvent::ReadClosed:
        logging::InfoLog("Read side closed for client {}. Closing connection\n", id);
        Running.store(false, std::memory_order_release);
        break;
      case WriterEvent::Disconnect:
        logging::InfoLog(
            "Disconnect event received! Closing connection to {}. Unsent Messages {}\n", id,
            WriteThread.Size());
        Running.store(false, std::memory_order_release);
        break;
      case WriterEvent::Drained:
        Running.store(false, std::memory_order_release);
        break;
      case WriterEvent::Message: {
        auto writing = Conn->WriteText(std::move(wake.message));
        auto sent = co_await std::move(writing);
        WriteThread.WriterDone();
        if (!sent) {
          // A disconnect closes the connection of a writer stuck in a write: that is its end.
          if (DisconnectEvent.IsRaised()) {
            logging::InfoLog(
                "Disconnect event received! Closing connection to {}. Unsent Messages {}\n", id,
                WriteThread.Size());
          } else {
            logging::ErrorLog("Websocket write error for client {}. Error {}\n", id,
                              sent.error().Text());
          }
          Running.store(false, std::memory_order_release);
        }
        break;
      }
      case WriterEvent::Ping: {
        // A ticker: ticks missed while busy are dropped, the schedule stays.
        const auto now = Clock::now();
        while (pingAt <= now) pingAt += interval;
        WriteThread.WriterBusy();
        auto pinged = co_await Conn->Ping();
        WriteThread.WriterDone();
        // After a failed write every later one fails too; the reader's deadline ends the session.
        if (!pinged) {
          logging::ErrorLog("Error sending ping to client {}. Error {}\n", id,
                            pinged.error().Text());
        }
        break;
      }
    }
  }
  // What is still queued is never sent; the closed queue takes (and counts) nothing more.
  WriteThread.Close();
  WriteThread.Discard();
}

void SlideshowConnection::CloseConnection() {
  asio::post(WriteThread.WriterWakeup().Executor(),
             [self = shared_from_this()] { self->Conn->Close(); });
}

void SlideshowConnection::CloseConnectionIfRunningAfter(Clock::duration grace) {
  auto timer = std::make_shared<asio::steady_timer>(WriteThread.WriterWakeup().Executor(), grace);
  timer->async_wait([timer, weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || !self->Running.load(std::memory_order_acquire)) return;
    self->Conn->Close();
  });
}

void SlideshowConnection::extendReadDeadline() {
  Conn->SetReadDeadline(Clock::now() + readTimeout.load());
}

namespace {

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
    if (auto s = session.lock()) s->ReadClosed.Raise();
  }

  void End(const ReadError& err) {
    if (ended) return;
    ended = true;
    reportDropped(Clock::now(), true);
    logReadError(clientID, err);
    if (auto s = session.lock()) {
      s->ReadClosed.Raise();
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

  std::weak_ptr<SlideshowConnection> session;
  const std::int64_t clientID;
  // Only touched on the connection's executor.
  bool ended = false;
  InboundRate rate{Clock::now()};
};

asio::awaitable<void> readerMessage(std::shared_ptr<ReaderLink> link, InboundMessage msg) {
  auto session = link->session.lock();
  if (!session) co_return;
  // Before the handling, so that the handling time counts against the next deadline.
  session->extendReadDeadline();
  if (const auto arrived = Clock::now(); !link->rate.Admit(arrived)) {
    link->reportDropped(arrived);
    co_return;
  }
  if (msg.type != platform::http::MessageType::Text) co_return;
  const auto now = std::chrono::system_clock::now();
  try {
    auto handling = handleClientMessage(session->Client, std::move(msg.data), now);
    co_await std::move(handling);
  } catch (...) {
    logUnexpected("client message", std::current_exception());
  }
}

}  // namespace

void SlideshowConnection::StartReader() {
  auto link = std::make_shared<ReaderLink>(weak_from_this(), ClientID());
  Conn->SetReadLimit(maxInboundMessageBytes);
  extendReadDeadline();
  Conn->SetPongHandler([weak = weak_from_this()] {
    if (auto s = weak.lock()) s->extendReadDeadline();
  });
  Conn->StartReading([link](InboundMessage m) { return readerMessage(link, std::move(m)); },
                     [link](const ReadError& err) { link->End(err); });
}

bool InboundRate::Admit(Clock::time_point now) {
  if (now > refilled_) {
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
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
  if (!final && reported_ != Clock::time_point{} && now - reported_ < ReportEvery) return 0;
  reported_ = now;
  return std::exchange(dropped_, 0);
}

void logReadError(std::int64_t clientID, const ReadError& err) {
  using platform::http::ReadFailure;
  const bool closed = (err.failure == ReadFailure::CloseReceived &&
                       (err.closeCode == 1000 || err.closeCode == 1001)) ||
                      err.failure == ReadFailure::LocallyClosed;
  if (closed) {
    logging::InfoLog("Websocket closed for client {}. {}\n", clientID, err.Text());
  } else {
    logging::ErrorLog("Websocket read error for client {}. Error {}\n", clientID, err.Text());
  }
}

asio::awaitable<void> handleClientMessage(std::shared_ptr<const database::SlideshowClient> cli,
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
  const std::int64_t timeMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (!publishDownloadProgress) {
    logging::ErrorLog("Failed to relay download progress for client {}. Error {}\n", cli->ID,
                      "no download progress publisher");
    co_return;
  }
  auto publishing = publishDownloadProgress(cli->ID, cli->FoodbankID, *progress, timeMillis);
  const auto published = co_await std::move(publishing);
  if (!published) {
    logging::ErrorLog("Failed to relay download progress for client {}. Error {}\n", cli->ID,
                      published.error().Text());
  }
}

// ---------------------------------------------------------------------------------------------
// The connection over a platform WebSocket

bool ClientConnection::TryWriteTextNow(const EncodedMessage&) {
  return false;
}

void ClientConnection::SetReadLimit(std::size_t) {}

void ClientConnection::SetReadDeadline(Clock::time_point) {}

void ClientConnection::SetPongHandler(std::function<void()>) {}

void ClientConnection::StartReading(InboundHandler, ReadEndHandler onEnd) {
  if (onEnd) {
    onEnd(ReadError{platform::http::ReadFailure::ConnectionLost, 0,
                    "websocket: the connection cannot be read"});
  }
}

namespace {

class webSocketConnection final : public ClientConnection {
 public:
  explicit webSocketConnection(platform::http::WebSocket ws) : ws_(std::move(ws)) {}

  asio::awaitable<platform::Result<>> WriteText(EncodedMessage payload) override {
    // `payload` keeps the bytes alive while the frame is written.
    auto written = co_await ws_.WriteText(*payload);
    co_return written;
  }
  bool TryWriteTextNow(const EncodedMessage& payload) override {
    return ws_.TryWriteTextNow(payload);
  }
  asio::awaitable<platform::Result<>> Ping() override { return ws_.WritePing(); }
  void Close() noexcept override {
    try {
      ws_.Close();
    } catch (...) {
    }
  }

  void SetReadLimit(std::size_t bytes) override { ws_.SetReadLimit(bytes); }
  void SetReadDeadline(Clock::time_point deadline) override { ws_.SetReadDeadline(deadline); }
  void SetPongHandler(std::function<void()> onPong) override {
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

std::unique_ptr<ClientConnection> NewWebSocketConnection(platform::http::WebSocket ws) {
  return std::make_unique<webSocketConnection>(std::move(ws));
}

// ---------------------------------------------------------------------------------------------
// NewSessionQueue

asio::awaitable<platform::Result<>> NewSessionQueue::HandOff(
    std::shared_ptr<SlideshowConnection> session, Clock::duration maxWait) {
  const auto deadline = Clock::now() + maxWait;
  const std::int64_t clientID = session->ClientID();
  const auto executor = co_await asio::this_coro::executor;

  std::optional<Waiter> waiter;
  struct Unregister {
    NewSessionQueue& queue;
    std::optional<Waiter>& waiter;
    ~Unregister() {
      if (!waiter) return;
      std::lock_guard lock(queue.mutex_);
      std::erase(queue.waiting_, &*waiter);
      // Room promised to this hand-off and not used goes to the next in line.
      if (waiter->granted) {
        --queue.reserved_;
        queue.grantRoom();
      }
    }
  } unregister{*this, waiter};

  std::string failure;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) {
        failure = "the dispatch loop has stopped";
        break;
      }
      const bool granted = waiter && waiter->granted;
      if (granted || (waiting_.empty() && sessions_.size() + reserved_ < Capacity)) {
        if (granted) {
          waiter->granted = false;
          --reserved_;
        }
        sessions_.push_back(std::move(session));
        if (consumer_ != nullptr) consumer_->Notify();
        co_return platform::Result<>{};
      }
      if (!waiter) {
        // Waiters queue in arrival order and each taken session wakes only the first.
        waiter.emplace(executor);
        waiting_.push_back(&*waiter);
        grantRoom();
        if (waiter->granted) continue;
      }
      // Under the lock, after the grant was looked at: room granted up to the deadline is used.
      if (Clock::now() >= deadline) {
        failure = fmt::format(
            "no room among the new connections for {} ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(maxWait).count());
        break;
      }
    }
    co_await waiter->wakeup.Wait(deadline);
  }
  logging::ErrorLog("Failed to hand client {} to the dispatch loop, closing connection. Error {}\n",
                    clientID, failure);
  co_return platform::Fail(std::move(failure), platform::ErrorKind::Closed);
}

void NewSessionQueue::grantRoom() {
  while (!waiting_.empty() && sessions_.size() + reserved_ < Capacity) {
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    next->granted = true;
    ++reserved_;
    next->wakeup.Notify();
  }
}

std::shared_ptr<SlideshowConnection> NewSessionQueue::TryTake() {
  std::lock_guard lock(mutex_);
  if (sessions_.empty()) return nullptr;
  auto session = std::move(sessions_.front());
  sessions_.pop_front();
  grantRoom();
  return session;
}

void NewSessionQueue::Start(Wakeup* consumer) {
  std::lock_guard lock(mutex_);
  stopped_ = false;
  consumer_ = consumer;
  if (consumer_ != nullptr && !sessions_.empty()) consumer_->Notify();
}

void NewSessionQueue::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  consumer_ = nullptr;
  for (Waiter* w : waiting_) w->wakeup.Notify();
}

bool NewSessionQueue::Stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::size_t NewSessionQueue::Size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::size_t NewSessionQueue::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

// ---------------------------------------------------------------------------------------------
// Registry

namespace {

using SessionList = std::vector<std::shared_ptr<SlideshowConnection>>;

// connectedClients split by food bank and by client id, each list in registry order, so that
// a fan-out touches only the sessions it addresses. Guarded by connectedClientLock.
std::unordered_map<std::int64_t, SessionList> sessionsByFoodbank;
std::unordered_map<std::int64_t, SessionList> sessionsByClient;

const SessionList* indexed(const std::unordered_map<std::int64_t, SessionList>& index,
                           std::int64_t key) {
  const auto it = index.find(key);
  return it == index.end() ? nullptr : &it->second;
}

// Drops the sessions in `gone` from the lists of `keys`, and the lists left empty.
void unindex(std::unordered_map<std::int64_t, SessionList>& index,
             const std::unordered_set<std::int64_t>& keys,
             const std::unordered_set<const SlideshowConnection*>& gone) {
  for (const std::int64_t key : keys) {
    const auto it = index.find(key);
    if (it == index.end()) continue;
    std::erase_if(it->second, [&](const auto& s) { return gone.contains(s.get()); });
    if (it->second.empty()) index.erase(it);
  }
}

// Calls visit(session) for each matching session in registry order; connectedClientLock held.
template <class Visit>
void forEachMatching(std::int64_t cid, std::int64_t fbID, Visit&& visit) {
  const SessionList* list = cid != redis::REDIS_SLIDESHOW_BROADCAST_CLIENT_ID
                                ? indexed(sessionsByClient, cid)
                                : indexed(sessionsByFoodbank, fbID);
  if (list == nullptr) return;
  for (const auto& s : *list) visit(s);
}

}  // namespace

std::vector<std::shared_ptr<SlideshowConnection>> matchingClients(std::int64_t cid,
                                                                  std::int64_t fbID) {
  std::vector<std::shared_ptr<SlideshowConnection>> selected;
  forEachMatching(cid, fbID,
                  [&](const std::shared_ptr<SlideshowConnection>& s) { selected.push_back(s); });
  return selected;
}

void sendWSMessage(std::int64_t cid, std::int64_t fbID, std::int64_t eventType,
                   std::string_view body) {
  // One encoded message for every receiver; the walk below only copies its pointer.
  const EncodedMessage msg = std::make_shared<const std::string>(EncodeWSMessage(eventType, body));
  std::int64_t sent = 0;
  std::vector<std::int64_t> dropped;  // allocates only when a queue is full
  {
    std::shared_lock lock(connectedClientLock);
    forEachMatching(cid, fbID, [&](const std::shared_ptr<SlideshowConnection>& s) {
      // A session whose writer is idle gets the frame from here at once: an event's frames
      // then leave back to back instead of each waiting for its writer to be woken.
      auto writeNow = [&s](const EncodedMessage& frame) {
        return s->Running.load(std::memory_order_acquire) && !s->ReadClosed.IsRaised() &&
               !s->DisconnectEvent.IsRaised() && s->Conn->TryWriteTextNow(frame);
      };
      switch (s->WriteThread.TryPushOrWrite(msg, FanOutLimit, writeNow)) {
        case WriteQueue::PushResult::Queued:
        case WriteQueue::PushResult::Written:
          ++sent;
          break;
        case WriteQueue::PushResult::Full:
          dropped.push_back(s->ClientID());
          break;
        case WriteQueue::PushResult::Closed:  // being disconnected: nothing more goes in
          break;
      }
    });
  }
  for (std::int64_t id : dropped) {
    logging::InfoLog("Write thread for client {} is full! Dropping message!\n", id);
  }
  if (sent > 0) AddTo(messagesSent, sent);
  if (!dropped.empty()) AddTo(messagesDropped, static_cast<std::int64_t>(dropped.size()));
}

asio::awaitable<void> disconnectWSClient(std::int64_t cid, bool flushMessages) {
  // Collected under the lock, waited on outside it: a flush never holds up registration.
  std::vector<std::shared_ptr<SlideshowConnection>> sessions;
  {
    std::shared_lock lock(connectedClientLock);
    if (const SessionList* list = indexed(sessionsByClient, cid)) sessions = *list;
  }
  for (const auto& s : sessions) {
    const auto deadline = Clock::now() + DisconnectFlushWait;
    // Closed once: a repeated disconnect neither waits again nor raises the signal again.
    if (!s->WriteThread.Close()) continue;
    bool flushed = true;
    if (flushMessages) flushed = co_await s->WriteThread.WaitFlushed(deadline);
    s->DisconnectEvent.Raise();
    // A writer still in a write now is stuck on a reader that stopped reading; only closing
    // the connection gets it out.
    if (!flushed) s->CloseConnection();
  }
}

void cleanDeadClients() {
  // Ended sessions are destroyed after the lock is released.
  std::vector<std::shared_ptr<SlideshowConnection>> removed;
  {
    std::unique_lock lock(connectedClientLock);
    // Each session's Running is read once: the indexes drop exactly the sessions removed here.
    std::size_t kept = 0;
    for (auto& s : connectedClients) {
      if (s->Running.load(std::memory_order_acquire)) {
        connectedClients[kept++] = std::move(s);
      } else {
        removed.push_back(std::move(s));
      }
    }
    connectedClients.resize(kept);
    if (!removed.empty()) {
      std::unordered_set<const SlideshowConnection*> gone;
      std::unordered_set<std::int64_t> foodbanks, clients;
      for (const auto& s : removed) {
        gone.insert(s.get());
        foodbanks.insert(s->FoodbankID());
        clients.insert(s->ClientID());
      }
      unindex(sessionsByFoodbank, foodbanks, gone);
      unindex(sessionsByClient, clients, gone);
    }
  }
  const std::size_t freeCount = removed.size();
  removed.clear();
  // After a wave of disconnects the allocator keeps the freed pages of every thread's arena;
  // give them back so that the process shrinks again. The sweep after is trimmed as well: the
  // removed sessions' teardowns may still have held their memory at this one.
  static std::atomic<bool> trimNextSweep{false};
  const bool trimNow = trimNextSweep.exchange(freeCount > 0) || freeCount > 0;
  if (freeCount > 0) {
    logging::InfoLog("Removed {} dead slideshow client connections!\n", freeCount);
  }
  if (trimNow) releaseFreedMemory();
}

void registerSession(std::shared_ptr<SlideshowConnection> session) {
  std::unique_lock lock(connectedClientLock);
  sessionsByFoodbank[session->FoodbankID()].push_back(session);
  sessionsByClient[session->ClientID()].push_back(session);
  connectedClients.push_back(std::move(session));
}

void clearRegistry() {
  // Destroyed after the lock is released, as the sweep does.
  std::vector<std::shared_ptr<SlideshowConnection>> removed;
  std::unordered_map<std::int64_t, SessionList> byFoodbank, byClient;
  std::unique_lock lock(connectedClientLock);
  removed.swap(connectedClients);
  byFoodbank.swap(sessionsByFoodbank);
  byClient.swap(sessionsByClient);
}

std::int64_t registeredSessionCount() {
  std::shared_lock lock(connectedClientLock);
  return static_cast<std::int64_t>(connectedClients.size());
}

// ---------------------------------------------------------------------------------------------
// Dispatch loop

asio::awaitable<void> handleServerSentMessage(redis::RedisSlideshowWrapper msg) {
  if (!msg.Message) co_return;
  const redis::FBNotification& event = *msg.Message;
  switch (event.EventType) {
    case redis::REDIS_SOCKET_MESSAGE_CLIENT_STATUS_UPDATE:
    case redis::REDIS_SOCKET_MESSAGE_CLIENT_DOWNLOAD_PROGRESS:
      // Published by the service instances themselves and received back on the shared channel.
      co_return;
    case redis::REDIS_SOCKET_MESSAGE_CLIENT_DELETE:
      sendWSMessage(msg.ClientID, msg.FBID, redis::REDIS_SOCKET_MESSAGE_CLIENT_DELETE,
                    event.Message);
      co_await disconnectWSClient(msg.ClientID, true);
      co_return;
    default:
      sendWSMessage(msg.ClientID, msg.FBID, event.EventType, event.Message);
  }
}

namespace {

// Logs while relay messages wait in the subscription's queue and the loop takes none: a
// stalled loop would otherwise stop every delivery without a trace. Runs on its own thread so
// that it still speaks when the io threads are wedged.
class RelayStallWatch {
 public:
  RelayStallWatch(std::shared_ptr<platform::redis::Subscription> subscription,
                  Clock::duration limit)
      : subscription_(std::move(subscription)),
        limit_(limit),
        thread_([this](std::stop_token stop) { watch(stop); }) {}

 private:
  void watch(std::stop_token stop) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const Clock::duration period = std::max<Clock::duration>(limit_ / 5, milliseconds(10));
    std::mutex mutex;
    std::condition_variable_any wake;
    bool reported = false;  // the present stall has been logged
    Clock::time_point nextReport{};
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait_for(lock, stop, period, [] { return false; });
      if (stop.stop_requested()) return;
      const auto backlog = subscription_->Pending();
      const auto now = Clock::now();
      const bool stalled = backlog.messages > 0 && now - backlog.oldest >= limit_;
      if (stalled && now >= nextReport) {
        reported = true;
        logging::ErrorLog(
            "Relay messages are not being dispatched: {} waiting, the oldest for {} ms\n",
            backlog.messages, duration_cast<milliseconds>(now - backlog.oldest).count());
        nextReport = now + ReportEvery;
      } else if (!stalled && reported) {
        logging::InfoLog("Relay messages are being dispatched again\n");
        reported = false;
        nextReport = Clock::time_point{};
      }
    }
  }

  static constexpr std::chrono::seconds ReportEvery{30};
  std::shared_ptr<platform::redis::Subscription> subscription_;
  Clock::duration limit_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

void handleRelayPayload(const std::string& payload, const asio::any_io_executor& executor) {
  auto envelope = redis::DecodeRedisSlideshowWrapper(payload);
  if (!envelope) {
    logging::InfoLog("Error processing pubsub notification. Error {}\n", envelope.error().Text());
    return;
  }
  AddTo(relayReceived);
  spawnTask(executor, handleServerSentMessage(std::move(*envelope)), "relay event");
}

// Publishes the connected status of new sessions beside the dispatch loop, a few at a time:
// each needs a directory lookup and a publication, which may wait on the database or Redis, and
// registration must not. No order against a session's disconnected status is kept.
class StatusAnnouncer : public std::enable_shared_from_this<StatusAnnouncer> {
 public:
  static constexpr std::size_t InFlight = 16;

  StatusAnnouncer(asio::any_io_executor executor, DispatchOptions::StatusPublisher publish)
      : executor_(std::move(executor)), publish_(std::move(publish)) {}

  void Announce(std::shared_ptr<SlideshowConnection> session) {
    {
      std::lock_guard lock(mutex_);
      if (running_ >= InFlight) {
        waiting_.push_back(std::move(session));
        return;
      }
      ++running_;
    }
    spawnTask(executor_, announceFrom(shared_from_this(), std::move(session)),
              "status announcement");
  }

 private:
  // Announces `session`, then whatever waits, until nothing does.
  static asio::awaitable<void> announceFrom(std::shared_ptr<StatusAnnouncer> self,
                                            std::shared_ptr<SlideshowConnection> session) {
    while (session) {
      try {
        co_await self->announce(*session);
      } catch (...) {
        logUnexpected("status announcement", std::current_exception());
      }
      std::lock_guard lock(self->mutex_);
      if (self->waiting_.empty()) {
        --self->running_;
        session = nullptr;
      } else {
        session = std::move(self->waiting_.front());
        self->waiting_.pop_front();
      }
    }
  }

  asio::awaitable<void> announce(const SlideshowConnection& session) {
    if (!publish_) co_return;
    auto published = co_await publish_(redis::SLIDESHOW_CLIENT_STATUS_CONNECTED, session.ClientID());
    if (!published) {
      logging::ErrorLog("Failed to alert servers to new slideshow client state. Error {}\n",
                        published.error().Text());
    } else {
      logging::InfoLog("New Client {} Connected\n", session.Client->Name);
    }
  }

  const asio::any_io_executor executor_;
  const DispatchOptions::StatusPublisher publish_;
  std::mutex mutex_;
  std::size_t running_ = 0;  // announcing coroutines
  std::deque<std::shared_ptr<SlideshowConnection>> waiting_;
};

// Calls `confirmed` once a server has confirmed the subscription; gives up when the
// subscription is closed or the service stops.
asio::awaitable<void> reportConfirmation(std::shared_ptr<platform::redis::Subscription> subscription,
                                         std::function<void()> confirmed) {
  while (running.load()) {
    auto waited = co_await subscription->WaitConfirmed(1, std::chrono::seconds(1));
    if (waited) {
      confirmed();
      co_return;
    }
    if (!waited.error().Is(platform::ErrorKind::Timeout)) co_return;
  }
}

}  // namespace

DispatchOptions DefaultDispatchOptions() {
  DispatchOptions options;
  options.connect = [] { return redis::ConnectToRedisSlideshowRelay(); };
  options.publishStatus = [](redis::SLIDESHOW_CLIENT_STATUS_TYPE status, std::int64_t cid) {
    return redis::SendSlideshowClientStatusUpdate(status, cid);
  };
  return options;
}

asio::awaitable<void> websocketLoop() {
  return websocketLoop(DefaultDispatchOptions());
}

asio::awaitable<void> websocketLoop(DispatchOptions options) {
  struct Farewell {
    ~Farewell() {
      incommingWebsocketConnections.Stop();
      try {
        logging::InfoLog("Websocket loop shutting down!");
      } catch (...) {
      }
    }
  } farewell;

  auto subscribed = options.connect
                        ? options.connect()
                        : platform::Result<std::shared_ptr<platform::redis::Subscription>>(
                              platform::Fail("no relay connection configured"));
  if (!subscribed || *subscribed == nullptr) {
    logging::InfoLog("Error connecting to redis. Error {}\n",
                     subscribed ? std::string("no subscription") : subscribed.error().Text());
    running.store(false);
    co_return;
  }
  const std::shared_ptr<platform::redis::Subscription> subscription = std::move(*subscribed);
  const auto executor = co_await asio::this_coro::executor;
  // Shared with the subscription's callback, which may still run as the loop ends.
  const auto wakeup = std::make_shared<Wakeup>(executor);

  struct StopReading {
    const std::shared_ptr<platform::redis::Subscription>& subscription;
    ~StopReading() {
      subscription->OnDelivery(nullptr);
      subscription->Close();
    }
  } stopReading{subscription};

  subscription->OnDelivery([wakeup] { wakeup->Notify(); });
  incommingWebsocketConnections.Start(wakeup.get());
  RelayStallWatch stallWatch(subscription, options.relayStallLimit);
  const auto announcer = std::make_shared<StatusAnnouncer>(executor, options.publishStatus);

  if (options.subscribed) {
    spawnTask(executor, reportConfirmation(subscription, std::move(options.subscribed)),
              "subscription confirmation");
  }
  const bool reportsAlive = options.alive && options.aliveInterval > Clock::duration::zero();
  auto nextAlive = reportsAlive ? Clock::now() : Clock::time_point::max();

  auto nextSweep = Clock::now() + options.sweepInterval;
  unsigned turn = 0;
  while (running.load()) {
    // Handle one ready source; the starting point rotates so that none is preferred.
    bool handled = false;
    while (!handled) {
      for (unsigned i = 0; i < 3 && !handled; ++i) {
        switch ((turn + i) % 3) {
          case 0: {
            const auto now = Clock::now();
            if (now < nextSweep) break;
            nextSweep += options.sweepInterval;
            if (nextSweep <= now) nextSweep = now + options.sweepInterval;
            asio::post(executor, [] {
              try {
                cleanDeadClients();
              } catch (...) {
                logUnexpected("sweep", std::current_exception());
              }
            });
            handled = true;
            break;
          }
          case 1: {
            auto msg = subscription->TryReceive();
            if (!msg) break;
            if (msg->oversize > 0) {
              logging::ErrorLog("Relay message of {} bytes dropped: larger than {} bytes\n",
                                msg->oversize, redis::MaxRelayMessageBytes);
            } else {
              handleRelayPayload(msg->payload, executor);
            }
            handled = true;
            break;
          }
          case 2: {
            auto session = incommingWebsocketConnections.TryTake();
            if (!session) break;
            registerSession(session);
            announcer->Announce(std::move(session));
            handled = true;
            break;
          }
        }
      }
      ++turn;
      if (reportsAlive) {
        if (const auto now = Clock::now(); now >= nextAlive) {
          options.alive();
          nextAlive = now + options.aliveInterval;
        }
      }
      if (!handled) co_await wakeup->Wait(std::min(nextSweep, nextAlive));
    }
  }
}

}  // namespace slideshow
