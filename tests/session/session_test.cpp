// Whole sessions over loopback: a raw WebSocket display client against the HTTP front end, with
// the dispatch loop and the relay on a real redis-server and the directory on a real MariaDB
// (started by the ctest fixture, found through LOCAL_MARIADB_ENV).
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/http/websocket.h"
#include "session_test_util.h"

namespace {

using namespace slideshow::testing;

// Drives whole sessions from the client's side and judges them from outside. A test serves routes,
// connects a WsClient with the token of a directory row, and then reads the captured log lines,
// the row's online state, the events on the relay and the opened and closed counters. The session
// runs on the runner's threads while the test body runs on its own, so a test first waits for a
// log line or an event and only then checks what must hold by that point.
class Sessions : public test_support::RedisSuite {
 protected:
  // GTEST_SKIP returns from SetUp, so without a MariaDB watch_ stays null and the test body does
  // not run.
  void SetUp() override {
    if (!env_.UseLocalMariadb()) GTEST_SKIP() << test_support::NoMariadb;
    env_.UseRedis(Redis());
    watch_ = std::make_unique<RelayWatch>(runner_, Redis());
  }
  // The order matters: the front end and the dispatch loop both work on the hub and the runner, so
  // they go first, and the hub goes last. GoogleTest also calls this after a skipped SetUp.
  // front_, watch_ and hub_ are then null, and resetting them does nothing.
  void TearDown() override {
    front_.reset();
    loop_.Stop();
    watch_.reset();
    runner_.Stop();
    // Sessions still held by the registry or the new-session queue go while their io_context
    // (and its timer service) still exists.
    hub_.reset();
  }

  // The hub of the test, built on first use: a test sets options_ before it serves or starts
  // the loop.
  slideshow::Hub& Hub() {
    if (!hub_) hub_ = std::make_unique<slideshow::Hub>(runner_.Executor(), options_);
    return *hub_;
  }

  // Building the routes calls Hub(), so this is one of the places where options_ is read for good.
  // The other overload lets a test install its own routes instead.
  void Serve() { Serve(ProductionRoutes(Hub())); }
  void Serve(const std::function<void(platform::http::Router&)>& configure) {
    front_ = std::make_unique<FrontEnd>(runner_, configure);
  }
  // Needs a Serve before it, because front_ is null until then.
  std::uint16_t Port() const { return front_->Port(); }

  // Starts the dispatch loop and waits until its subscription is live.
  void StartLoop() { loop_.Start(Hub()); }
  void Publish(const std::string& payload) { PublishOnRelay(Redis(), payload); }

  // Written once per session, after the hand-off to the dispatch loop has worked; a failed
  // hand-off leaves no such line. Tests that connect the same client several times therefore count
  // these lines and do not just look for one.
  std::string Connected(const slideshow::database::SlideshowClient& row) {
    return "Client " + std::to_string(row.ID) + " for FB " + std::to_string(row.FoodbankID) +
           " connected!";
  }
  std::string Disconnecting(const slideshow::database::SlideshowClient& row) {
    return "Client " + std::to_string(row.ID) + " disconnecting";
  }

