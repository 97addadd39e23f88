// The relay operations through the service's own settings, against real Redis servers and the
// real client directory.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "../database/db_test_util.h"
#include "../observability/logging/capture.h"
#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "database/database.h"
#include "redis/redis.h"
#include "support/redis_server.h"
#include "support/service_env.h"

namespace slideshow::redis {
namespace {

using slideshow::database::testing::Await;
using namespace std::chrono_literals;

// Runs each test against servers it starts itself, with the service finding them through
// environment variables as in production use.
class Relay : public ::testing::Test {
 protected:
  // Clears the Redis settings and the module's state before a test sets its own. Without a local
  // MariaDB the test is skipped, and this holds for all tests of the fixture, also those that
  // don't look up a client.
  void SetUp() override {
    for (const char* name : test_support::RedisVars) env_.Vars().Unset(name);
    ResetForTesting();
    if (!env_.UseLocalMariadb()) GTEST_SKIP() << test_support::NoMariadb;
  }

  // The random part of the token keeps rows of repeated runs apart. The returned object is the one
  // that was stored, and the tests take the client's ID from it.
  database::SlideshowClient addClient(std::int64_t foodbank) {
    database::SlideshowClient c;
    c.Name = "relay screen";
    c.Token = "relay-" + slideshow::database::testing::RandomHex();
    c.FoodbankID = foodbank;
    auto added = Await(c.AddToDB());
    EXPECT_TRUE(added) << added.error().message;
    return c;
  }

  // Subscribes through the service and waits until the server has confirmed it.
  std::shared_ptr<platform::redis::Subscription> subscribe() {
    // The wait matters because Redis keeps no messages for later subscribers: one published before
    // the confirmation would be lost and receive() would time out. The limit of 20 s leaves room
    // for a slow server start.
    auto sub = ConnectToRedisSlideshowRelay();
    EXPECT_TRUE(sub) << sub.error().message;
    auto confirmed = Await((*sub)->WaitConfirmed(1, std::chrono::milliseconds(20000)));
    EXPECT_TRUE(confirmed) << confirmed.error().message;
    return *sub;
  }

  // Takes the next message, whatever it is, so tests have to read the messages in the order they
  // were published. Comparing the whole payload then also shows that nothing else was sent in
  // between.
  std::string receive(platform::redis::Subscription& sub) {
    auto msg = Await(sub.Receive(), std::chrono::seconds(20));
    EXPECT_TRUE(msg) << msg.error().message;
    EXPECT_EQ(msg->channel, RelayChannel);
    return msg ? msg->payload : std::string();
  }

  // Tests set their variables through this member's Vars().
  test_support::ServiceEnv env_;
};

// The call gets just a status and a client ID, so the fbID 7 in the message can come only from the
// row stored by addClient.
TEST_F(Relay, StatusEventCarriesTheFoodbankFromTheDirectory) {
  test_support::RedisServer server;
  env_.Vars().Set("redisAddr", server.Address());
  env_.Vars().Set("skipTLS", "true");
  // Subscribed before anything is published, so that the first message isn't missed.
  auto sub = subscribe();
  auto client = addClient(7);

  auto sent = Await(SendSlideshowClientStatusUpdate(SLIDESHOW_CLIENT_STATUS_CONNECTED, client.ID));
  ASSERT_TRUE(sent) << sent.error().message;
  const std::string id = std::to_string(client.ID);
  EXPECT_EQ(receive(*sub), R"({"clientID":)" + id +
                               R"(,"fbID":7,"msg":{"EventType":1,"Message":"{\"client_id\":)" +
                               id + R"(,\"status\":1}"}})");

  // No row: the directory's not-found error, and nothing published.
  auto missing = Await(SendSlideshowClientStatusUpdate(SLIDESHOW_CLIENT_STATUS_DISCONNECTED,
                                                       client.ID + 1000000));
  // An ID a million above the row just added has no row of its own. The lookup comes before
  // publishing, so its error is returned unchanged, with kind and text.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::NotFound));
  EXPECT_EQ(missing.error().message, database::NoRowsText);

  // Progress needs no lookup; the next message on the channel is this one, so nothing was
  // published for the missing client.
  ASSERT_TRUE(Await(SendSlideshowClientDownloadProgress(42, 7, 12.5, 1765726800000)));
  // Here the caller passes the food bank 7 itself, along with client 42, progress 12.5 and the
  // time in milliseconds.
  EXPECT_EQ(
      receive(*sub),
      R"({"clientID":42,"fbID":7,"msg":{"EventType":5,"Message":"{\"clientID\":42,\"time\":1765726800000,\"progress\":12.5}"}})");
  // NaN can't be written as JSON, so the call fails while encoding, although the server is
  // reachable.
  EXPECT_FALSE(Await(SendSlideshowClientDownloadProgress(42, 7, std::nan(""), 1)));

