// One display's live session: its WebSocket connection, the queue of messages waiting for it,
// the writer that sends them and the pings, the reader, and the session's end.
//
// An idle session keeps no coroutine: the writer runs only while there is something to write,
// the reader only while bytes arrive, and a message or ping for an idle session is written at
// once by whoever offers it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client_message.h"
#include "database/database.h"
#include "platform/error.h"
#include "platform/http/websocket.h"
#include "wakeup.h"

namespace slideshow {

// Largest inbound message, counted as the payload bytes of all its frames.
inline constexpr std::size_t maxInboundMessageBytes = 4096;
// WebSocket read buffer of a session, held only while bytes are being read.
inline constexpr std::size_t SessionReadBufferSize = 1024;
// How long a disconnect lets a session's queued messages go out.
inline constexpr std::chrono::seconds DisconnectFlushWait{5};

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

// ---------------------------------------------------------------------------------------------
// The connection

using InboundMessage = platform::http::Message;
using ReadError = platform::http::ReadError;
using InboundHandler = std::function<asio::awaitable<void>(InboundMessage)>;
using ReadEndHandler = std::function<void(const ReadError&)>;

// A session's WebSocket connection as the session uses it. Every call but the Try...Now ones
// is made on the session's executor.
class SessionSocket {
 public:
  virtual ~SessionSocket() = default;
  // Sends one text frame.
  virtual asio::awaitable<platform::Result<>> WriteText(EncodedMessage payload) = 0;
  // From any thread: sends one text frame at once when the connection can take it without
  // waiting and nothing else is being written; false (nothing sent) otherwise.
  virtual bool TryWriteTextNow(const EncodedMessage& payload);
  // Sends a ping frame with an empty payload.
  virtual asio::awaitable<platform::Result<>> Ping() = 0;
  // From any thread: the same as TryWriteTextNow for a ping.
  virtual bool TryPingNow();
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

// The session's connection over an upgraded server-side WebSocket.
std::unique_ptr<SessionSocket> NewSessionSocket(platform::http::WebSocket ws);

// ---------------------------------------------------------------------------------------------
// The session

// The messages waiting for a session's writer, oldest first. Not synchronised (the session
// guards it); its slots are allocated only while something is queued, because most sessions
// are idle and most messages to an idle session go out at once without being queued.
class MessageRing {
 public:
  static constexpr std::size_t Capacity = 20;

  // False when full.
  bool Push(const EncodedMessage& msg);
  // The oldest message; null when empty.
  EncodedMessage Pop();
  std::size_t Size() const noexcept { return size_; }
  void Clear() noexcept;

 private:
  std::unique_ptr<EncodedMessage[]> slots_;
  std::uint8_t head_ = 0;
  std::uint8_t size_ = 0;
};

// Publishes a client's download progress on the relay: client id, food bank id, progress
// (0..100) and the receive time in Unix milliseconds.
using DownloadProgressPublisher = std::function<asio::awaitable<platform::Result<>>(
    std::int64_t cid, std::int64_t foodbankID, double progress, std::int64_t timeMillis)>;

struct SessionOptions {
  // How far each sign of life (a pong, a message) moves a session's read deadline.
  Clock::duration readTimeout = std::chrono::seconds(30);
  // Empty: a download progress is logged as not relayed.
  DownloadProgressPublisher publishDownloadProgress;
};

// A signal raised at most once.
class SessionSignal {
 public:
  // True for the call that raised it.
  bool Raise() { return !raised_.exchange(true, std::memory_order_acq_rel); }
  bool IsRaised() const { return raised_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> raised_{false};
};

// One live session. Always owned through a shared_ptr; the registry holds it while it lives.
class SlideshowConnection : public std::enable_shared_from_this<SlideshowConnection> {
 public:
  static constexpr std::size_t QueueCapacity = MessageRing::Capacity;
  enum class OfferResult : std::uint8_t { Queued, Written, Full, Closed };
  // Called once, on the session's executor, when the session has ended; with what escaped its
  // writer, if anything did.
  using EndHandler = std::function<void(std::exception_ptr failure)>;

  // `executor` is the connection's: the writer, the reader and the connection's calls run on
  // it.
  SlideshowConnection(asio::any_io_executor executor,
                      std::shared_ptr<const database::SlideshowClient> client,
                      std::unique_ptr<SessionSocket> conn,
                      std::shared_ptr<const SessionOptions> options = nullptr);
  SlideshowConnection(const SlideshowConnection&) = delete;
  SlideshowConnection& operator=(const SlideshowConnection&) = delete;