  // The production options; a test changes them before the hub is built.
  slideshow::HubOptions options_ = slideshow::DefaultHubOptions();
  // Declared ahead of the runner, the hub and the loop, so it is destroyed after them and can
  // still take what they log while they shut down.
  LogCapture log_;
  Counters counters_;
  // Before everything that holds its timers or sockets; stopped explicitly in TearDown.
  Runner runner_{2};
  // After the runner: the shared clients go while their io_context still exists.
  test_support::ServiceEnv env_;
  std::unique_ptr<slideshow::Hub> hub_;
  std::unique_ptr<RelayWatch> watch_;
  std::unique_ptr<FrontEnd> front_;
  DispatchLoop loop_{runner_, Redis()};
};

// Follows one session from the upgrade to the sweep and checks each outside trace twice: online
// true and then false, a status event with 1 and then with -1, one opened and one closed.
TEST_F(Sessions, ClientClosingRightAfterTheUpgradeRunsTheWholeTeardown) {
  StartLoop();
  Serve();
  const auto row = AddClient(runner_, 501, "Lobby");
  const std::string id = std::to_string(row.ID);
  {
    WsClient client(Port(), AuthHeader(row.Token));
    ASSERT_EQ(client.Status(), 101);
    ASSERT_TRUE(log_.WaitFor(Connected(row)));
    EXPECT_EQ(OnlineState(runner_, row), std::optional<bool>(true));
    ASSERT_TRUE(watch_->WaitFor(StatusEvent(row.ID, 501, 1)));
    ASSERT_TRUE(log_.WaitFor("New Client Lobby Connected"));
    // The wait for the "New Client" line comes first because the session is registered by the
    // dispatch loop, on another thread. Right after the upgrade the count could still be 0.
    EXPECT_EQ(Hub().RegisteredSessionCount(), 1);

    ASSERT_TRUE(client.SendFrame(kClose, ClosePayload(1000)));
    auto frames = client.FramesUntilEnd();
    ASSERT_TRUE(frames.has_value()) << "the service did not end the connection";
    // Only the close answer echoing 1000; then the TCP connection ends.
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ((*frames)[0].opcode, kClose);
    EXPECT_EQ((*frames)[0].CloseCode(), 1000);
    EXPECT_EQ((*frames)[0].payload.size(), 2u);
  }
  ASSERT_TRUE(log_.WaitFor(Disconnecting(row)));
  const auto lines = log_.Lines();
  const long closed = IndexOf(
      lines, "Websocket closed for client " + id + ". websocket: close 1000 (normal closure)");
  const long readSide =
      IndexOf(lines, "Read side closed for client " + id + ". Closing connection");
  const long disconnecting = IndexOf(lines, Disconnecting(row));
  // Only this index needs a check against 0. The two strict comparisons that follow place the
  // other lines after it, so they prove both the order and that those lines exist.
  ASSERT_GE(closed, 0);
  EXPECT_LT(closed, readSide);
  EXPECT_LT(readSide, disconnecting);
  EXPECT_TRUE(log_.Errors().empty());

  EXPECT_EQ(OnlineState(runner_, row), std::optional<bool>(false));
  EXPECT_TRUE(watch_->WaitFor(StatusEvent(row.ID, 501, -1)));
  EXPECT_EQ(counters_.opened.Total(), 1);
  EXPECT_EQ(counters_.closed.Total(), 1);
  // The close is counted under the reason of a handler that returned normally, even though it was
  // the client that ended the connection.
  EXPECT_EQ(counters_.closed.Attributes(),
            (std::vector<std::pair<std::string, std::string>>{{"reason", "handler_returned"}}));

  // Still registered until a sweep finds it ended.
  EXPECT_EQ(Hub().RegisteredSessionCount(), 1);
  Hub().cleanDeadClients();
  EXPECT_EQ(Hub().RegisteredSessionCount(), 0);
}

// The session's request ends with the session: its access line comes after the teardown.
TEST_F(Sessions, TheAccessLineOfASessionIsWrittenAfterItsTeardown) {
  StartLoop();
  Serve();
  AccessStatuses access;
  const auto row = AddClient(runner_, 510, "Porch light");
  WsClient client(Port(), AuthHeader(row.Token));
  ASSERT_EQ(client.Status(), 101);
  ASSERT_TRUE(log_.WaitFor("New Client Porch light Connected"));
  // The chain has long returned; the request is still open.
  EXPECT_FALSE(front_->WaitIdle(300ms));
  EXPECT_EQ(log_.Count("HTTP request"), 0u);

  ASSERT_TRUE(client.SendFrame(kClose, ClosePayload(1000)));
  ASSERT_TRUE(client.FramesUntilEnd().has_value());
  ASSERT_TRUE(front_->WaitIdle());
  // Written by the time the request counts as finished.
  ASSERT_EQ(log_.Count("HTTP request"), 1u);
  // The count of 1 was asserted just before, so the access line is in this snapshot and its index
  // can be used to read its level.
  const auto lines = log_.Lines();
  const long disconnecting = IndexOf(lines, Disconnecting(row));
  const long accessLine = IndexOf(lines, "HTTP request");
  ASSERT_GE(disconnecting, 0);
  EXPECT_LT(disconnecting, accessLine);
  EXPECT_EQ(lines[accessLine].level, platform::log::Level::Info);
  // The client saw 101 on the wire, yet the access record of the same request holds 200.
  EXPECT_EQ(access.Statuses(), std::vector<std::int64_t>{200});
}

// Covers both directions. Events published on the relay must come out as text frames, and a
// progress message from the client must come out on the relay, rewritten by the service.
TEST_F(Sessions, RelayEventsReachTheClientAndItsProgressReachesTheRelay) {
  StartLoop();
  Serve();
  const auto row = AddClient(runner_, 502, "Hall");
  const std::string id = std::to_string(row.ID);
  WsClient client(Port(), AuthHeader(row.Token));
  ASSERT_EQ(client.Status(), 101);
  ASSERT_TRUE(log_.WaitFor("New Client Hall Connected"));

  // A food-bank-wide event and one for this client, as the monolith publishes them.
  Publish(slideshow::redis::EncodeRedisSlideshowWrapper(
      {0, 502, slideshow::redis::FBNotification{2, R"({"slides":["a.png"]})"}}));
  auto first = client.ReadNonPing();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->opcode, kText);
  EXPECT_TRUE(first->fin);
  // The body is itself a JSON string inside the message, so its quotes arrive escaped. The
  // wrapper's client id is 0 here, which addresses the whole food bank 502; the next event names
  // row.ID instead.
  EXPECT_EQ(first->payload, R"({"messageType":2,"body":"{\"slides\":[\"a.png\"]}"})");
  Publish(slideshow::redis::EncodeRedisSlideshowWrapper(
      {row.ID, 502, slideshow::redis::FBNotification{4, "<q>"}}));
  auto second = client.ReadNonPing();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->payload, R"({"messageType":4,"body":"\u003cq\u003e"})");

  // Download progress goes to the relay with the client's own ids, clamped.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The client claims id 9 and progress 150. The relay must show the session's own id and 100, so
  // neither value is passed on as sent.
  ASSERT_TRUE(client.SendText(slideshow::EncodeWSMessage(5, R"({"clientID":9,"progress":150})")));
  // Ends exactly where the digits of the time begin. The time is the one part of the event that
  // the test cannot know beforehand, so the text before it and the text after it are matched
  // separately.
  const std::string prefix = R"({"clientID":)" + id +
                             R"(,"fbID":502,"msg":{"EventType":5,"Message":"{\"clientID\":)" + id +
                             R"(,\"time\":)";
  std::string progress;
  ASSERT_TRUE(Eventually([&] {
    // The watcher also sees status events and the events this test published itself; the prefix
    // picks out the progress event.
    for (const auto& p : watch_->Seen())
      if (p.starts_with(prefix)) progress = p;
    return !progress.empty();
  }));
  EXPECT_TRUE(progress.ends_with(R"(,\"progress\":100}"}})")) << progress;
  // Reads from the first character after the prefix and stops at the comma behind the time.
  // `before` was taken in milliseconds ahead of the send, so the stamp may equal it but not be
  // smaller.
  const long long sentAt = std::atoll(progress.c_str() + prefix.size());
  EXPECT_GE(sentAt, before);

  ASSERT_TRUE(client.SendFrame(kClose, ClosePayload(1001)));
  ASSERT_TRUE(client.FramesUntilEnd().has_value());
  ASSERT_TRUE(log_.WaitFor(Disconnecting(row)));
  EXPECT_EQ(
      log_.Count("Websocket closed for client " + id + ". websocket: close 1001 (going away)"), 1u);
}