  EXPECT_TRUE(Await(CheckRedisConnection()));
}

// skipTLS stays unset, which leaves TLS on. The server's own authority is made known through
// SSL_CERT_FILE, and the login uses a named user instead of a password alone.
TEST_F(Relay, TlsWithTrustedAuthorityAndAclUser) {
  test_support::RedisServer server({.tls = true, .user = "relay", .password = "s3cret"});
  env_.Vars().Set("SSL_CERT_FILE", server.CaFile());
  env_.Vars().Set("redisAddr", ("localhost:" + std::to_string(server.Port())));
  env_.Vars().Set("redisUser", "relay");
  env_.Vars().Set("redisPass", "s3cret");
  auto sub = subscribe();
  // The arguments are the event as type and text, then the food bank and the client: {2, "hello"},
  // 3, 0 becomes EventType 2, fbID 3 and clientID 0.
  ASSERT_TRUE(Await(broadcastNotificationViaRedis({2, "hello"}, 3, 0)));
  EXPECT_EQ(receive(*sub), R"({"clientID":0,"fbID":3,"msg":{"EventType":2,"Message":"hello"}})");
  EXPECT_TRUE(Await(CheckRedisConnection()));
}

// The same TLS setup without SSL_CERT_FILE: the server's authority is unknown, so the handshake
// must fail. The connection check has to return an error with a text and not hang or succeed.
TEST_F(Relay, TlsRefusesAnUntrustedServer) {
  test_support::RedisServer server({.tls = true});
  env_.Vars().Set("redisAddr", ("localhost:" + std::to_string(server.Port())));
  auto ping = Await(CheckRedisConnection());
  ASSERT_FALSE(ping);
  EXPECT_FALSE(ping.error().message.empty());
}

TEST_F(Relay, ClusterFromSeedAddresses) {
  test_support::RedisCluster cluster(3, 0);
  std::string seeds;
  // The service splits the list at ";" and would take a trailing separator as one more, empty
  // address, so the last one is removed again.
  for (const auto& a : cluster.Addresses()) seeds += a + ";";
  seeds.pop_back();
  env_.Vars().Set("redisClusterAddrs", seeds);
  env_.Vars().Set("skipTLS", "1");
  auto sub = subscribe();
  // A published message reaches subscribers on any node of a Redis cluster, so each one has to
  // arrive whichever node took it. Reading after each publish ties "q0" to "q2" to their own
  // round.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Await(broadcastNotificationViaRedis({4, "q" + std::to_string(i)}, 9, 0)));
    EXPECT_EQ(receive(*sub), R"({"clientID":0,"fbID":9,"msg":{"EventType":4,"Message":"q)" +
                                 std::to_string(i) + R"("}})");
  }
  EXPECT_TRUE(Await(CheckRedisConnection()));
}

TEST_F(Relay, UnreachableServerFailsPublishButSubscriptionIsReturned) {
  // Started and stopped again to get an address at which nothing listens for now, and which the
  // same server can take up again later.
  test_support::RedisServer server;
  const std::string addr = server.Address();
  server.Stop();
  env_.Vars().Set("redisAddr", addr);
  env_.Vars().Set("skipTLS", "true");
  auto sub = ConnectToRedisSlideshowRelay();
  // Subscribing returns before a connection exists, so a server that is down gives no error here;
  // publishing and the connection check do fail.
  ASSERT_TRUE(sub);
  EXPECT_FALSE(Await(broadcastNotificationViaRedis({2, "x"}, 1, 0)));
  EXPECT_FALSE(Await(CheckRedisConnection()));
  // The subscription comes up by itself once the server is back.
  server.Restart();
  EXPECT_TRUE(Await((*sub)->WaitConfirmed(1, std::chrono::milliseconds(20000))));
  // Sent after the confirmation, since a message published earlier would have had no subscriber.
  // The failed "x" is not delivered late: "back" is the first message to arrive.
  ASSERT_TRUE(Await(broadcastNotificationViaRedis({2, "back"}, 1, 0)));
  EXPECT_EQ(receive(**sub), R"({"clientID":0,"fbID":1,"msg":{"EventType":2,"Message":"back"}})");
}

