// The connection hub: the client message codec, the live-session record, the registry of live
// sessions with its fan-out, disconnect and sweep, and the relay dispatch loop that feeds it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "platform/error.h"
#include "platform/http/websocket.h"
#include "platform/redis/client.h"
#include "redis/redis_const.h"
#include "redis/redis_messageTypes.h"

namespace slideshow {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Client messages

// The one message of the client protocol, in both directions.
struct WSMessage {
  std::int64_t MType = 0;
  std::string Body;
};

// An encoded outbound message, built once per event and shared by every session that gets it.
using EncodedMessage = std::shared_ptr<const std::string>;

// {"messageType":N,"body":"..."} with the HTML-safe escapes; never fails (bytes that are not
// valid UTF-8 become U+FFFD).
std::string EncodeWSMessage(std::int64_t messageType, std::string_view body);
inline std::string EncodeWSMessage(const WSMessage& m) {
  return EncodeWSMessage(m.MType, m.Body);
}

// Strict decoding of an inbound text message; the error says why it is unreadable.
platform::Result<WSMessage> DecodeWSMessage(std::string_view data);

// The progress of a download-progress body, clamped to 0..100; "progress missing" when the
// body has none.
platform::Result<double> parseDownloadProgress(std::string_view body);

// ---------------------------------------------------------------------------------------------
// Protocol constants

// Period of the writer's pings, 10 s. Process-wide so that tests can shorten it; set it before
// sessions start.
extern std::atomic<Clock::duration> pingInterval;
// How far each sign of life moves a session's read deadline, 30 s. Set at start and not
// changed afterwards (tests shorten it before their sessions start).
extern std::atomic<Clock::duration> readTimeout;
// Largest inbound message, counted as the payload bytes of all its frames.
inline constexpr std::size_t maxInboundMessageBytes = 4096;

// A token bucket for one session's inbound messages: 20 a second, bursts of 40. What it refuses
// is dropped unhandled; the count comes out in a warning at most once a minute.
class InboundRate {
 public:
  static constexpr double PerSecond = 20;
  static constexpr double Burst = 40;
  static constexpr std::chrono::seconds ReportEvery{60};

  explicit InboundRate(Clock::time_point now) : refilled_(now) {}
  // True when the message may be handled; otherwise it is counted as dropped.
  bool Admit(Clock::time_point now);
  // Drops not yet reported, once a minute has passed since the last report (or `final`);
  // zero when there is nothing to say.
  std::uint64_t TakeReport(Clock::time_point now, bool final = false);

 private:
  double tokens_ = Burst;
  Clock::time_point refilled_;
  Clock::time_point reported_{};
  std::uint64_t dropped_ = 0;
};
// WebSocket read buffer of a session.
inline constexpr std::size_t sessionReadBufferSize = 1024;

// ---------------------------------------------------------------------------------------------
// Waking one coroutine from any thread

// An auto-reset event for one waiting coroutine. Notify may come from any thread; a notify
// while nobody waits is kept for the next Wait. The waiter is parked on a timer whose expiry is
// its deadline and a notify cancels it, so a wake-up reuses the operation the waiter set up and
// allocates nothing on the notifying side.
class Wakeup {
 public:
  explicit Wakeup(asio::any_io_executor executor) : timer_(std::move(executor)) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Notify();
  asio::any_io_executor Executor() { return timer_.get_executor(); }
  // True when a notification was taken, false when the deadline came first. At most one
  // coroutine waits at a time; the wait ignores per-operation cancellation.
  asio::awaitable<bool> Wait(Clock::time_point deadline);

 private:
  std::mutex mutex_;
  asio::steady_timer timer_;
  bool parked_ = false;
  bool notified_ = false;
};

// ---------------------------------------------------------------------------------------------
// The session record

using InboundMessage = platform::http::Message;
using ReadError = platform::http::ReadError;
using InboundHandler = std::function<asio::awaitable<void>(InboundMessage)>;
using ReadEndHandler = std::function<void(const ReadError&)>;

// A session's WebSocket connection, as the hub and the session's writer and reader use it.
// Every call is made on the connection's executor.
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;
  // Sends one text frame.
  virtual asio::awaitable<platform::Result<>> WriteText(EncodedMessage payload) = 0;
  // From any thread: sends one text frame at once when the connection can take it without
  // waiting and nothing else is being written; false (nothing sent) otherwise.
  virtual bool TryWriteTextNow(const EncodedMessage& payload);
  // Sends a ping frame with an empty payload.
  virtual asio::awaitable<platform::Result<>> Ping() = 0;
  // Closes the TCP connection at once, without a close frame.
  virtual void Close() noexcept = 0;

