// The relay dispatch loop and the routing of relay events, with an in-memory subscription and
// status publisher in place of Redis.
#include <gtest/gtest.h>

#include <deque>

#include "hub_test_util.h"

namespace {

using namespace slideshow::testing;

// A subscription fed by the test.
class FakeSubscription final : public platform::redis::Subscription {
 public:
  explicit FakeSubscription(asio::any_io_executor executor) : wake_(std::move(executor)) {}
  const Clock::time_point since_ = Clock::now();

  // `oversize`: delivered as a subscription delivers a message over its size limit.
  void Publish(std::string payload, std::size_t oversize = 0) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(
          {{"vantelo-pub:slideshow-relay", std::move(payload), oversize}, Clock::now()});
      notify = notify_;
    }
    wake_.Notify();
    if (notify) notify();
  }
  bool IsClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  const std::string& Channel() const noexcept override { return channel_; }
  asio::awaitable<platform::Result<platform::redis::Message>> Receive() override {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return platform::Fail("subscription closed", platform::ErrorKind::Closed);
      }
      if (auto m = TryReceive()) co_return std::move(*m);
      co_await wake_.Wait(Clock::time_point::max());
    }
  }
  std::optional<platform::redis::Message> TryReceive() override {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    auto m = std::move(queue_.front().first);
    queue_.pop_front();
    return m;
  }
  Backlog Pending() const override {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return {};
    return {queue_.size(), queue_.front().second};
  }
  void OnDelivery(std::function<void()> notify) override {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
  }
  // Confirmed from the start unless the test holds the confirmation back.
  void HoldConfirmation() { confirmed_.store(false); }
  void Confirm() { confirmed_.store(true); }
  std::uint64_t Confirmations() const noexcept override { return confirmed_.load() ? 1 : 0; }
  Status State() const override { return {confirmed_.load(), since_, "fake"}; }
  asio::awaitable<platform::Result<>> WaitConfirmed(std::uint64_t,
                                                    std::chrono::milliseconds timeout) override {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    for (const auto until = Clock::now() + timeout; !confirmed_.load();) {
      if (Clock::now() >= until) co_return platform::Fail("not confirmed", platform::ErrorKind::Timeout);
      poll.expires_after(1ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    co_return platform::Result<>{};
  }
  void Close() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.Notify();
  }

 private:
  std::string channel_ = "vantelo-pub:slideshow-relay";
  mutable std::mutex mutex_;
  std::deque<std::pair<platform::redis::Message, Clock::time_point>> queue_;
  std::function<void()> notify_;
  bool closed_ = false;
  std::atomic<bool> confirmed_{true};
  slideshow::Wakeup wake_;
};

// A connection whose immediate writes wait at a gate until it opens: a fan-out to it holds the
// registry's lock (shared) meanwhile, so that a registration waits and wedges the loop.
class GateSocket final : public slideshow::SessionSocket {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;   // immediate writes wait while set
    bool waiting = false;  // one is waiting now
  };

  explicit GateSocket(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  asio::awaitable<platform::Result<>> WriteText(slideshow::EncodedMessage) override {
    co_return platform::Result<>{};
  }
  bool TryWriteTextNow(const slideshow::EncodedMessage&) override {
    std::unique_lock lock(gate_->mutex);
    gate_->waiting = true;
    gate_->changed.notify_all();
    gate_->changed.wait(lock, [&] { return !gate_->closed; });
    gate_->waiting = false;
    return true;
  }
  asio::awaitable<platform::Result<>> Ping() override { co_return platform::Result<>{}; }
  void Close() noexcept override {}

 private:
  std::shared_ptr<Gate> gate_;
};