// The upgrade comes before the hand-off, so the client still gets its 101 and then sees the
// connection end without a close frame.
TEST_F(Sessions, HandOffFailureEndsTheSessionThroughItsTeardown) {
  // No dispatch loop takes new sessions.
  Hub().incomingWebsocketConnections().Stop();
  Serve();
  const auto row = AddClient(runner_, 503, "Door");
  const std::string id = std::to_string(row.ID);
  WsClient client(Port(), AuthHeader(row.Token));
  ASSERT_EQ(client.Status(), 101);
  auto frames = client.FramesUntilEnd();
  ASSERT_TRUE(frames.has_value());
  EXPECT_TRUE(frames->empty()) << "no close frame of the service's own";
  ASSERT_TRUE(log_.WaitFor(Disconnecting(row)));

  EXPECT_EQ(log_.Errors(), std::vector<std::string>{"Failed to hand client " + id +
                                                    " to the dispatch loop, closing connection. "
                                                    "Error the dispatch loop has stopped"});
  EXPECT_EQ(log_.Count(Connected(row)), 0u);
  EXPECT_EQ(OnlineState(runner_, row), std::optional<bool>(false));
  // The session counts as opened before the hand-off is tried. The teardown has to balance that,
  // which is why both counters are 1 although the dispatch loop took nothing.
  EXPECT_EQ(counters_.opened.Total(), 1);
  EXPECT_EQ(counters_.closed.Total(), 1);
  EXPECT_TRUE(watch_->WaitFor(StatusEvent(row.ID, 503, -1)));
  // The refused session must not be left in the stopped queue, where nothing would take it out
  // again.
  EXPECT_EQ(Hub().incomingWebsocketConnections().Size(), 0u);
}