  // Reading. The defaults describe a connection that cannot be read: StartReading ends at
  // once with ConnectionLost.
  virtual void SetReadLimit(std::size_t bytes);
  virtual void SetReadDeadline(Clock::time_point deadline);
  // Called for every pong frame received.
  virtual void SetPongHandler(std::function<void()> onPong);
  // Reads in the background: `onMessage` is awaited for each complete message, one at a time
  // and in arrival order; `onEnd` is called once, with the failure that ended reading.
  virtual void StartReading(InboundHandler onMessage, ReadEndHandler onEnd);
};

// The hub's connection over an upgraded server-side WebSocket.
std::unique_ptr<ClientConnection> NewWebSocketConnection(platform::http::WebSocket ws);

// A session's write queue (capacity 20). Producers on any thread add without ever waiting; the
// session's writer takes messages out; a disconnect closes it at most once and may wait for it
// to drain.
class WriteQueue {
 public:
  static constexpr std::size_t Capacity = 20;
  enum class PushResult : std::uint8_t { Queued, Written, Full, Closed };

  explicit WriteQueue(asio::any_io_executor writerExecutor) : writer_(std::move(writerExecutor)) {}

  // Adds msg when fewer than `limit` (at most Capacity) messages are waiting and the queue is
  // open; the room test and the adding are one step.
  PushResult TryPush(const EncodedMessage& msg, std::size_t limit = Capacity);
  // Like TryPush, but when nothing is queued and the writer holds no message, `writeNow` is
  // offered the message first, under the queue's lock so that nothing can overtake it; Written
  // when it took it.
  template <class WriteNow>
  PushResult TryPushOrWrite(const EncodedMessage& msg, std::size_t limit, WriteNow&& writeNow);
  // The oldest message; null when empty. The writer holds it until WriterDone.
  EncodedMessage TryPop();
  // The writer starts a write of its own (a ping); it holds the connection until WriterDone.
  void WriterBusy();
  // The writer has finished with the message it took, or its own write.
  void WriterDone();
  // The writer has ended: what is still queued is dropped, and the writer holds nothing.
  void Discard();
  // True for the one call that closed the queue; later messages are refused, queued ones stay.
  bool Close();
  bool IsClosed() const;
  bool ClosedAndEmpty() const;
  std::size_t Size() const;

  // Waits until the queue is empty and the writer holds nothing, or the deadline passes; true
  // when flushed. One waiter at a time (the disconnect that closed the queue).
  asio::awaitable<bool> WaitFlushed(Clock::time_point deadline);

  // Notified on every added message, on Close and by the session's signals.
  Wakeup& WriterWakeup() { return writer_; }

 private:
  mutable std::mutex mutex_;
  std::uint8_t head_ = 0;
  std::uint8_t size_ = 0;
  bool closed_ = false;
  bool writerHolds_ = false;  // the writer is writing a taken message or a ping
  Wakeup* flushWaiter_ = nullptr;
  // Capacity slots, held only while something is queued: most sessions are idle, and most
  // messages to an idle session go out at once without being queued.
  std::unique_ptr<EncodedMessage[]> ring_;
  Wakeup writer_;
};

template <class WriteNow>
WriteQueue::PushResult WriteQueue::TryPushOrWrite(const EncodedMessage& msg, std::size_t limit,
                                                  WriteNow&& writeNow) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return PushResult::Closed;
    if (size_ == 0 && !writerHolds_ && writeNow(msg)) return PushResult::Written;
    if (size_ >= std::min(limit, Capacity)) return PushResult::Full;
    if (!ring_) ring_ = std::make_unique<EncodedMessage[]>(Capacity);
    ring_[(head_ + size_) % Capacity] = msg;
    ++size_;
  }
  writer_.Notify();
  return PushResult::Queued;
}