std::string Envelope(std::int64_t clientID, std::int64_t foodbankID, std::int64_t type,
                     const std::string& message) {
  return slideshow::redis::EncodeRedisSlideshowWrapper(
      {clientID, foodbankID, slideshow::redis::FBNotification{type, message}});
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    subscription_ = std::make_shared<FakeSubscription>(runner_.Executor());
    options_.connect = [this] {
      return platform::Result<std::shared_ptr<platform::redis::Subscription>>(subscription_);
    };
    options_.publishStatus = [this](slideshow::redis::SLIDESHOW_CLIENT_STATUS_TYPE status,
                                    std::int64_t cid) -> asio::awaitable<platform::Result<>> {
      {
        std::lock_guard lock(mutex_);
        published_.emplace_back(status, cid);
      }
      asio::steady_timer poll(co_await asio::this_coro::executor);
      const auto giveUp = Clock::now() + 20s;
      while (holdPublish_.load() && Clock::now() < giveUp) {
        poll.expires_after(1ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
      if (failPublish_) co_return platform::Fail("dial tcp: connection refused");
      co_return platform::Result<>{};
    };
  }
  void TearDown() override {
    StopLoop();
    runner_.Stop();
  }

  // The hub, built with hubOptions_ at first use.
  slideshow::Hub& Hub() {
    if (!hub_) hub_.emplace(runner_.Executor(), hubOptions_);
    return *hub_;
  }

  void StartLoop() {
    loop_ = asio::co_spawn(runner_.Context(), Hub().websocketLoop(options_), asio::use_future);
  }
  // Stops the hub; the loop ends at its next wake-up, here a relay message.
  void StopLoop() {
    if (!loop_.valid()) return;
    Hub().Stop();
    subscription_->Publish("wake up");
    ASSERT_EQ(loop_.wait_for(20s), std::future_status::ready);
    loop_.get();
  }

  bool HandOff(const TestSession& t) {
    return runner_.Await(Hub().HandOff(t.session)).has_value();
  }
  bool Registered(const TestSession& t) {
    for (const auto& s : Hub().connectedClients())
      if (s == t.session) return true;
    return false;
  }

  // Hands a session to the loop, starts it through the hub and waits for its registration.
  std::pair<TestSession, std::shared_ptr<SessionEnd>> Open(std::int64_t clientID,
                                                           std::int64_t foodbankID) {
    auto t = MakeSession(runner_.Executor(), clientID, foodbankID);
    EXPECT_TRUE(HandOff(t));
    auto end = StartSession(runner_.Executor(), t.session, &Hub());
    EXPECT_TRUE(Eventually([&] { return Registered(t); }));
    return {t, end};
  }

  // Wedges the dispatch loop's next registration until the returned hold goes: a fan-out to a
  // registered session stops in its connection's immediate write with the registry's lock held.
  struct RegistryHold {
    std::shared_ptr<GateSocket::Gate> gate;
    std::thread fanOut;
    ~RegistryHold() {
      {
        std::lock_guard lock(gate->mutex);
        gate->closed = false;
      }
      gate->changed.notify_all();
      if (fanOut.joinable()) fanOut.join();
    }
  };
  std::unique_ptr<RegistryHold> HoldRegistry() {
    auto hold = std::make_unique<RegistryHold>();
    hold->gate = std::make_shared<GateSocket::Gate>();
    hold->gate->closed = true;
    auto client = std::make_shared<slideshow::database::SlideshowClient>();
    client->ID = 900;
    client->FoodbankID = 900;
    Hub().RegisterSession(std::make_shared<slideshow::SlideshowConnection>(
        runner_.Executor(), std::move(client), std::make_unique<GateSocket>(hold->gate)));
    hold->fanOut = std::thread([this] { Hub().sendWSMessage(900, 900, 2, "held"); });
    std::unique_lock lock(hold->gate->mutex);
    EXPECT_TRUE(hold->gate->changed.wait_for(lock, 20s, [&] { return hold->gate->waiting; }));
    return hold;
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> Published() {
    std::lock_guard lock(mutex_);
    return published_;
  }

  // First in, last out: every timer goes before the context it belongs to.
  Runner runner_{2};
  slideshow::HubOptions hubOptions_;
  std::optional<slideshow::Hub> hub_;
  LogCapture log_;
  Counters counters_;
  std::shared_ptr<FakeSubscription> subscription_;
  slideshow::DispatchOptions options_;
  std::future<void> loop_;
  std::mutex mutex_;
  std::vector<std::pair<std::int64_t, std::int64_t>> published_;
  bool failPublish_ = false;
  std::atomic<bool> holdPublish_{false};  // announcements wait while set
};

TEST_F(Dispatch, RegistersNewSessionsAndAnnouncesThem) {
  StartLoop();
  auto [a, wa] = Open(11, 1);
  ASSERT_TRUE(log_.WaitFor("New Client Screen 11 Connected"));
  auto [b, wb] = Open(12, 1);
  ASSERT_TRUE(log_.WaitFor("New Client Screen 12 Connected"));
  EXPECT_EQ(Published(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 11}, {1, 12}}));
  EXPECT_EQ(Hub().RegisteredSessionCount(), 2);
  EXPECT_TRUE(log_.Errors().empty());
}