// The relay subscription's state as the service reports it: records once per change, the gauge's
// value and the health route's rule (unconfirmed for more than 5 s).
TEST_F(Relay, SubscriptionStateIsLoggedOncePerChangeAndFailsTheHealthRuleAfterFiveSeconds) {
  // Installed before the subscription is made, so its first confirmation is captured as well.
  auto capture = std::make_shared<logging::testing::CaptureHandler>();
  platform::log::SetDefault(capture);
  // Runs also when an ASSERT leaves the test early; the handler would otherwise stay installed for
  // the tests that follow.
  platform::ScopeExit restore([] { platform::log::SetDefault(nullptr); });
  // Picks the records whose message matches exactly, so other log output doesn't affect the
  // counts.
  auto records = [&](std::string_view msg) {
    std::vector<platform::log::Record> out;
    for (const auto& r : capture->Records())
      if (r.message == msg) out.push_back(r);
    return out;
  };
  // Polls every 10 ms and tests the condition before the deadline, so a condition that already
  // holds succeeds at once. Returns false on timeout and leaves the reaction to the caller.
  auto waitUntil = [](auto condition, std::chrono::milliseconds timeout) {
    for (const auto deadline = std::chrono::steady_clock::now() + timeout; !condition();) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  // Gives an empty string for a missing key, so checking for a non-empty value also checks that
  // the attribute is there.
  auto attr = [](const platform::log::Record& r, std::string_view key) {
    for (const auto& a : r.attrs)
      if (a.key == key) return a.value.Str();
    return std::string();
  };

  EXPECT_TRUE(CheckRelaySubscription()) << "no subscription made: nothing to report";
  // The gauge alone can't tell "never subscribed" from "lost", as both read 0; the health rule
  // does and passes here.
  EXPECT_EQ(RelaySubscribed(), 0);
  test_support::RedisServer server;
  env_.Vars().Set("redisAddr", server.Address());
  env_.Vars().Set("skipTLS", "true");
  auto sub = subscribe();
  ASSERT_TRUE(sub);
  EXPECT_EQ(RelaySubscribed(), 1);
  EXPECT_TRUE(CheckRelaySubscription());
  auto confirmed = records("Relay subscription confirmed");
  // Exactly one record, checked before the first one is read.
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(confirmed[0].level, platform::log::Level::Info);
  EXPECT_EQ(attr(confirmed[0], "node"), server.Address());
  EXPECT_EQ(attr(confirmed[0], "channel"), RelayChannel);

  server.Stop();
  // Start of the time measurement for both checks below, taken as soon as the server is down.
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return RelaySubscribed() == 0; }, 10s));
  // Within the grace the route still answers 200; past it, 500 with why.
  if (std::chrono::steady_clock::now() - stopped < 4s) {
    // Checked only while less than 4 s have passed, a second short of the limit, so a slow machine
    // skips this check instead of failing it.
    EXPECT_TRUE(CheckRelaySubscription());
  }
  // Sleeps what is left of 5.5 s since the stop: if noticing the loss took 0.2 s, that is 5.3 s
  // more. The extra half second puts the next check past the 5 s rule, and a remainder below zero
  // returns at once.
  std::this_thread::sleep_for(stopped + 5500ms - std::chrono::steady_clock::now());
  auto unheld = CheckRelaySubscription();
  ASSERT_FALSE(unheld);
  // rfind with position 0 matches only at the start, so a result of 0 means "begins with". The
  // text continues with a duration that varies from run to run and can't be compared.
  EXPECT_EQ(unheld.error().Text().rfind(
                "no confirmed subscription to vantelo-pub:slideshow-relay for ", 0),
            0u)
      << unheld.error().Text();
  // Dozens of attempts by now, one record.
  auto lost = records("Relay subscription lost");
  // The record marks the change of state, not the single failed attempts, so the log doesn't fill
  // up while the server is away.
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, platform::log::Level::Error);
  EXPECT_EQ(attr(lost[0], "node"), server.Address());
  EXPECT_FALSE(attr(lost[0], "error").empty());

  server.Restart();
  // No new subscription is requested: the existing one has to reconnect by itself and raise the
  // gauge again.
  ASSERT_TRUE(waitUntil([&] { return RelaySubscribed() == 1; }, 10s));
  EXPECT_TRUE(CheckRelaySubscription());
  // One record more than before the stop, for the second confirmation, while the number of losses
  // stays at 1.
  EXPECT_EQ(records("Relay subscription confirmed").size(), 2u);
  EXPECT_EQ(records("Relay subscription lost").size(), 1u);
}

}  // namespace
}  // namespace slideshow::redis
