// The session's writer loop on an in-memory connection, the reader's end lines, and the
// handling of inbound client messages.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "session_test_util.h"

namespace {

using namespace sessiontest;
using platform::http::ReadFailure;
using slideshow::ReadError;

// A connection that records what the writer sends; writes and pings can be made to fail.
class MemoryConnection final : public slideshow::ClientConnection {
 public:
  struct State {
    std::mutex mutex;
    std::vector<std::string> frames;
    int pings = 0;
    bool closed = false;
    bool failWrites = false;
    bool failPings = false;
  };

  explicit MemoryConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

  asio::awaitable<platform::Result<>> WriteText(slideshow::EncodedMessage payload) override {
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
    state_->closed = true;
  }

 private:
  std::shared_ptr<State> state_;
};

struct WriterFixture : ::testing::Test {
  void SetUp() override {
    auto client = std::make_shared<database::SlideshowClient>();
    client->ID = 41;
    client->FoodbankID = 7;
    conn = std::make_shared<MemoryConnection::State>();
    strand = asio::make_strand(runner.Context());
    session = std::make_shared<slideshow::SlideshowConnection>(
        strand, client, std::make_unique<MemoryConnection>(conn));
  }

  // Runs the writer on the session's strand; the future is ready when the loop has returned.
  std::future<void> StartWriter() {
    return asio::co_spawn(strand, session->StartConnectionHandler(), asio::use_future);
  }

  static slideshow::EncodedMessage Msg(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
  }
  std::vector<std::string> Frames() {
    std::lock_guard lock(conn->mutex);
    return conn->frames;
  }
  int Pings() {
    std::lock_guard lock(conn->mutex);
    return conn->pings;
  }

  SessionSettings settings;
  LogCapture log;
  Runner runner{2};
  asio::any_io_executor strand;
  std::shared_ptr<MemoryConnection::State> conn;
  std::shared_ptr<slideshow::SlideshowConnection> session;
};

TEST_F(WriterFixture, SendsQueuedMessagesInOrderUntilTheReadSideCloses) {
  auto done = StartWriter();
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_EQ(session->WriteThread.TryPush(Msg(text)), slideshow::WriteQueue::PushResult::Queued);
  }
  ASSERT_TRUE(Eventually([&] { return Frames().size() == 3; }));
  EXPECT_EQ(Frames(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(session->Running.load());

  session->ReadClosed.Raise();
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(session->Running.load());
  EXPECT_EQ(log.Info(),
            std::vector<std::string>{"Read side closed for client 41. Closing connection"});
  // The writer never closes the connection itself: that is the handler's teardown.
  EXPECT_FALSE(conn->closed);
}

TEST_F(WriterFixture, DisconnectReportsAndDiscardsUnsentMessages) {
  for (const char* text : {"a", "b", "c"}) session->WriteThread.TryPush(Msg(text));
  session->DisconnectEvent.Raise();
  auto done = StartWriter();
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(log.Info(),
            std::vector<std::string>{
                "Disconnect event received! Closing connection to 41. Unsent Messages 3"});
  EXPECT_TRUE(Frames().empty());
  EXPECT_EQ(session->WriteThread.Size(), 0u);
  EXPECT_FALSE(session->Running.load());
}

TEST_F(WriterFixture, ClosedQueueIsFlushedThenTheLoopEndsSilently) {
  session->WriteThread.TryPush(Msg("last words"));
  session->WriteThread.TryPush(Msg("goodbye"));
  session->WriteThread.Close();
  auto done = StartWriter();
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(Frames(), (std::vector<std::string>{"last words", "goodbye"}));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(session->Running.load());
}

TEST_F(WriterFixture, FailedDataWriteEndsTheSession) {
  conn->failWrites = true;
  auto done = StartWriter();
  session->WriteThread.TryPush(Msg("lost"));
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(log.Errors(), std::vector<std::string>{
                              "Websocket write error for client 41. Error write: broken pipe"});
  EXPECT_FALSE(session->Running.load());
}

TEST_F(WriterFixture, PingsKeepTheirPeriodAndAFailedPingDoesNotEndTheSession) {
  slideshow::pingInterval.store(40ms);
  const auto start = Clock::now();
  auto done = StartWriter();
  ASSERT_TRUE(Eventually([&] { return Pings() >= 1; }));
  // The first ping comes one interval after the start, not at once.
  EXPECT_GE(Clock::now() - start, 40ms);

  conn->failPings = true;
  ASSERT_TRUE(Eventually(
      [&] { return log.Count("Error sending ping to client 41. Error write: broken pipe") >= 2; }));
  EXPECT_TRUE(session->Running.load());
  // Data still goes out after failed pings.
  session->WriteThread.TryPush(Msg("still here"));
  ASSERT_TRUE(Eventually([&] { return Frames() == std::vector<std::string>{"still here"}; }));

  session->ReadClosed.Raise();
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
}

TEST_F(WriterFixture, ADefaultConnectionEndsReadingAtOnce) {
  // A connection without a reading side: the reader logs and raises ReadClosed at once.
  asio::post(strand, [s = session] { s->StartReader(); });
  ASSERT_TRUE(Eventually([&] { return session->ReadClosed.IsRaised(); }));
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"Websocket read error for client 41. Error "
                                                   "websocket: the connection cannot be read"});
}