// A display that stops reading while a frame larger than the socket buffers is on its way: its
// writer is stuck in that write when the read deadline passes. The disconnect's flush wait later
// the connection is closed, which fails the write and ends the session as any other.
TEST_F(Sessions, ReadDeadlineEndsASessionWhoseWriterIsStuckInAWrite) {
  // Long enough for both 8 MiB events to be encoded and offered before it passes, even under
  // a sanitizer.
  options_.session.readTimeout = 3s;
  StartLoop();
  Serve();
  const auto row = AddClient(runner_, 509, "Stalled");
  WsClient client(Port(), AuthHeader(row.Token));
  ASSERT_EQ(client.Status(), 101);
  // 64 << 10 is 65536 bytes, a small part of one 8 MiB event. Because the client reads nothing,
  // the rest of the first event cannot leave the service and its write stays open.
  client.LimitReceiveBuffer(64 << 10);
  ASSERT_TRUE(Eventually([&] { return log_.Count(Connected(row)) == 1; }));
  const auto sent = Clock::now();
  // The first goes out at once, in part; the writer takes the second and waits behind it.
  for (int i = 0; i < 2; ++i) {
    Hub().sendWSMessage(row.ID, row.FoodbankID, 2, std::string(8 << 20, 'x'));
  }
  ASSERT_TRUE(Eventually([&] { return log_.Count(Disconnecting(row)) == 1; }, 30s))
      << ::testing::PrintToString(log_.Info()) << ::testing::PrintToString(log_.Errors());
  // The end has to come after both waits in turn, first the 3 s read timeout and then the flush
  // wait. The 200 ms taken off allow for a deadline that began to run before `sent` was taken.
  EXPECT_GE(Clock::now() - sent, options_.session.readTimeout + slideshow::DisconnectFlushWait -
                                     200ms)
      << ::testing::PrintToString(log_.Info()) << ::testing::PrintToString(log_.Errors());
  EXPECT_EQ(log_.Count("Websocket read error for client " + std::to_string(row.ID) +
                       ". Error websocket: read deadline passed"),
            1u);
  EXPECT_EQ(OnlineState(runner_, row), std::optional<bool>(false));
}

// The session runs over the real WebSocket, with one call of its connection replaced.
class Decorated final : public slideshow::SessionSocket {
 public:
  // The two ways a ping can go wrong: an exception that leaves the coroutine, or a failed Result
  // that the caller gets back as a value. The first ends the session, the second does not.
  enum class PingBehaviour { ThrowIt, FailIt };
  Decorated(std::unique_ptr<slideshow::SessionSocket> inner, PingBehaviour ping)
      : inner_(std::move(inner)), ping_(ping) {}

  asio::awaitable<platform::Result<>> WriteText(slideshow::EncodedMessage payload) override {
    auto writing = inner_->WriteText(std::move(payload));
    co_return co_await std::move(writing);
  }
  asio::awaitable<platform::Result<>> Ping() override {
    // Ping is a coroutine, so this surfaces where the session awaits the ping and not where it
    // calls it. Neither behaviour reaches inner_, so no ping goes out on the wire.
    if (ping_ == PingBehaviour::ThrowIt) throw std::runtime_error("ping exploded");
    co_return platform::Fail("ping refused");
  }
  void Close() noexcept override { inner_->Close(); }
  void SetReadLimit(std::size_t bytes) override { inner_->SetReadLimit(bytes); }
  void SetReadDeadline(Clock::time_point deadline) override { inner_->SetReadDeadline(deadline); }
  void SetPongHandler(std::function<void()> onPong) override {
    inner_->SetPongHandler(std::move(onPong));
  }
  void StartReading(slideshow::InboundHandler onMessage, slideshow::ReadEndHandler onEnd) override {
    inner_->StartReading(std::move(onMessage), std::move(onEnd));
  }

 private:
  std::unique_ptr<slideshow::SessionSocket> inner_;
  PingBehaviour ping_;
};