TEST_F(Dispatch, FailedAnnouncementKeepsTheSessionRegistered) {
  failPublish_ = true;
  StartLoop();
  auto [a, wa] = Open(11, 1);
  ASSERT_TRUE(log_.WaitFor(
      "Failed to alert servers to new slideshow client state. Error dial tcp: connection refused"));
  EXPECT_EQ(log_.Count("New Client Screen 11 Connected"), 0u);
  subscription_->Publish(Envelope(0, 1, 2, "still reached"));
  ASSERT_TRUE(Eventually([&] { return a.Frames().size() == 1; }));
  EXPECT_EQ(a.Frames()[0], Encoded(2, "still reached"));
}

TEST_F(Dispatch, RoutesRelayEventsByTypeAndAddress) {
  StartLoop();
  auto [f1, w1] = Open(1, 100);
  auto [f2, w2] = Open(2, 100);
  auto [g3, w3] = Open(3, 200);

  subscription_->Publish(Envelope(0, 100, 2, R"({"slideshow":"a"})"));  // the food bank
  subscription_->Publish(Envelope(3, 100, 4, "queue for 3"));           // client 3, fb ignored
  subscription_->Publish(Envelope(0, 100, 1, R"({"client_id":1,"status":1})"));   // ignored
  subscription_->Publish(Envelope(2, 100, 5, R"({"clientID":2,"progress":5})"));  // ignored
  subscription_->Publish(R"({"clientID":1,"fbID":100})");                         // no event
  subscription_->Publish(R"({"clientID":1,"fbID":100,"msg":null})");              // no event
  subscription_->Publish("not json at all");                                      // not counted
  subscription_->Publish(Envelope(0, 100, 42, "unknown type"));                   // delivered as is
  ASSERT_TRUE(Eventually([&] { return counters_.relay.Total() == 7; }));
  ASSERT_TRUE(Eventually([&] { return f1.Frames().size() == 2 && g3.Frames().size() == 1; }));

  const auto slideshowMsg = Encoded(2, R"({"slideshow":"a"})");
  const auto unknownMsg = Encoded(42, "unknown type");
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Separate tasks route the events, so their order at one session is not fixed.
  EXPECT_EQ(sorted(f1.Frames()), sorted({slideshowMsg, unknownMsg}));
  ASSERT_TRUE(Eventually([&] { return f2.Frames().size() == 2; }));
  EXPECT_EQ(sorted(f2.Frames()), sorted({slideshowMsg, unknownMsg}));
  EXPECT_EQ(g3.Frames(), std::vector<std::string>{Encoded(4, "queue for 3")});
  EXPECT_EQ(log_.Count("Error processing pubsub notification. Error invalid JSON: syntax error"),
            1u)
      << ::testing::PrintToString(log_.Info());
  EXPECT_EQ(counters_.relay.Total(), 7);
  // The fan-out counts once its walk is over, which may be after the frames have landed.
  EXPECT_TRUE(Eventually([&] { return counters_.sent.Total() == 5; }));
}

TEST_F(Dispatch, ClientDeleteIsDeliveredThenEndsThatClientsSessions) {
  StartLoop();
  auto [c, wc] = Open(5, 100);
  auto [c2, wc2] = Open(5, 300);
  auto [other, wo] = Open(6, 100);
  subscription_->Publish(Envelope(5, 100, 3, "deleted"));
  ASSERT_TRUE(wc->WaitDone());
  ASSERT_TRUE(wc2->WaitDone());
  EXPECT_EQ(c.Frames(), std::vector<std::string>{Encoded(3, "deleted")});
  EXPECT_EQ(c2.Frames(), std::vector<std::string>{Encoded(3, "deleted")});
  EXPECT_FALSE(c.session->IsRunning());
  EXPECT_TRUE(c.session->QueueClosed());
  EXPECT_TRUE(other.session->IsRunning());
  EXPECT_TRUE(other.Frames().empty());

  // A delete for client 0 reaches the whole food bank and closes nothing.
  subscription_->Publish(Envelope(0, 100, 3, "bank-wide"));
  ASSERT_TRUE(Eventually([&] { return other.Frames().size() == 1; }));
  EXPECT_EQ(other.Frames()[0], Encoded(3, "bank-wide"));
  EXPECT_FALSE(other.session->QueueClosed());
  EXPECT_TRUE(other.session->IsRunning());
}

