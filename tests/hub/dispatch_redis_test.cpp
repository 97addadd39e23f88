// The relay dispatch loop against a real redis-server, and registration against the client
// directory on a real MariaDB (started by the ctest fixture, found through LOCAL_MARIADB_ENV).
#include <gtest/gtest.h>

#include "hub_test_util.h"
#include "relay_fixture.h"
#include "support/redis_server.h"
#include "support/service_env.h"

namespace {

using namespace slideshow::testing;

std::string Envelope(std::int64_t clientID, std::int64_t foodbankID, std::int64_t type,
                     const std::string& message) {
  return slideshow::redis::EncodeRedisSlideshowWrapper(
      {clientID, foodbankID, slideshow::redis::FBNotification{type, message}});
}

class RedisDispatch : public test_support::RedisSuite {
 protected:
  void SetUp() override { env_.UseRedis(Redis()); }
  void TearDown() override {
    loop_.Stop();
    runner_.Stop();
  }

  void StartLoop() { loop_.Start(hub_); }
  void Publish(const std::string& payload) { PublishOnRelay(Redis(), payload); }

  TestSession Registered(std::int64_t clientID, std::int64_t foodbankID,
                         std::shared_ptr<SessionEnd>* end = nullptr) {
    auto t = MakeSession(runner_.Executor(), clientID, foodbankID);
    hub_.RegisterSession(t.session);
    auto e = StartSession(runner_.Executor(), t.session, &hub_);
    if (end != nullptr) *end = e;
    return t;
  }

  // First in, last out: every timer goes before the context it belongs to.
  Runner runner_{2};
  // After the runner: the shared clients go while their io_context still exists.
  test_support::ServiceEnv env_;
  slideshow::Hub hub_{runner_.Executor(), slideshow::DefaultHubOptions()};
  LogCapture log_;
  Counters counters_;
  DispatchLoop loop_{runner_, Redis()};
};

TEST_F(RedisDispatch, DeliversRelayEventsToTheAddressedSessions) {
  auto f1 = Registered(1, 100), f2 = Registered(2, 100), g3 = Registered(3, 200);
  StartLoop();

  Publish(Envelope(0, 100, 2, R"({"slides":["a.png"]})"));
  Publish(Envelope(3, 100, 4, "<queue> & more"));
  ASSERT_TRUE(Eventually([&] {
    return f1.Frames().size() == 1 && f2.Frames().size() == 1 && g3.Frames().size() == 1;
  }));
  EXPECT_EQ(f1.Frames()[0], R"({"messageType":2,"body":"{\"slides\":[\"a.png\"]}"})");
  EXPECT_EQ(f2.Frames()[0], f1.Frames()[0]);
  EXPECT_EQ(g3.Frames()[0], R"({"messageType":4,"body":"\u003cqueue\u003e \u0026 more"})");
  EXPECT_EQ(counters_.relay.Total(), 2);
}

TEST_F(RedisDispatch, IgnoredAndUnreadableRelayMessages) {
  auto f1 = Registered(1, 100);
  StartLoop();
  Publish(Envelope(1, 100, 1, R"({"client_id":1,"status":1})"));
  Publish(Envelope(1, 100, 5, R"({"clientID":1,"time":1,"progress":50})"));
  Publish(R"({"clientID":1,"fbID":100})");
  Publish("this is not json");
  // A last event that is delivered shows that everything before it has been handled.
  Publish(Envelope(1, 100, 2, "marker"));
  ASSERT_TRUE(Eventually([&] { return f1.Frames().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return counters_.relay.Total() == 4; }));
  EXPECT_EQ(f1.Frames(), std::vector<std::string>{Encoded(2, "marker")});
  // The fan-out counts once its walk is over, which may be after the frame has landed.
  EXPECT_TRUE(Eventually([&] { return counters_.sent.Total() == 1; }));
  std::size_t decodeErrors = 0;
  for (const auto& line : log_.Info())
    decodeErrors += line.starts_with("Error processing pubsub notification. Error ") ? 1 : 0;
  EXPECT_EQ(decodeErrors, 1u);
}

TEST_F(RedisDispatch, ClientDeleteIsFlushedThenEndsTheSessions) {
  std::shared_ptr<SessionEnd> wc, wo;
  auto c = Registered(5, 100, &wc), other = Registered(6, 100, &wo);
  StartLoop();
  Publish(Envelope(5, 100, 3, "bye"));
  ASSERT_TRUE(wc->WaitDone());
  EXPECT_EQ(c.Frames(), std::vector<std::string>{Encoded(3, "bye")});
  EXPECT_FALSE(c.session->IsRunning());
  EXPECT_TRUE(other.session->IsRunning());
  EXPECT_TRUE(other.Frames().empty());
}

TEST_F(RedisDispatch, RegistrationPublishesTheConnectedStatusWithTheDirectorysFoodbank) {
  if (!env_.UseLocalMariadb()) GTEST_SKIP() << test_support::NoMariadb;

  slideshow::database::SlideshowClient row;
  row.Name = "Lobby screen";
  row.Token = "hub-test-token-" + std::to_string(::getpid());
  row.FoodbankID = 77;
  row.Version = 1;
  auto added = runner_.Await(row.AddToDB());
  ASSERT_TRUE(added.has_value()) << added.error().Text();

  RelayWatch watch(runner_, Redis());
  StartLoop();
  // The session's own record names another food bank: the announcement uses the directory's.
  auto t = MakeSession(runner_.Executor(), row.ID, 5, row.Name);
  ASSERT_TRUE(runner_.Await(hub_.HandOff(t.session)));
  ASSERT_TRUE(log_.WaitFor("New Client Lobby screen Connected"));
  EXPECT_EQ(hub_.RegisteredSessionCount(), 1);

  EXPECT_TRUE(
      watch.WaitFor(StatusEvent(row.ID, 77, slideshow::redis::SLIDESHOW_CLIENT_STATUS_CONNECTED)));

  // A client the directory does not know: the announcement fails, the session stays.
  auto unknown = MakeSession(runner_.Executor(), 987654321, 5);
  ASSERT_TRUE(runner_.Await(hub_.HandOff(unknown.session)));
  ASSERT_TRUE(log_.WaitFor(
      "Failed to alert servers to new slideshow client state. Error sql: no rows in result set"));
  EXPECT_EQ(hub_.RegisteredSessionCount(), 2);
}

TEST_F(RedisDispatch, NoRedisClearsRunningAndStopsTheLoop) {
  env_.Vars().Unset("redisAddr");
  slideshow::redis::ResetForTesting();
  runner_.Await(hub_.websocketLoop(slideshow::DefaultDispatchOptions()));
  EXPECT_FALSE(hub_.Running());
  EXPECT_EQ(log_.Count("Error connecting to redis. Error failed to get redis client"), 1u);
  ASSERT_FALSE(log_.Info().empty());
  EXPECT_EQ(log_.Info().back(), "Websocket loop shutting down!");
}

}  // namespace