// The production chain with the session handler's connection decorated.
std::function<void(platform::http::Router&)> DecoratedRoutes(slideshow::Hub& hub,
                                                             Decorated::PingBehaviour ping) {
  // Both lambdas hold the hub by reference, so it has to outlive the front end that keeps these
  // routes. TearDown ensures that by resetting front_ before hub_.
  return [&hub, ping](platform::http::Router& router) {
    router.Use(slideshow::middleware::StructuredAccessLog());
    router.Use(slideshow::middleware::StructuredRecovery());
    auto handler = [&hub, ping](platform::http::Context& ctx) -> asio::awaitable<void> {
      auto upgraded = co_await platform::http::Upgrade(ctx);
      // A failed upgrade leaves no socket to decorate, so the handler returns before any session
      // exists.
      if (!upgraded) co_return;
      auto conn =
          std::make_unique<Decorated>(slideshow::NewSessionSocket(std::move(*upgraded)), ping);
      auto session = slideshow::RunSession(hub, ctx, std::move(conn));
      co_await std::move(session);
    };
    // The token check sits on the group, so the handler runs for admitted clients only, as
    // RunSession needs the client that admission leaves in the context.
    router.Group("/slideshow", slideshow::verifySlideshowToken).GET("connect", handler);
  };
}

TEST_F(Sessions, AnExceptionInsideTheHandlerStillRunsTheTeardown) {
  // Set ahead of StartLoop, which builds the hub from these options. The first ping is due after
  // about 100 ms, and it throws.
  options_.pingInterval = 100ms;
  StartLoop();
  Serve(DecoratedRoutes(Hub(), Decorated::PingBehaviour::ThrowIt));
  const auto row = AddClient(runner_, 504, "Kitchen");
  WsClient client(Port(), AuthHeader(row.Token));
  ASSERT_EQ(client.Status(), 101);
  auto frames = client.FramesUntilEnd();
  ASSERT_TRUE(frames.has_value());
  EXPECT_TRUE(frames->empty()) << "no close frame of the service's own";
  ASSERT_TRUE(log_.WaitFor(Disconnecting(row)));
  // The failure went on to the recovery middleware after the teardown.
  ASSERT_TRUE(log_.WaitFor("Panic recovered"));
  const auto lines = log_.Lines();
  EXPECT_LT(IndexOf(lines, Connected(row)), IndexOf(lines, Disconnecting(row)));
  EXPECT_LT(IndexOf(lines, Disconnecting(row)), IndexOf(lines, "Panic recovered"));

  EXPECT_EQ(OnlineState(runner_, row), std::optional<bool>(false));
  EXPECT_TRUE(watch_->WaitFor(StatusEvent(row.ID, 504, -1)));
  EXPECT_EQ(counters_.opened.Total(), 1);
  EXPECT_EQ(counters_.closed.Total(), 1);
  // Marked ended, so the sweep removes it although its writer never finished.
  ASSERT_TRUE(log_.WaitFor("New Client Kitchen Connected"));
  // The wait above gives the final count its meaning. Before the dispatch loop has registered the
  // session the count is 0 anyway, and a sweep at that moment would prove nothing.
  Hub().cleanDeadClients();
  EXPECT_EQ(Hub().RegisteredSessionCount(), 0);
}

TEST_F(Sessions, FailedPingsDoNotEndTheSession) {
  options_.pingInterval = 50ms;
  StartLoop();
  Serve(DecoratedRoutes(Hub(), Decorated::PingBehaviour::FailIt));
  const auto row = AddClient(runner_, 505, "Porch");
  const std::string id = std::to_string(row.ID);
  WsClient client(Port(), AuthHeader(row.Token));
  ASSERT_EQ(client.Status(), 101);
  ASSERT_TRUE(log_.WaitFor("New Client Porch Connected"));
  const std::string pingLine = "Error sending ping to client " + id + ". Error ping refused";
  // Three lines and not one: pinging has to go on after a failure, at the 50 ms interval set
  // above.
  ASSERT_TRUE(Eventually([&] { return log_.Count(pingLine) >= 3; }));

  Publish(slideshow::redis::EncodeRedisSlideshowWrapper(
      {row.ID, 505, slideshow::redis::FBNotification{2, "next"}}));
  auto frame = client.ReadNonPing();
  ASSERT_TRUE(frame.has_value());
  // The session still delivers after the failed pings, so the writer survived them and did not
  // merely stay silent.
  EXPECT_EQ(frame->payload, slideshow::EncodeWSMessage(2, "next"));
  EXPECT_EQ(log_.Count(Disconnecting(row)), 0u);

  ASSERT_TRUE(client.SendFrame(kClose, ClosePayload(1000)));
  ASSERT_TRUE(client.FramesUntilEnd().has_value());
  ASSERT_TRUE(log_.WaitFor(Disconnecting(row)));
}