TEST_F(Dispatch, SweepTicksRemoveEndedSessions) {
  hubOptions_.sweepInterval = 30ms;
  StartLoop();
  auto [a, wa] = Open(1, 1);
  auto [b, wb] = Open(2, 1);
  b.session->ReadSideClosed();
  ASSERT_TRUE(wb->WaitDone());
  ASSERT_TRUE(log_.WaitFor("Removed 1 dead slideshow client connections!"));
  EXPECT_EQ(Hub().RegisteredSessionCount(), 1);
}

TEST_F(Dispatch, ClearedRunningEndsTheLoopAtItsNextWakeUp) {
  hubOptions_.sweepInterval = 50ms;
  StartLoop();
  auto [a, wa] = Open(1, 1);
  Hub().Stop();
  // No relay message: the next sweep tick is the wake-up.
  ASSERT_EQ(loop_.wait_for(20s), std::future_status::ready);
  loop_.get();
  EXPECT_TRUE(log_.WaitFor("Websocket loop shutting down!"));
  EXPECT_TRUE(subscription_->IsClosed());
  auto late = MakeSession(runner_.Executor(), 9, 1);
  EXPECT_FALSE(HandOff(late));
}

TEST_F(Dispatch, SubscriptionFailureClearsRunning) {
  options_.connect = [] {
    return platform::Result<std::shared_ptr<platform::redis::Subscription>>(
        platform::Fail("failed to get redis client"));
  };
  runner_.Await(Hub().websocketLoop(options_));
  EXPECT_FALSE(Hub().Running());
  EXPECT_EQ(log_.Info(),
            (std::vector<std::string>{"Error connecting to redis. Error failed to get redis client",
                                      "Websocket loop shutting down!"}));
  auto late = MakeSession(runner_.Executor(), 9, 1);
  EXPECT_FALSE(HandOff(late));
  EXPECT_EQ(log_.Errors(), std::vector<std::string>{
                               "Failed to hand client 9 to the dispatch loop, closing connection. "
                               "Error the dispatch loop has stopped"});
}

TEST_F(Dispatch, SessionsHandedOffBeforeTheLoopStartsAreRegistered) {
  std::vector<TestSession> early;
  for (int i = 1; i <= 3; ++i) {
    early.push_back(MakeSession(runner_.Executor(), i, 1));
    ASSERT_TRUE(HandOff(early.back()));
  }
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return Hub().RegisteredSessionCount() == 3; }));
  ASSERT_TRUE(log_.WaitFor("New Client Screen 3 Connected"));
}

// Relay messages keep coming while sessions register: every message is decoded and counted
// once, none is lost between the loop's sources.
TEST_F(Dispatch, NoRelayMessageIsLostWhileOtherSourcesAreBusy) {
  hubOptions_.sweepInterval = 1ms;
  StartLoop();
  constexpr int messages = 3000;
  std::thread publisher([&] {
    for (int i = 0; i < messages; ++i) subscription_->Publish(Envelope(0, 999, 2, "x"));
  });
  std::vector<TestSession> sessions;
  for (int i = 1; i <= 40; ++i) {
    sessions.push_back(MakeSession(runner_.Executor(), i, 1));
    ASSERT_TRUE(HandOff(sessions.back()));
  }
  publisher.join();
  ASSERT_TRUE(Eventually([&] { return counters_.relay.Total() == messages; }))
      << counters_.relay.Total();
  ASSERT_TRUE(Eventually([&] { return Hub().RegisteredSessionCount() == 40; }));
  EXPECT_EQ(Published().size(), 40u);
}

