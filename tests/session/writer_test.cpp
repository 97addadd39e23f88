// The session's writer on an in-memory connection (what it sends, and each way a session ends),
// the reader's end lines, and the handling of inbound client messages.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "session_test_util.h"

namespace {

using namespace slideshow::testing;
using platform::http::ReadFailure;
using slideshow::ReadError;
using Offered = slideshow::SlideshowConnection::OfferResult;

// A connection that records what the writer sends; writes and pings can be made to fail. It
// never takes a write at once, so every message goes through the session's queue and writer.
class MemorySocket final : public slideshow::SessionSocket {
 public:
  // Shared by the test and the socket: the session owns the socket through a unique_ptr, so the
  // test keeps this state to set faults and to look at the outcome after the session is gone. The
  // mutex is needed because the writer and the reader run on the runner's threads while the test
  // thread polls.
  struct State {
    std::mutex mutex;
    std::vector<std::string> frames;
    int pings = 0;
    bool closed = false;
    // A failed write returns before it is recorded, so a lost message never shows up in `frames`.
    bool failWrites = false;
    // A failed ping is still counted in `pings`, since the count goes up before this flag is
    // looked at.
    bool failPings = false;
    // False: reading as the base class does it, which ends at once.
    bool readable = true;
    // Set once StartReading has kept the callbacks. Tests wait for it to know that the session's
    // start has got that far.
    bool reading = false;
  };

  explicit MemorySocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

  asio::awaitable<platform::Result<>> WriteText(slideshow::EncodedMessage payload) override {
    // Holding a lock_guard in a coroutine is fine here because the body never suspends: the lock
    // is released on the thread that took it.
    std::lock_guard lock(state_->mutex);
    if (state_->failWrites) co_return platform::Fail("write: broken pipe");
    state_->frames.push_back(*payload);
    co_return platform::Result<>{};
  }
  asio::awaitable<platform::Result<>> Ping() override {
    std::lock_guard lock(state_->mutex);
    ++state_->pings;
    if (state_->failPings) co_return platform::Fail("write: broken pipe");
    co_return platform::Result<>{};
  }
  void Close() noexcept override {
    std::lock_guard lock(state_->mutex);
    // Only noted, nothing is torn down, so a test can assert whether anybody closed the
    // connection.
    state_->closed = true;
  }
  // Keeps the callbacks, and with them the reader, until the session goes: dropping them would
  // end the session as a reader that ended does.
  void StartReading(slideshow::InboundHandler onMessage, slideshow::ReadEndHandler onEnd) override {
    {
      // The inner block releases the mutex before the base class is called, so whatever that call
      // sets off can lock the state again.
      std::lock_guard lock(state_->mutex);
      if (state_->readable) {
        state_->reading = true;
        onMessage_ = std::move(onMessage);
        onEnd_ = std::move(onEnd);
        return;
      }
    }
    // Reached only when `readable` is false. The callbacks have not been moved from on this path,
    // because the branch that takes them returns.
    SessionSocket::StartReading(std::move(onMessage), std::move(onEnd));
  }

 private:
  std::shared_ptr<State> state_;
  slideshow::InboundHandler onMessage_;
  slideshow::ReadEndHandler onEnd_;
};

// Faults in `conn` are set before Open, or under its mutex once the session runs. Members are
// destroyed in reverse order: the fixture's reference to the session goes first, while both
// contexts still exist, and the log capture goes last.
struct WriterFixture : ::testing::Test {
  // Client 41's session on `executor`: the runner's strand, or `paused` when the test decides
  // when the writer runs.
  void Open(asio::any_io_executor executor) {
    auto client = std::make_shared<slideshow::database::SlideshowClient>();
    client->ID = 41;
    client->FoodbankID = 7;
    // The socket gets a copy of the `conn` pointer, so the fixture's helpers see what the session
    // does to it.
    session = std::make_shared<slideshow::SlideshowConnection>(
        std::move(executor), client, std::make_unique<MemorySocket>(conn));
  }

  // Runs what is ready on `paused` (a writer turn, a start) on this thread.
  void RunPaused() {
    // A poll that runs out of work leaves the context stopped, and a stopped context runs nothing.
    // Without the restart a second RunPaused could return without giving the writer its turn.
    paused.restart();
    // poll runs only handlers that are ready and does not wait for more, so the test regains
    // control as soon as the session has nothing left to do.
    paused.poll();
  }