// Codes 1000 and 1001 count as an ordinary close. Another code, a close frame without a code and a
// lost connection are reported as read errors, each with its own text.
TEST_F(Sessions, HowTheClientEndsDecidesTheReadersLine) {
  StartLoop();
  Serve();
  const auto row = AddClient(runner_, 506, "Yard");
  const std::string id = std::to_string(row.ID);
  struct Case {
    std::optional<int> closeCode;  // none: a close frame without a code
    bool drop;                     // end the TCP connection without a close frame
    std::string line;
  };
  const Case cases[] = {
      {1000, false,
       "Websocket closed for client " + id + ". websocket: close 1000 (normal closure)"},
      {1001, false, "Websocket closed for client " + id + ". websocket: close 1001 (going away)"},
      {4000, false, "Websocket read error for client " + id + ". Error websocket: close 4000"},
      {std::nullopt, false,
       "Websocket read error for client " + id + ". Error websocket: close 1005 (no status)"},
      {std::nullopt, true,
       "Websocket read error for client " + id + ". Error websocket: unexpected EOF"},
  };
  // All cases use the same client and one log, so the lines add up. In the third case the test
  // waits for the third connected line and later for the third disconnecting line.
  std::size_t sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    WsClient client(Port(), AuthHeader(row.Token));
    ASSERT_EQ(client.Status(), 101);
    ++sessions;
    ASSERT_TRUE(Eventually([&] { return log_.Count(Connected(row)) == sessions; }));
    if (c.drop) {
      client.Drop();
    } else {
      // Without a code the payload is empty, and the answer must then be empty too. The 1005 in
      // the log line only stands for the missing code and is not sent.
      ASSERT_TRUE(client.SendFrame(kClose, c.closeCode ? ClosePayload(*c.closeCode) : ""));
      auto frames = client.FramesUntilEnd();
      ASSERT_TRUE(frames.has_value());
      ASSERT_EQ(frames->size(), 1u);
      EXPECT_EQ((*frames)[0].payload, c.closeCode ? ClosePayload(*c.closeCode) : "");
    }
    ASSERT_TRUE(Eventually([&] { return log_.Count(Disconnecting(row)) == sessions; }));
    EXPECT_EQ(log_.Count(c.line), 1u);
  }
  EXPECT_EQ(counters_.opened.Total(), 5);
  EXPECT_EQ(counters_.closed.Total(), 5);
}

TEST_F(Sessions, ReadLimitAcceptsFourKilobytesAndRefusesOneByteMore) {
  StartLoop();
  Serve();
  const auto row = AddClient(runner_, 507, "Shelf");
  const std::string id = std::to_string(row.ID);
  // A type 2 message of exactly `size` bytes.
  auto messageOf = [](std::size_t size) {
    const std::string empty = slideshow::EncodeWSMessage(2, "");
    // The x needs no escaping, so each one adds a single byte. The empty message
    // {"messageType":2,"body":""} has 27 bytes, so a size of 4096 gives 4069 of them. A size below
    // that of the empty message would wrap round, as the subtraction is unsigned.
    return slideshow::EncodeWSMessage(2, std::string(size - empty.size(), 'x'));
  };
  ASSERT_EQ(messageOf(4096).size(), 4096u);

  struct Case {
    std::vector<std::string> frames;  // the message's fragments
    bool accepted;
  };
  const std::string atLimit = messageOf(4096);
  const std::string overLimit = messageOf(4097);
  // The split cases show that the limit applies to the whole message. 2000 + 2096 bytes make 4096
  // and pass; 2048 + 2049 make 4097 and are refused, although each fragment alone is well below
  // the limit.
  const Case cases[] = {
      {{atLimit}, true},
      {{atLimit.substr(0, 2000), atLimit.substr(2000)}, true},
      {{overLimit}, false},
      {{overLimit.substr(0, 2048), overLimit.substr(2048)}, false},
  };
  const std::string ignored = "Ignoring message type 2 from slideshow client " + id;
  const std::string refused =
      "Websocket read error for client " + id + ". Error websocket: read limit exceeded";
  std::size_t sessions = 0, accepted = 0, refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames.size()) + " frames, accepted " +
                 std::to_string(c.accepted));
    WsClient client(Port(), AuthHeader(row.Token));
    ASSERT_EQ(client.Status(), 101);
    ++sessions;
    ASSERT_TRUE(Eventually([&] { return log_.Count(Connected(row)) == sessions; }));
    // Only the first fragment carries the text opcode and only the last one is marked final, which
    // is how WebSocket joins frames into one message.
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      ASSERT_TRUE(
          client.SendFrame(i == 0 ? kText : kContinuation, c.frames[i], i + 1 == c.frames.size()));
    }
    if (c.accepted) {
      ++accepted;
      // The line about the ignored type shows that the message was read in full and decoded, not
      // just tolerated by the reader.
      ASSERT_TRUE(Eventually([&] { return log_.Count(ignored) == accepted; }));
      ASSERT_TRUE(client.SendFrame(kClose, ClosePayload(1000)));
      ASSERT_TRUE(client.FramesUntilEnd().has_value());
    } else {
      ++refusals;
      auto frames = client.FramesUntilEnd();
      ASSERT_TRUE(frames.has_value());
      ASSERT_EQ(frames->size(), 1u);
      EXPECT_EQ((*frames)[0].opcode, kClose);
      // 1009 is the WebSocket code for a message that is too big. Here the service sends a close
      // frame of its own, unlike when the read deadline passes.
      EXPECT_EQ((*frames)[0].payload, ClosePayload(1009));
      ASSERT_TRUE(Eventually([&] { return log_.Count(refused) == refusals; }));
    }
    ASSERT_TRUE(Eventually([&] { return log_.Count(Disconnecting(row)) == sessions; }));
  }
  EXPECT_EQ(log_.Count(ignored), 2u);
  EXPECT_EQ(log_.Count(refused), 2u);
}