// A signal raised at most once. Raising it wakes the session's writer and never waits.
class SessionSignal {
 public:
  explicit SessionSignal(Wakeup& writer) : writer_(writer) {}
  // True for the call that raised it.
  bool Raise();
  bool IsRaised() const { return raised_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> raised_{false};
  Wakeup& writer_;
};

// What the session's writer handles next.
enum class WriterEvent : std::uint8_t {
  ReadClosed,  // the reader ended
  Disconnect,  // a disconnect raised DisconnectEvent
  Ping,        // the ping time has come
  Message,     // a message was taken from the write queue
  Drained,     // the write queue is closed and empty
};

struct WriterWake {
  WriterEvent event;
  EncodedMessage message;  // set for WriterEvent::Message
};

// One live session. Always owned through a shared_ptr.
class SlideshowConnection : public std::enable_shared_from_this<SlideshowConnection> {
 public:
  // `writerExecutor` is the executor the session's writer runs on.
  SlideshowConnection(asio::any_io_executor writerExecutor,
                      std::shared_ptr<database::SlideshowClient> client,
                      std::unique_ptr<ClientConnection> conn);
  SlideshowConnection(const SlideshowConnection&) = delete;
  SlideshowConnection& operator=(const SlideshowConnection&) = delete;

  // The client's ID and FoodbankID, kept beside the queue so that the registry's scans touch
  // one place per session.
  std::int64_t ClientID() const noexcept { return clientID_; }
  std::int64_t FoodbankID() const noexcept { return foodbankID_; }

  // For the writer: waits without polling until ReadClosed or DisconnectEvent is raised, a
  // message can be taken, the queue is closed and drained, or `pingAt` has come.
  asio::awaitable<WriterWake> NextWriterEvent(Clock::time_point pingAt);

  // The writer loop: sends queued messages and a ping every pingInterval (the first one
  // pingInterval after start) until the read side closes, a disconnect comes, the queue is
  // closed and drained, or a data write fails; then Running is false and what is still queued
  // is discarded. Runs on the connection's executor.
  asio::awaitable<void> StartConnectionHandler();

  // The reader: sets the read limit and deadline, moves the deadline on every pong and every
  // complete data message, hands text messages to handleClientMessage one at a time, and when
  // reading fails logs why (logReadError) and raises ReadClosed. Returns at once; reading goes
  // on in the background on the connection's executor, without a coroutine while the client
  // is silent. Call on the connection's executor.
  void StartReader();

  // Moves the read deadline to now plus readTimeout.
  void extendReadDeadline();

  // From any thread: closes the connection on its executor, which fails a write in progress.
  void CloseConnection();
  // From any thread: closes the connection if the writer is still running `grace` from now.
  // After the reader has ended, a writer that long in a write is stuck on a peer that stopped
  // reading; closing fails the write.
  void CloseConnectionIfRunningAfter(Clock::duration grace);

 private:
  const std::int64_t clientID_;
  const std::int64_t foodbankID_;

 public:
  WriteQueue WriteThread;
  const std::shared_ptr<database::SlideshowClient> Client;
  std::unique_ptr<ClientConnection> Conn;
  SessionSignal DisconnectEvent;
  SessionSignal ReadClosed;
  std::atomic<bool> Running{true};
};

// Why the reader ended: info "Websocket closed ..." for a close 1000/1001 from the client or a
// connection closed locally (by the session's teardown), error "Websocket read error ..."
// otherwise.
void logReadError(std::int64_t clientID, const ReadError& err);

// Publishes a client's download progress on the relay: client id, food bank id, progress
// (0..100) and the receive time in Unix milliseconds.
using DownloadProgressPublisher = std::function<asio::awaitable<platform::Result<>>(
    std::int64_t cid, std::int64_t fbID, double progress, std::int64_t timeMillis)>;
// Bound at start to redis::SendSlideshowClientDownloadProgress; tests replace it.
extern DownloadProgressPublisher publishDownloadProgress;

// Handles one inbound text message of client `cli`, read at `now`: a download progress is
// clamped and published, anything else is logged and ignored. Nothing is answered.
asio::awaitable<void> handleClientMessage(std::shared_ptr<const database::SlideshowClient> cli,
                                          std::string data,
                                          std::chrono::system_clock::time_point now);

// ---------------------------------------------------------------------------------------------
// The queue of newly opened sessions

class NewSessionQueue {
 public:
  static constexpr std::size_t Capacity = 20;
  // A burst of 19,000 upgrades takes the dispatch loop 12-15 s to register; a display left
  // waiting longer than its read timeout would be counted dead anyway.
  static constexpr std::chrono::seconds HandOffWait{30};

  // Hands a newly opened session to the dispatch loop, waiting up to `maxWait` while the queue
  // is full. Fails when the dispatch loop has stopped or no room came in time; the error line
  // naming the client has then been written and the caller ends the session.
  asio::awaitable<platform::Result<>> HandOff(std::shared_ptr<SlideshowConnection> session,
                                              Clock::duration maxWait = HandOffWait);