  static slideshow::EncodedMessage Msg(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
  }
  std::vector<std::string> Frames() {
    // Returns a copy made under the lock, so the caller can compare it while the writer goes on
    // appending.
    std::lock_guard lock(conn->mutex);
    return conn->frames;
  }
  int Pings() {
    std::lock_guard lock(conn->mutex);
    return conn->pings;
  }
  bool Closed() {
    std::lock_guard lock(conn->mutex);
    return conn->closed;
  }
  bool Reading() {
    std::lock_guard lock(conn->mutex);
    return conn->reading;
  }

  LogCapture log;
  Runner runner{2};
  // The runner has two threads; the strand keeps the session's handlers from running at the same
  // time.
  asio::any_io_executor strand = asio::make_strand(runner.Context());
  // Never run by a thread of its own.
  asio::io_context paused;
  std::shared_ptr<MemorySocket::State> conn = std::make_shared<MemorySocket::State>();
  std::shared_ptr<slideshow::SlideshowConnection> session;
};

TEST_F(WriterFixture, SendsQueuedMessagesInOrderUntilTheReadSideCloses) {
  Open(strand);
  auto end = StartSession(strand, session);
  ASSERT_TRUE(Eventually([&] { return Reading(); }));
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_EQ(session->Offer(Msg(text)), Offered::Queued);
  }
  ASSERT_TRUE(Eventually([&] { return Frames().size() == 3; }));
  EXPECT_EQ(Frames(), (std::vector<std::string>{"one", "two", "three"}));
  // An empty queue does not end the session: it keeps running until something ends it, here the
  // read side.
  EXPECT_TRUE(session->IsRunning());
  EXPECT_FALSE(end->done.load());

  session->ReadSideClosed();
  ASSERT_TRUE(end->WaitDone());
  EXPECT_EQ(end->Failure(), nullptr);
  EXPECT_FALSE(session->IsRunning());
  EXPECT_EQ(log.Info(),
            std::vector<std::string>{"Read side closed for client 41. Closing connection"});
  // The session never closes the connection itself: that is the handler's teardown.
  EXPECT_FALSE(Closed());
}

// Uses the paused context so that the number in the log line is exact: three messages are queued,
// the writer gets no turn before the disconnect, and the line reports 3.
TEST_F(WriterFixture, DisconnectReportsAndDiscardsUnsentMessages) {
  Open(paused.get_executor());
  auto end = StartSession(paused.get_executor(), session);
  RunPaused();
  ASSERT_TRUE(Reading());
  // The writer has not run yet: all three wait in the queue.
  for (const char* text : {"a", "b", "c"}) ASSERT_EQ(session->Offer(Msg(text)), Offered::Queued);
  ASSERT_EQ(session->Unsent(), 3u);

  // Disconnect(false) does not wait for the writer. It completes on the runner while the paused
  // context stands still, which leaves the queue closed but the session not yet ended.
  runner.Await(session->Disconnect(false));
  EXPECT_TRUE(session->QueueClosed());
  EXPECT_FALSE(end->done.load());
  RunPaused();
  ASSERT_TRUE(end->WaitDone());
  EXPECT_EQ(end->Failure(), nullptr);
  EXPECT_EQ(log.Info(), std::vector<std::string>{DisconnectLine(41, 3)});
  EXPECT_TRUE(Frames().empty());
  EXPECT_EQ(session->Unsent(), 0u);
  EXPECT_FALSE(session->IsRunning());
  EXPECT_EQ(session->Offer(Msg("late")), Offered::Closed);
  EXPECT_FALSE(Closed());
}