TEST_F(Sessions, ReadDeadlineMovesWithPongsAndDataButNotWithClientPings) {
  options_.session.readTimeout = 1200ms;
  StartLoop();
  Serve();
  const auto row = AddClient(runner_, 508, "Gate");
  const std::string id = std::to_string(row.ID);
  const std::string expired =
      "Websocket read error for client " + id + ". Error websocket: read deadline passed";

  struct Case {
    const char* name;
    int opcode;
    std::string payload;
  };
  const Case keepAlive[] = {
      {"binary", kBinary, "\x01\x02"},
      {"pong", kPong, ""},
      {"text", kText, R"({"messageType":2,"body":""})"},
  };
  std::size_t sessions = 0;
  for (const auto& c : keepAlive) {
    SCOPED_TRACE(c.name);
    WsClient client(Port(), AuthHeader(row.Token));
    ASSERT_EQ(client.Status(), 101);
    ++sessions;
    ASSERT_TRUE(Eventually([&] { return log_.Count(Connected(row)) == sessions; }));
    // Both lines of the connect must be in the log before the snapshot below. One that arrived
    // later would look like a line caused by the keep-alive frames.
    ASSERT_TRUE(Eventually([&] { return log_.Count("New Client Gate Connected") == sessions; }));
    const auto infoBefore = log_.Info();
    // Three read timeouts' worth of activity keep the session open.
    const auto until = Clock::now() + 3600ms;
    // A frame goes out about every 150 ms, some eight per 1200 ms timeout, so a slow machine can
    // miss a few turns without the deadline passing.
    while (Clock::now() < until) {
      ASSERT_TRUE(client.SendFrame(c.opcode, c.payload));
      ASSERT_TRUE(client.StillOpen(150ms));
    }
    // Every earlier pass ended by running into the deadline, which left one such line each. One
    // more here would mean that this session had expired in spite of its traffic.
    EXPECT_EQ(log_.Count(expired), sessions - 1);
    EXPECT_EQ(log_.Count(Disconnecting(row)), sessions - 1);
    // Binary messages and pongs leave no line of their own.
    if (c.opcode != kText) {
      EXPECT_EQ(log_.Info(), infoBefore);
    }
    // Silence ends it without a close frame.
    auto frames = client.FramesUntilEnd();
    ASSERT_TRUE(frames.has_value());
    EXPECT_TRUE(frames->empty());
    ASSERT_TRUE(Eventually([&] { return log_.Count(Disconnecting(row)) == sessions; }));
    EXPECT_EQ(log_.Count(expired), sessions);
  }

  // Client pings are answered but do not move the deadline.
  WsClient client(Port(), AuthHeader(row.Token));
  ASSERT_EQ(client.Status(), 101);
  ++sessions;
  ASSERT_TRUE(Eventually([&] { return log_.Count(Connected(row)) == sessions; }));
  ASSERT_TRUE(client.SendFrame(kPing, "hb"));
  auto pong = client.ReadNonPing();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, kPong);
  EXPECT_EQ(pong->payload, "hb");
  bool ended = false;
  const auto until = Clock::now() + WaitLimit;
  // Keeps pinging until the connection ends. FramesUntilEnd gives no value while it is still open
  // after 150 ms, and a failed send means that it has already gone.
  while (!ended && Clock::now() < until) {
    if (!client.SendFrame(kPing, "hb")) break;
    auto frames = client.FramesUntilEnd(150ms);
    ended = frames.has_value();
  }
  // A loop left through the failed send has `ended` still false, so the connection is looked at
  // once more.
  EXPECT_TRUE(ended || !client.StillOpen(WaitLimit));
  ASSERT_TRUE(Eventually([&] { return log_.Count(Disconnecting(row)) == sessions; }));
  // This fourth session must have ended through the deadline as well, while its pings were still
  // coming in.
  EXPECT_EQ(log_.Count(expired), sessions);
}