  // For the dispatch loop.
  std::shared_ptr<SlideshowConnection> TryTake();
  // The loop starts taking: `consumer` is notified of every hand-off until Stop.
  void Start(Wakeup* consumer);
  // The loop has stopped: waiting and later hand-offs fail. Sessions already queued stay.
  void Stop();
  bool Stopped() const;
  std::size_t Size() const;
  std::size_t Waiting() const;  // hand-offs waiting for room and not yet granted it

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor executor) : wakeup(std::move(executor)) {}
    Wakeup wakeup;
    bool granted = false;  // room is kept for this hand-off
  };
  // Under mutex_: hands free room to waiters in arrival order.
  void grantRoom();

  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<SlideshowConnection>> sessions_;
  std::deque<Waiter*> waiting_;  // hand-offs waiting for room, oldest first
  std::size_t reserved_ = 0;     // room granted to waiters that have not yet taken it
  Wakeup* consumer_ = nullptr;
  bool stopped_ = false;
};

// ---------------------------------------------------------------------------------------------
// The registry

// Cleared at shutdown and when the dispatch loop cannot subscribe; the loop runs while set.
extern std::atomic<bool> running;

// In registration order; ended sessions leave at a sweep, the others keep their order. Change
// it only through registerSession, cleanDeadClients and clearRegistry, which keep the indexes
// by food bank and by client beside it.
extern std::vector<std::shared_ptr<SlideshowConnection>> connectedClients;
// Held only for a scan or an update, never across a suspension.
extern std::shared_mutex connectedClientLock;
extern NewSessionQueue incommingWebsocketConnections;

// A fan-out queues a message only while fewer than this many are waiting.
inline constexpr std::size_t FanOutLimit = WriteQueue::Capacity - 1;
inline constexpr std::chrono::seconds DisconnectFlushWait{5};
inline constexpr std::chrono::seconds SweepInterval{30};

// The sessions of client `cid`, or with cid 0 every session of food bank `fbID`, in registry
// order. Call with connectedClientLock held.
std::vector<std::shared_ptr<SlideshowConnection>> matchingClients(std::int64_t cid,
                                                                  std::int64_t fbID);

// Queues one client message on every matching session that has room; never waits.
void sendWSMessage(std::int64_t cid, std::int64_t fbID, std::int64_t eventType,
                   std::string_view body);

// Closes every session of client `cid`: closes its write queue, with flushMessages lets the
// queued messages go out (at most 5 s per session), then raises DisconnectEvent; a writer still
// stuck in a write when the flush wait ends has its connection closed. A session whose queue
// was already closed is left alone.
asio::awaitable<void> disconnectWSClient(std::int64_t cid, bool flushMessages);

// Removes every ended session (Running false) from the registry; the others keep their order.
void cleanDeadClients();

// Empties the registry (tests and benchmarks).
void clearRegistry();

// Appends a session to the registry (the dispatch loop's registration).
void registerSession(std::shared_ptr<SlideshowConnection> session);

// The number of registered sessions, ended ones included (the live-connections gauge).
std::int64_t registeredSessionCount();

// ---------------------------------------------------------------------------------------------
// The relay dispatch loop

// The relay operations the dispatch loop uses; the defaults are the redis module's.
struct DispatchOptions {
  std::function<platform::Result<std::shared_ptr<platform::redis::Subscription>>()> connect;
  using StatusPublisher = std::function<asio::awaitable<platform::Result<>>(
      redis::SLIDESHOW_CLIENT_STATUS_TYPE, std::int64_t)>;
  // Runs beside the loop, a bounded number at a time: registering never waits for it.
  StatusPublisher publishStatus;
  Clock::duration sweepInterval = SweepInterval;
  // Relay messages left waiting this long for the loop are logged as a stall.
  Clock::duration relayStallLimit = std::chrono::seconds(5);
  // Called once, when a server first confirms the relay subscription.
  std::function<void()> subscribed;
  // Called from the loop's own turns every `aliveInterval` (zero: never), so that a watchdog
  // that stops hearing it knows the loop is wedged.
  std::function<void()> alive;
  Clock::duration aliveInterval{};
};

DispatchOptions DefaultDispatchOptions();

// Subscribes to the relay, then registers new sessions, routes relay events and starts the
// sweeps until `running` is found cleared. Clears `running` when it cannot subscribe.
asio::awaitable<void> websocketLoop();
asio::awaitable<void> websocketLoop(DispatchOptions options);

// Routes one decoded relay envelope to the fan-out and, for a deleted client, the disconnect.
asio::awaitable<void> handleServerSentMessage(redis::RedisSlideshowWrapper msg);

}  // namespace slideshow