TEST_F(WriterFixture, ClosedQueueIsFlushedThenTheSessionEndsSilently) {
  Open(paused.get_executor());
  auto end = StartSession(paused.get_executor(), session);
  RunPaused();
  ASSERT_EQ(session->Offer(Msg("last words")), Offered::Queued);
  ASSERT_EQ(session->Offer(Msg("goodbye")), Offered::Queued);

  // A flushing disconnect closes the queue, then waits for the writer to drain it. It runs on
  // a context of its own, so that the writer finds the queue closed and drained before the
  // disconnect goes on to raise its event.
  asio::io_context disconnecting;
  // The future lets the test ask, without blocking, whether the disconnect has finished.
  auto disconnected = asio::co_spawn(disconnecting, session->Disconnect(true), asio::use_future);
  // Runs the disconnect up to the point where it waits for the writer: the queue is closed, both
  // messages are still unsent and the future is not ready.
  disconnecting.poll();
  ASSERT_TRUE(session->QueueClosed());
  EXPECT_EQ(session->Unsent(), 2u);
  EXPECT_EQ(disconnected.wait_for(0s), std::future_status::timeout);
  // One run of the paused context is enough for the writer to send both messages, find the queue
  // closed and empty, and end the session.
  RunPaused();
  EXPECT_TRUE(end->done.load());
  disconnecting.restart();
  disconnecting.poll();
  ASSERT_EQ(disconnected.wait_for(0s), std::future_status::ready);
  // Rethrows anything the disconnect threw, which would otherwise go unnoticed.
  disconnected.get();

  EXPECT_EQ(end->Failure(), nullptr);
  EXPECT_EQ(Frames(), (std::vector<std::string>{"last words", "goodbye"}));
  // Unlike a disconnect that discards messages, a flushed one writes no line at all.
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(session->IsRunning());
  // Drained in time: nothing had to be cut off.
  EXPECT_FALSE(Closed());
}

TEST_F(WriterFixture, FailedDataWriteEndsTheSession) {
  conn->failWrites = true;
  Open(strand);
  auto end = StartSession(strand, session);
  ASSERT_TRUE(Eventually([&] { return Reading(); }));
  ASSERT_EQ(session->Offer(Msg("lost")), Offered::Queued);
  ASSERT_TRUE(end->WaitDone());
  EXPECT_EQ(end->Failure(), nullptr);
  EXPECT_EQ(log.Errors(), std::vector<std::string>{
                              "Websocket write error for client 41. Error write: broken pipe"});
  // The write error is the only reason logged: ending this way adds no "Read side closed" line.
  EXPECT_TRUE(log.Info().empty());
  EXPECT_FALSE(session->IsRunning());
  EXPECT_EQ(session->Offer(Msg("after")), Offered::Closed);
}

TEST_F(WriterFixture, PingsKeepTheirPeriodAndAFailedPingDoesNotEndTheSession) {
  constexpr auto interval = 40ms;
  slideshow::HubOptions options;
  options.pingInterval = interval;
  slideshow::Hub hub(runner.Executor(), options);
  Open(strand);
  // Taken before the session starts, so the measured time is never shorter than the session's own.
  // The lower bounds below therefore hold on a slow machine too: three pings need at least 3 * 40
  // = 120 ms.
  const auto start = Clock::now();
  auto end = StartSession(strand, session, &hub);
  ASSERT_TRUE(Eventually([&] { return Pings() >= 1; }));
  // The first ping comes one interval after the start, not at once.
  EXPECT_GE(Clock::now() - start, interval);
  ASSERT_TRUE(Eventually([&] { return Pings() >= 3; }));
  // Never more often than once an interval.
  EXPECT_GE(Clock::now() - start, 3 * interval);

  {
    // The session is already running and may be in Ping on another thread, so the flag is changed
    // under the lock.
    std::lock_guard lock(conn->mutex);
    conn->failPings = true;
  }
  // Waits for two failures, not one: the second shows that pinging goes on after the first.
  ASSERT_TRUE(Eventually(
      [&] { return log.Count("Error sending ping to client 41. Error write: broken pipe") >= 2; }));
  EXPECT_TRUE(session->IsRunning());
  EXPECT_FALSE(end->done.load());
  // Data still goes out after failed pings.
  ASSERT_EQ(session->Offer(Msg("still here")), Offered::Queued);
  ASSERT_TRUE(Eventually([&] { return Frames() == std::vector<std::string>{"still here"}; }));

  session->ReadSideClosed();
  ASSERT_TRUE(end->WaitDone());
  EXPECT_EQ(end->Failure(), nullptr);
}