  std::int64_t ClientID() const noexcept { return clientID_; }
  std::int64_t FoodbankID() const noexcept { return foodbankID_; }
  const database::SlideshowClient& Client() const noexcept { return *client_; }

  // Starts reading. `ended` is called when the session ends: the reader ended, a disconnect
  // came, the queue was closed and drained, or a write failed; at once when the session has
  // already ended. Call on the session's executor, once.
  void Start(EndHandler ended);

  // From any thread, never waits: a message for an idle session is written at once, otherwise
  // queued while fewer than `limit` (at most QueueCapacity) wait. The room test and the adding
  // are one step, so concurrent offers never overfill the queue.
  OfferResult Offer(const EncodedMessage& msg, std::size_t limit = QueueCapacity);

  // Closes the queue (once: a repeated disconnect does nothing), lets what is queued go out
  // within DisconnectFlushWait when `flush`, then raises DisconnectEvent, which ends the
  // session. A writer still stuck in a write then has its connection closed.
  asio::awaitable<void> Disconnect(bool flush);

  // From any thread: the ping time has come. The ping goes out at once when nothing is being
  // written, otherwise after the write in progress.
  void PingDue();

  // From any thread: the reader has ended; the session ends.
  void ReadSideClosed();
  // Whether the reader has ended: the peer closed, went away or stopped answering.
  bool ReadHasEnded() const noexcept { return ReadClosed.IsRaised(); }

  // False once the session has ended; the next sweep removes it.
  bool IsRunning() const noexcept { return Running.load(std::memory_order_acquire); }
  // Ends the session without its end handler (the teardown's own first step).
  void MarkEnded();

  // Messages queued and not yet taken by the writer.
  std::size_t Unsent() const;
  bool QueueClosed() const;

  // From any thread: closes the connection on its executor, which fails a write in progress.
  void CloseConnection();
  // From any thread: closes the connection if the session is still running `grace` from now.
  // After the reader has ended, a writer that long in a write is stuck on a peer that stopped
  // reading; closing fails the write.
  void CloseConnectionIfRunningAfter(Clock::duration grace);

 private:
  enum class Step : std::uint8_t { Idle, Stopped, ReadClosed, Disconnect, Ping, Message, Drained };
  struct WriterStep {
    Step step;
    EncodedMessage message;  // for Step::Message
  };

  // Under mutex_: whether a writer turn must be started for the work just added.
  bool claimWriterLocked();
  void startWriter();
  static asio::awaitable<void> runWriter(std::shared_ptr<SlideshowConnection> self);
  asio::awaitable<void> writerTurn();
  WriterStep nextStep();
  void writeDone();
  void endWriter(std::exception_ptr failure) noexcept;
  asio::awaitable<bool> waitFlushed(Clock::time_point deadline);
  void startReader();
  void extendReadDeadline();

  friend struct ReaderLink;

  const std::int64_t clientID_;
  const std::int64_t foodbankID_;
  const std::shared_ptr<const database::SlideshowClient> client_;
  const std::shared_ptr<const SessionOptions> options_;
  const asio::any_io_executor executor_;
  const std::unique_ptr<SessionSocket> conn_;

  SessionSignal DisconnectEvent;
  SessionSignal ReadClosed;
  std::atomic<bool> Running{true};

  mutable std::mutex mutex_;
  MessageRing queue_;
  EndHandler ended_;
  std::exception_ptr endFailure_;  // what ended the writer before Start
  Wakeup* flushWaiter_ = nullptr;
  bool queueClosed_ = false;
  bool writerActive_ = false;  // a writer turn is scheduled or running
  bool writing_ = false;       // the writer is writing a message or a ping
  bool pingDue_ = false;
  bool writerEnded_ = false;
  bool started_ = false;
};

// Why the reader ended: info "Websocket closed ..." for a close 1000/1001 from the client or a
// connection closed locally (by the session's teardown), error "Websocket read error ..."
// otherwise.
void logReadError(std::int64_t clientID, const ReadError& err);

// Handles one inbound text message of client `cli`, read at `now`: a download progress is
// clamped and published with `publish`, anything else is logged and ignored. Nothing is
// answered.
asio::awaitable<void> handleClientMessage(const DownloadProgressPublisher& publish,
                                          std::shared_ptr<const database::SlideshowClient> cli,
                                          std::string data,
                                          std::chrono::system_clock::time_point now);

}  // namespace slideshow