// ---- logReadError ----

TEST(LogReadError, ChoosesTheLogByHowReadingEnded) {
  struct Case {
    ReadError err;
    bool info;
  };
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
  std::int64_t cid, fbID;
  double progress;
  std::int64_t timeMillis;
};

struct ClientMessages : ::testing::Test {
  void SetUp() override {
    client = std::make_shared<database::SlideshowClient>();
    client->ID = 3;
    client->FoodbankID = 99;
    slideshow::publishDownloadProgress =
        [this](std::int64_t cid, std::int64_t fbID, double p,
               std::int64_t ms) -> asio::awaitable<platform::Result<>> {
      std::lock_guard lock(mutex);
      published.push_back({cid, fbID, p, ms});
      if (failPublish) co_return platform::Fail("connection refused");
      co_return platform::Result<>{};
    };
  }

  void Handle(const std::string& data, std::chrono::system_clock::time_point now) {
    runner.Await(slideshow::handleClientMessage(client, data, now));
  }

  SessionSettings settings;
  LogCapture log;
  Runner runner{1};
  std::shared_ptr<database::SlideshowClient> client;
  std::mutex mutex;
  std::vector<Published> published;
  bool failPublish = false;
};

TEST_F(ClientMessages, DownloadProgressIsClampedAndPublishedForTheSessionsOwnClient) {
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123999));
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
  ASSERT_EQ(published.size(), 4u);
  for (std::size_t i = 0; i < published.size(); ++i) {
    EXPECT_EQ(published[i].cid, 3);
    EXPECT_EQ(published[i].fbID, 99);
    EXPECT_EQ(published[i].progress, cases[i].second) << cases[i].first;
    EXPECT_EQ(published[i].timeMillis, 1700000000123);  // whole milliseconds, truncated
  }
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ClientMessages, IgnoredUnreadableAndBadMessagesPublishNothing) {
  const auto now = std::chrono::system_clock::now();
  Handle(R"({"messageType":2,"body":"x"})", now);
  Handle(R"({"MESSAGETYPE":1})", now);
  Handle("null", now);
  Handle("not json", now);
  Handle(R"({"messageType":5.0,"body":"{}"})", now);
  Handle(R"({"messageType":5,"body":""})", now);
  Handle(R"({"messageType":5,"body":"{\"other\":1}"})", now);
  Handle(R"({"messageType":5,"body":"{\"progress\":null}"})", now);
  EXPECT_TRUE(published.empty());

  const auto info = log.Info();
  ASSERT_EQ(info.size(), 8u);
  EXPECT_EQ(info[0], "Ignoring message type 2 from slideshow client 3");
  EXPECT_EQ(info[1], "Ignoring message type 1 from slideshow client 3");
  EXPECT_EQ(info[2], "Ignoring message type 0 from slideshow client 3");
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

TEST_F(ClientMessages, AFailedPublicationIsAnErrorLine) {
  failPublish = true;
  Handle(slideshow::EncodeWSMessage(5, R"({"progress":10})"), std::chrono::system_clock::now());
  EXPECT_EQ(published.size(), 1u);
  EXPECT_EQ(log.Errors(),
            std::vector<std::string>{
                "Failed to relay download progress for client 3. Error connection refused"});
}

}  // namespace