TEST_F(WriterFixture, ADefaultConnectionEndsReadingAndTheSessionAtOnce) {
  // A connection without a reading side: the reader logs and the session ends at once.
  conn->readable = false;
  Open(strand);
  auto end = StartSession(strand, session);
  ASSERT_TRUE(end->WaitDone());
  EXPECT_EQ(end->Failure(), nullptr);
  EXPECT_FALSE(session->IsRunning());
  // Two lines are expected: the reader's own error, then the session's notice that its read side
  // closed.
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"Websocket read error for client 41. Error "
                                                   "websocket: the connection cannot be read"});
  EXPECT_EQ(log.Info(),
            std::vector<std::string>{"Read side closed for client 41. Closing connection"});
}

// ---- logReadError ----

TEST(LogReadError, ChoosesTheLogByHowReadingEnded) {
  // `info` tells which log gets the line; the other log must stay empty.
  struct Case {
    ReadError err;
    bool info;
  };
  // The kind of failure alone does not decide. Of the received closes, 1000 and 1001 are
  // informational, while 1002, 1005 and 4000 are errors; closing locally is informational as well.
  const Case cases[] = {
      {{ReadFailure::CloseReceived, 1000, "websocket: close 1000 (normal closure)"}, true},
      {{ReadFailure::CloseReceived, 1001, "websocket: close 1001 (going away)"}, true},
      {{ReadFailure::LocallyClosed, 0, "websocket: connection closed locally"}, true},
      {{ReadFailure::CloseReceived, 1005, "websocket: close 1005 (no status)"}, false},
      {{ReadFailure::CloseReceived, 4000, "websocket: close 4000"}, false},
      {{ReadFailure::CloseReceived, 1002, "websocket: close 1002 (protocol error)"}, false},
      {{ReadFailure::DeadlinePassed, 0, "websocket: read deadline passed"}, false},
      {{ReadFailure::LimitExceeded, 0, "websocket: read limit exceeded"}, false},
      {{ReadFailure::ProtocolViolation, 0, "websocket: unmasked client frame"}, false},
      {{ReadFailure::ConnectionLost, 0, "websocket: unexpected EOF"}, false},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that lines of earlier cases do not count.
    LogCapture log;
    slideshow::logReadError(12, c.err);
    if (c.info) {
      EXPECT_EQ(log.Info(),
                std::vector<std::string>{"Websocket closed for client 12. " + c.err.message});
      EXPECT_TRUE(log.Errors().empty());
    } else {
      EXPECT_EQ(log.Errors(), std::vector<std::string>{
                                  "Websocket read error for client 12. Error " + c.err.message});
      EXPECT_TRUE(log.Info().empty());
    }
  }
}

// ---- handleClientMessage ----

struct Published {
  std::int64_t cid, foodbankID;
  double progress;
  std::int64_t timeMillis;
};

// Calls handleClientMessage directly, with a publisher that records its arguments in place of a
// relay. The client has ID 3 and food bank 99, values that the message bodies do not use, so a
// test can tell whose identity was published.
struct ClientMessages : ::testing::Test {
  void SetUp() override {
    client = std::make_shared<slideshow::database::SlideshowClient>();
    client->ID = 3;
    client->FoodbankID = 99;
    publish = [this](std::int64_t cid, std::int64_t foodbankID, double p,
                     std::int64_t ms) -> asio::awaitable<platform::Result<>> {
      std::lock_guard lock(mutex);
      // Recorded before the failure is returned, so a failed publication still counts as an
      // attempt.
      published.push_back({cid, foodbankID, p, ms});
      if (failPublish) co_return platform::Fail("connection refused");
      co_return platform::Result<>{};
    };
  }

  void Handle(const std::string& data, std::chrono::system_clock::time_point now) {
    // Await returns when the handling is done, which is why the tests read `published` and replace
    // `publish` without taking the mutex.
    runner.Await(slideshow::handleClientMessage(publish, client, data, now));
  }

  LogCapture log;
  Runner runner{1};
  std::shared_ptr<slideshow::database::SlideshowClient> client;
  slideshow::DownloadProgressPublisher publish;
  std::mutex mutex;
  std::vector<Published> published;
  bool failPublish = false;
};