// Announcements that do not return hold up neither registration nor relay delivery, and only a
// bounded number of them run at once; the held ones go out once they can.
TEST_F(Dispatch, RegistrationDoesNotWaitForAnnouncements) {
  holdPublish_ = true;
  StartLoop();
  std::vector<std::pair<TestSession, std::shared_ptr<SessionEnd>>> open;
  for (int i = 1; i <= 40; ++i) open.push_back(Open(i, 1));
  subscription_->Publish(Envelope(0, 1, 2, "during the outage"));
  for (auto& [t, w] : open) {
    ASSERT_TRUE(Eventually([&] { return t.Frames().size() == 1; }));
    EXPECT_EQ(t.Frames()[0], Encoded(2, "during the outage"));
  }
  // Sixteen in flight; the rest wait their turn.
  ASSERT_TRUE(Eventually([&] { return Published().size() == 16; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Published().size(), 16u);
  holdPublish_ = false;
  ASSERT_TRUE(Eventually([&] {
    std::size_t announced = 0;
    for (const auto& line : log_.Info()) announced += line.starts_with("New Client Screen ");
    return announced == 40;
  }));
  EXPECT_EQ(Published().size(), 40u);
}

// A loop held up (here by a registration that cannot take the registry's lock) while relay
// messages wait is reported, and the recovery too.
TEST_F(Dispatch, RelayMessagesLeftWaitingAreReportedAsAStall) {
  options_.relayStallLimit = 100ms;
  StartLoop();
  auto t = MakeSession(runner_.Executor(), 11, 1);
  auto hold = HoldRegistry();
  ASSERT_TRUE(HandOff(t));
  auto stallLines = [&] {
    std::size_t n = 0;
    for (const auto& e : log_.Errors())
      n += e.starts_with("Relay messages are not being dispatched: 1 waiting, the oldest for ");
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return Hub().incomingWebsocketConnections().Size() == 0; }));
  subscription_->Publish(Envelope(0, 1, 2, "waits"));
  ASSERT_TRUE(Eventually([&] { return stallLines() == 1; }))
      << ::testing::PrintToString(log_.Errors());
  EXPECT_EQ(counters_.relay.Total(), 0);
  hold.reset();
  ASSERT_TRUE(Eventually([&] { return counters_.relay.Total() == 1; }));
  ASSERT_TRUE(log_.WaitFor("Relay messages are being dispatched again"));
  EXPECT_EQ(stallLines(), 1u);  // once per stall, not at every check
}

// The subscription is reported once, when a server has confirmed it.
TEST_F(Dispatch, ReportsTheSubscriptionOnceConfirmed) {
  std::atomic<int> reports{0};
  options_.subscribed = [&] { ++reports; };
  subscription_->HoldConfirmation();
  StartLoop();
  auto [t, writer] = Open(5, 1);  // the loop turns meanwhile
  EXPECT_EQ(reports.load(), 0);
  subscription_->Confirm();
  ASSERT_TRUE(Eventually([&] { return reports.load() == 1; }));
  subscription_->Publish(Envelope(0, 1, 2, "later"));
  ASSERT_TRUE(Eventually([&] { return counters_.relay.Total() == 1; }));
  EXPECT_EQ(reports.load(), 1);
}

// The watchdog hears the loop while it turns, idle or busy, stops hearing it while it is
// wedged (a registration that cannot take the registry's lock), and hears it again after.
TEST_F(Dispatch, AliveReportsStopWhileTheLoopIsWedged) {
  std::atomic<int> alive{0};
  options_.alive = [&] { ++alive; };
  options_.aliveInterval = 20ms;
  StartLoop();
  ASSERT_TRUE(Eventually([&] { return alive.load() >= 3; }));

  auto t = MakeSession(runner_.Executor(), 11, 1);
  auto hold = HoldRegistry();
  ASSERT_TRUE(HandOff(t));
  ASSERT_TRUE(Eventually([&] { return Hub().incomingWebsocketConnections().Size() == 0; }));
  const int wedged = alive.load();
  std::this_thread::sleep_for(300ms);  // fifteen periods
  EXPECT_LE(alive.load(), wedged + 1);  // at most one already under way
  hold.reset();
  ASSERT_TRUE(Eventually([&] { return alive.load() >= wedged + 3; }));
}

// A relay message over the size limit arrives without its payload: one error line with its
// size, nothing delivered or counted, and the messages around it go through.
TEST_F(Dispatch, OversizedRelayMessagesAreDroppedWithAnErrorLine) {
  StartLoop();
  auto [t, writer] = Open(1, 100);
  subscription_->Publish(Envelope(0, 100, 2, "before"));
  subscription_->Publish("", 5 * 1024 * 1024);
  subscription_->Publish(Envelope(0, 100, 2, "after"));
  ASSERT_TRUE(Eventually([&] { return counters_.relay.Total() == 2; }));
  ASSERT_TRUE(log_.WaitFor("Relay message of 5242880 bytes dropped: larger than 1048576 bytes"));
  ASSERT_TRUE(Eventually([&] { return t.Frames().size() == 2; }));
  EXPECT_EQ(t.Frames()[1], Encoded(2, "after"));
  EXPECT_EQ(counters_.relay.Total(), 2);
}

}  // namespace
