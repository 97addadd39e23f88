// The relay dispatch loop against a real redis-server, and registration against the client
// directory on a real MariaDB (started by the ctest fixture, found through LOCAL_MARIADB_ENV).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "hub_test_util.h"
#include "redis/redis.h"
#include "support/redis_server.h"

namespace {

using namespace hubtest;

constexpr const char* channel = "vantelo-pub:slideshow-relay";

std::map<std::string, std::string> mariadbEnv() {
  std::map<std::string, std::string> values;
  const char* path = std::getenv("LOCAL_MARIADB_ENV");
  if (path == nullptr || *path == '\0') return values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::string Envelope(std::int64_t clientID, std::int64_t fbID, std::int64_t type,
                     const std::string& message) {
  return redis::EncodeRedisSlideshowWrapper({clientID, fbID, redis::FBNotification{type, message}});
}

class RedisDispatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test_support::RedisServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ::setenv("redisAddr", server_->Address().c_str(), 1);
    ::setenv("skipTLS", "true", 1);
    ::unsetenv("redisClusterAddrs");
    redis::ResetForTesting();
  }
  void TearDown() override {
    StopLoop();
    runner_.Stop();
    redis::ResetForTesting();
    database::ResetPoolsForTesting();
  }

  // Starts the loop and waits until its subscription is live on the server.
  void StartLoop() {
    const int before = Subscribers();
    loop_ = asio::co_spawn(runner_.Context(), hub_.websocketLoop(slideshow::DefaultDispatchOptions()),
                           asio::use_future);
    ASSERT_TRUE(Eventually([&] { return Subscribers() > before; })) << "loop never subscribed";
  }
  void StopLoop() {
    if (!loop_.valid()) return;
    hub_.Stop();
    Publish("wake up");
    ASSERT_EQ(loop_.wait_for(20s), std::future_status::ready);
    loop_.get();
  }

  int Subscribers() {
    // PUBSUB NUMSUB answers the channel, then its count.
    const std::string out = server_->Cli({"PUBSUB", "NUMSUB", channel});
    const auto nl = out.find('\n');
    return nl == std::string::npos ? 0 : std::atoi(out.c_str() + nl + 1);
  }
  void Publish(const std::string& payload) { server_->Cli({"PUBLISH", channel, payload}); }

  TestSession Registered(std::int64_t clientID, std::int64_t foodbankID,
                         std::shared_ptr<SessionEnd>* end = nullptr) {
    auto t = MakeSession(runner_.Executor(), clientID, foodbankID);
    hub_.registerSession(t.session);
    auto e = StartSession(runner_.Executor(), t.session, &hub_);
    if (end != nullptr) *end = e;
    return t;
  }

  // A second subscriber that watches what is published on the relay.
  std::shared_ptr<platform::redis::Subscription> Watch() {
    platform::redis::Options options;
    options.addresses = {server_->Address()};
    auto client = platform::redis::NewClient(runner_.Executor(), options);
    EXPECT_TRUE(client.has_value());
    watchClient_ = *client;
    auto sub = watchClient_->Subscribe(channel, 100);
    EXPECT_TRUE(runner_.Await(sub->WaitConfirmed(1, 10s)).has_value());
    return sub;
  }

  static test_support::RedisServer* server_;
  // First in, last out: every timer goes before the context it belongs to.
  Runner runner_{2};
  slideshow::Hub hub_{runner_.Executor(), slideshow::DefaultHubOptions()};
  LogCapture log_;
  Counters counters_;
  std::shared_ptr<platform::redis::Client> watchClient_;
  std::future<void> loop_;
};

test_support::RedisServer* RedisDispatch::server_ = nullptr;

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
  const auto env = mariadbEnv();
  if (env.empty()) GTEST_SKIP() << "no local MariaDB (LOCAL_MARIADB_ENV); run through ctest";
  for (const char* name :
       {"HALVERIN_DB_PASS", "HALVERIN_DB_USER", "HALVERIN_DB_URL", "HALVERIN_DB_SCHEMA"}) {
    ::setenv(name, env.at(name).c_str(), 1);
  }
  for (const char* name : {"HALVERIN_READ_DB_PASS", "HALVERIN_READ_DB_USER", "HALVERIN_READ_DB_URL",
                           "HALVERIN_READ_DB_SCHEMA"}) {
    ::unsetenv(name);
  }
  database::ResetPoolsForTesting();

  database::SlideshowClient row;
  row.Name = "Lobby screen";
  row.Token = "hub-test-token-" + std::to_string(::getpid());
  row.FoodbankID = 77;
  row.Version = 1;
  auto added = runner_.Await(row.AddToDB());
  ASSERT_TRUE(added.has_value()) << added.error().Text();

  auto watch = Watch();
  StartLoop();
  // The session's own record names another food bank: the announcement uses the directory's.
  auto t = MakeSession(runner_.Executor(), row.ID, 5, row.Name);
  ASSERT_TRUE(runner_.Await(hub_.HandOff(t.session)));
  ASSERT_TRUE(log_.WaitFor("New Client Lobby screen Connected"));
  EXPECT_EQ(hub_.registeredSessionCount(), 1);

  std::optional<platform::redis::Message> seen;
  ASSERT_TRUE(Eventually([&] { return (seen = watch->TryReceive()).has_value(); }));
  const std::string id = std::to_string(row.ID);
  EXPECT_EQ(seen->payload, R"({"clientID":)" + id +
                               R"(,"fbID":77,"msg":{"EventType":1,"Message":"{\"client_id\":)" +
                               id + R"(,\"status\":1}"}})");

  // A client the directory does not know: the announcement fails, the session stays.
  auto unknown = MakeSession(runner_.Executor(), 987654321, 5);
  ASSERT_TRUE(runner_.Await(hub_.HandOff(unknown.session)));
  ASSERT_TRUE(log_.WaitFor(
      "Failed to alert servers to new slideshow client state. Error sql: no rows in result set"));
  EXPECT_EQ(hub_.registeredSessionCount(), 2);
  watch->Close();
}

TEST_F(RedisDispatch, NoRedisClearsRunningAndStopsTheLoop) {
  ::unsetenv("redisAddr");
  redis::ResetForTesting();
  runner_.Await(hub_.websocketLoop(slideshow::DefaultDispatchOptions()));
  EXPECT_FALSE(hub_.Running());
  EXPECT_EQ(log_.Count("Error connecting to redis. Error failed to get redis client"), 1u);
  ASSERT_FALSE(log_.Info().empty());
  EXPECT_EQ(log_.Info().back(), "Websocket loop shutting down!");
}

}  // namespace