TEST_F(ClientMessages, DownloadProgressIsClampedAndPublishedForTheSessionsOwnClient) {
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123999));
  // Above and below the range, a fraction kept as it is, and a body that names another client: 77
  // and 5 in the last one are ignored in favour of 3 and 99.
  const std::pair<std::string, double> cases[] = {
      {R"({"progress":150})", 100},
      {R"({"progress":-3})", 0},
      {R"({"progress":42.5})", 42.5},
      {R"({"clientID":77,"fbID":5,"progress":7})", 7},
  };
  for (const auto& [body, expected] : cases) {
    const std::string data = slideshow::EncodeWSMessage(5, body);
    Handle(data, now);
  }
  // Must be an ASSERT: the loop below uses the same index into `cases`, which has four entries.
  ASSERT_EQ(published.size(), 4u);
  for (std::size_t i = 0; i < published.size(); ++i) {
    EXPECT_EQ(published[i].cid, 3);
    EXPECT_EQ(published[i].foodbankID, 99);
    EXPECT_EQ(published[i].progress, cases[i].second) << cases[i].first;
    EXPECT_EQ(published[i].timeMillis, 1700000000123);  // whole milliseconds, truncated
  }
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ClientMessages, IgnoredUnreadableAndBadMessagesPublishNothing) {
  const auto now = std::chrono::system_clock::now();
  Handle(R"({"messageType":2,"body":"x"})", now);
  // The key is matched whatever its case, so this is read as type 1 and ignored as such.
  Handle(R"({"MESSAGETYPE":1})", now);
  // A bare null is readable: it counts as a message of type 0 and not as a parse error.
  Handle("null", now);
  Handle("not json", now);
  // 5.0 is not accepted as the integer 5, so the whole message is unreadable and its body is never
  // looked at.
  Handle(R"({"messageType":5.0,"body":"{}"})", now);
  Handle(R"({"messageType":5,"body":""})", now);
  // The body is JSON text inside a JSON string, hence the escaped quotes. A missing progress and,
  // in the next message, a null one give the same error.
  Handle(R"({"messageType":5,"body":"{\"other\":1}"})", now);
  Handle(R"({"messageType":5,"body":"{\"progress\":null}"})", now);
  EXPECT_TRUE(published.empty());

  const auto info = log.Info();
  // One line for each message handled, so the index into `info` is the message's position above.
  ASSERT_EQ(info.size(), 8u);
  EXPECT_EQ(info[0], "Ignoring message type 2 from slideshow client 3");
  EXPECT_EQ(info[1], "Ignoring message type 1 from slideshow client 3");
  EXPECT_EQ(info[2], "Ignoring message type 0 from slideshow client 3");
  // Only the start is compared, as the rest is the parser's own wording.
  EXPECT_TRUE(info[3].starts_with("Unreadable message from slideshow client 3. Error ")) << info[3];
  EXPECT_TRUE(info[4].starts_with("Unreadable message from slideshow client 3. Error ")) << info[4];
  EXPECT_TRUE(info[5].starts_with("Bad download progress from slideshow client 3. Error "))
      << info[5];
  EXPECT_TRUE(info[6].starts_with("Bad download progress from slideshow client 3. Error "))
      << info[6];
  EXPECT_EQ(info[6], "Bad download progress from slideshow client 3. Error progress missing");
  EXPECT_EQ(info[7], "Bad download progress from slideshow client 3. Error progress missing");
  EXPECT_TRUE(log.Errors().empty());
}

TEST_F(ClientMessages, AProgressThatCannotBeRelayedIsAnErrorLine) {
  struct Case {
    const char* name;
    bool hasPublisher;
    // How many times the publisher must have been called: once when it fails, not at all when
    // there is none.
    std::size_t tried;
    std::string line;
  };
  const Case cases[] = {
      {"publication fails", true, 1,
       "Failed to relay download progress for client 3. Error connection refused"},
      {"no publisher", false, 0,
       "Failed to relay download progress for client 3. Error no download progress publisher"},
  };
  failPublish = true;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    published.clear();
    // Not restored afterwards, so the case without a publisher has to come last.
    if (!c.hasPublisher) publish = nullptr;
    Handle(slideshow::EncodeWSMessage(5, R"({"progress":10})"), std::chrono::system_clock::now());
    EXPECT_EQ(published.size(), c.tried);
    const auto errors = log.Errors();
    // The capture spans the whole test, unlike `published`, which is cleared for each case; each
    // case adds exactly one error line.
    ASSERT_EQ(errors.size(), i + 1);
    EXPECT_EQ(errors.back(), c.line);
  }
  EXPECT_TRUE(log.Info().empty());
}

}  // namespace