// These routes leave out the token check, so the header only selects what the context holds when
// connectWebsocket looks for its client: nothing, a string, or an empty pointer of the right type.
TEST_F(Sessions, ClientObjectMissingOrOfAnotherTypeClosesTheConnection) {
  Serve([&hub = Hub()](platform::http::Router& router) {
    router.GET("/slideshow/connect", [&hub](platform::http::Context& ctx) -> asio::awaitable<void> {
      if (ctx.Req().Header("slideshowAuth") == "wrong-type") {
        ctx.Set(std::string(slideshow::SlideshowClientObjKey), std::string("not a client"));
      } else if (ctx.Req().Header("slideshowAuth") == "null-record") {
        // The type matches but there is no record behind the pointer. It has to be refused like a
        // wrong type, before anything reads the client through it.
        ctx.Set(std::string(slideshow::SlideshowClientObjKey),
                std::shared_ptr<slideshow::database::SlideshowClient>());
      }
      co_await slideshow::connectWebsocket(hub, ctx);
    });
  });
  struct Case {
    std::string header;
    platform::log::Level level;
    std::string line;
  };
  const Case cases[] = {
      {"", platform::log::Level::Info, "Client object not present, Closing connection!"},
      {AuthHeader("wrong-type"), platform::log::Level::Error,
       "Client object is incorect type. Closing connecction!"},
      {AuthHeader("null-record"), platform::log::Level::Error,
       "Client object is incorect type. Closing connecction!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    WsClient client(Port(), c.header);
    // The client object is checked after the upgrade, so even these requests get 101 and only then
    // lose the connection.
    ASSERT_EQ(client.Status(), 101);
    auto frames = client.FramesUntilEnd();
    ASSERT_TRUE(frames.has_value());
    EXPECT_TRUE(frames->empty());
  }
  ASSERT_TRUE(front_->WaitIdle());
  std::vector<LogCapture::Line> lines;
  // Access lines are left out so that the remaining lines match the cases by index. WaitIdle above
  // makes sure that the requests have finished before the log is read.
  for (auto& l : log_.Lines())
    if (l.text != "HTTP request") lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].level, cases[i].level);
    EXPECT_EQ(lines[i].text, cases[i].line);
  }
  // None of the three got as far as a session, so nothing was opened and there is nothing to
  // close.
  EXPECT_EQ(counters_.opened.Total(), 0);
  EXPECT_EQ(counters_.closed.Total(), 0);
}

TEST_F(Sessions, RefusedUpgradeIsLoggedAndOpensNothing) {
  Serve([&hub = Hub()](platform::http::Router& router) {
    router.GET("/slideshow/connect",
               [&hub](platform::http::Context& ctx) { return slideshow::connectWebsocket(hub, ctx); });
  });
  // The origin names another host than the one the client connects to, so the upgrade is refused
  // with an ordinary 403 answer.
  WsClient client(Port(), "Origin: http://elsewhere.example\r\n");
  EXPECT_EQ(client.Status(), 403);
  // The answer can reach the client before the handler has logged its error, hence the wait.
  ASSERT_TRUE(Eventually([&] { return !log_.Errors().empty(); }));
  EXPECT_EQ(log_.Errors(),
            std::vector<std::string>{"Failed start websocket connection. Error websocket: "
                                     "request origin not allowed by the same-origin rule"});
  EXPECT_EQ(counters_.opened.Total(), 0);
}

}  // namespace
