// Subscriptions against a real server: delivery, resubscription after failures and restarts,
// pings on silence, the bounded delivery queue, closing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "io_threads.h"
#include "platform/redis/client.h"
#include "support/redis_server.h"

namespace platform::redis {
namespace {

using namespace std::chrono_literals;
using platform::redis::testing::IoThreads;
using platform::redis::testing::WaitFor;
using test_support::RedisServer;
using test_support::RedisServerOptions;

// The addresses in o are overwritten with the server's own, so a test passes only the options it
// cares about. A failed creation is recorded as a test failure and gives a null pointer.
std::shared_ptr<Client> MakeClient(IoThreads& io, const RedisServer& s, Options o = {}) {
  o.addresses = {s.Address()};
  auto c = NewClient(io.Executor(), std::move(o));
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

// count is the running total since Subscribe, not the number of new confirmations: 1 after the
// first subscription, 2 once it has been renewed. The 20 seconds are only an upper bound for slow
// reconnects.
asio::awaitable<void> ExpectConfirmed(Subscription& sub, std::uint64_t count) {
  auto r = co_await sub.WaitConfirmed(count, 20s);
  EXPECT_TRUE(r) << r.error().Text();
}

asio::awaitable<void> ExpectMessage(Subscription& sub, std::string payload) {
  auto m = co_await sub.Receive();
  // The ASSERT macros of gtest contain a plain return, which a coroutine may not have, so
  // CO_ASSERT guards the access to m below.
  CO_ASSERT(m, m.error().Text());
  EXPECT_EQ(m->channel, sub.Channel());
  EXPECT_EQ(m->payload, payload);
}

// Publishes once the publisher's connection works again after a server restart.
asio::awaitable<std::int64_t> PublishAfterRestart(Client& c, std::string channel,
                                                  std::string payload) {
  // The first attempt may still meet the connection that the restart broke, so a failure is tried
  // again, up to three times in all. The result is the number of receivers, and -1 can match no
  // expected count.
  for (int i = 0; i < 3; ++i) {
    auto r = co_await c.Publish(channel, payload);
    if (r) co_return *r;
  }
  ADD_FAILURE() << "publish kept failing";
  co_return -1;
}

// Collects what this process writes on standard error while it lives.
class StderrCapture {
 public:
  // Redirects descriptor 2 itself, so output is caught whichever library writes it. The process id
  // keeps parallel test processes apart, but two captures in one process would share a file and
  // must not overlap.
  StderrCapture()
      : path_(std::filesystem::temp_directory_path() / ("stderr-" + std::to_string(getpid()))) {
    std::fflush(stderr);
    // Keeps a second descriptor for the real standard error, since dup2 below replaces what
    // descriptor 2 refers to and the destructor has to put it back.
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() {
    // Flushing comes first, while descriptor 2 still leads to the file; after the restore,
    // leftover text would land on the real standard error.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::filesystem::remove(path_);
  }
  // Opens the file anew on each call, so a polling caller sees lines written since the last look
  // while the capture goes on.
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

// The search resumes one character after each hit, so overlapping occurrences count too: "aa" is
// found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(RedisSubscription, DeliversChannelMessagesInOrder) {
  RedisServer server;
  IoThreads io;
  auto client = MakeClient(io, server);
  auto sub = client->Subscribe("relay", 16);
  EXPECT_EQ(sub->Channel(), "relay");
  // The coroutine reads its captures from the lambda object, a temporary that lives until the end
  // of this statement. The coroutine therefore has to finish inside Run.
  io.Run([&]() -> asio::awaitable<void> {
    co_await ExpectConfirmed(*sub, 1);
    const std::vector<std::string> payloads = {"one", "two", "three"};
    for (const auto& p : payloads) {
      auto n = co_await client->Publish("relay", p);
      // A successful publish gives the number of subscribers reached. value_or(-1) turns an error
      // into a number that fails the comparison instead of throwing.
      EXPECT_EQ(n.value_or(-1), 1);
    }
    EXPECT_EQ((co_await client->Publish("other-channel", "not for us")).value_or(-1), 0);
    for (const auto& p : payloads) co_await ExpectMessage(*sub, p);
  }());
  EXPECT_FALSE(sub->TryReceive());
  EXPECT_EQ(sub->Confirmations(), 1u);
}

// A consumer that is already waiting when a message arrives and then asks for the next one
// straight away, on the one io thread that the subscription's reader also runs on: each
// delivery must reach it, none twice, none lost.
TEST(RedisSubscription, ConsumerThatAsksAgainAtOnceKeepsReceiving) {
  RedisServer server;
  IoThreads io(1);
  auto client = MakeClient(io, server);
  auto sub = client->Subscribe("relay", 16);
  io.Run(ExpectConfirmed(*sub, 1));
  constexpr int messageCount = 50;
  io.Run(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto consumer = asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<int> {
              int received = 0;
              while (received < messageCount) {
                auto m = co_await sub->Receive();
                // The payload must equal the count so far, which exposes both faults: if "7" is
                // lost, "8" arrives and 7 is returned; if "7" comes twice, the second copy ends
                // the loop at 8. Either differs from 50.
                if (!m || m->payload != std::to_string(received)) co_return received;
                ++received;
              }
              co_return received;
            },
            asio::use_awaitable);
        for (int i = 0; i < messageCount; ++i) {
          // Each message finds the consumer waiting.
          co_await platform::redis::testing::Sleep(2ms);
          EXPECT_EQ((co_await client->Publish("relay", std::to_string(i))).value_or(-1), 1);
        }
        EXPECT_EQ(co_await std::move(consumer), messageCount);
      }(),
      20s);
}

TEST(RedisSubscription, SubscribesOnceTheServerComesUp) {
  RedisServer server;
  server.Stop();
  IoThreads io;
  auto client = MakeClient(io, server);
  auto sub = client->Subscribe("relay", 16);  // no error although nobody is there
  EXPECT_EQ(sub->Confirmations(), 0u);
  // The client was given its address while the server was down, so the server has to come back on
  // that same address.
  server.Restart();
  io.Run([&]() -> asio::awaitable<void> {
    co_await ExpectConfirmed(*sub, 1);
    EXPECT_EQ(co_await PublishAfterRestart(*client, "relay", "hello"), 1);
    co_await ExpectMessage(*sub, "hello");
  }());
}

TEST(RedisSubscription, ResubscribesAfterTheConnectionIsKilled) {
  RedisServer server;
  IoThreads io;
  auto client = MakeClient(io, server);
  auto sub = client->Subscribe("relay", 16);
  io.Run(ExpectConfirmed(*sub, 1));
  // The reply is the number of connections closed. Only the subscriber's is of type pubsub, so the
  // publisher's survives and the next publish needs no retry.
  EXPECT_EQ(server.Cli({"CLIENT", "KILL", "TYPE", "pubsub"}), "1\n");
  io.Run([&]() -> asio::awaitable<void> {
    // The server stores nothing for absent subscribers, so publishing before the second
    // confirmation could lose the message.
    co_await ExpectConfirmed(*sub, 2);
    EXPECT_EQ((co_await client->Publish("relay", "again")).value_or(-1), 1);
    co_await ExpectMessage(*sub, "again");
  }());
}

TEST(RedisSubscription, SurvivesARestartOnTheSamePort) {
  RedisServer server;
  IoThreads io;
  auto client = MakeClient(io, server);
  auto sub = client->Subscribe("relay", 16);
  io.Run([&]() -> asio::awaitable<void> {
    co_await ExpectConfirmed(*sub, 1);
    EXPECT_EQ((co_await client->Publish("relay", "before")).value_or(-1), 1);
    co_await ExpectMessage(*sub, "before");
  }());
  server.Restart();
  io.Run([&]() -> asio::awaitable<void> {
    co_await ExpectConfirmed(*sub, 2);
    // The restart also broke the publishing connection, unlike a kill limited to pubsub clients,
    // hence the retrying helper.
    EXPECT_EQ(co_await PublishAfterRestart(*client, "relay", "after"), 1);
    co_await ExpectMessage(*sub, "after");
  }());
}

TEST(RedisSubscription, MissesWhatIsPublishedWhileItIsNotSubscribed) {
  // The subscriber's user loses its channel rights across the restart, so its subscription
  // stays down for as long as the test wants.
  RedisServerOptions so;
  so.extraConfig = {"user watcher on >pw ~* &* +@all"};
  RedisServer server(so);
  IoThreads io;
  auto publisher = MakeClient(io, server);
  Options as;
  as.user = "watcher";
  as.password = "pw";
  auto subscriber = MakeClient(io, server, as);
  auto sub = subscriber->Subscribe("relay", 16);
  io.Run([&]() -> asio::awaitable<void> {
    co_await ExpectConfirmed(*sub, 1);
    // This message is deliberately not received yet: it has to stay in the local queue through the
    // restart and come out first at the end.
    EXPECT_EQ((co_await publisher->Publish("relay", "first")).value_or(-1), 1);
  }());
  // The user can still log in and run commands, but without channel rights the server refuses
  // SUBSCRIBE. The publisher uses the default user and is not affected.
  server.Restart({"user watcher on >pw ~* resetchannels +@all"});
  io.Run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await PublishAfterRestart(*publisher, "relay", "while away"), 0);
  }());
  EXPECT_EQ(sub->Confirmations(), 1u);
  // Only the server's rules change here. The subscription has to come back by its own repeated
  // attempts, without a new Subscribe call.
  server.Cli({"ACL", "SETUSER", "watcher", "allchannels"});
  io.Run([&]() -> asio::awaitable<void> {
    co_await ExpectConfirmed(*sub, 2);
    EXPECT_EQ((co_await publisher->Publish("relay", "back")).value_or(-1), 1);
    co_await ExpectMessage(*sub, "first");
    // Had "while away" been replayed, it would arrive here in place of "back".
    co_await ExpectMessage(*sub, "back");
  }());
  EXPECT_FALSE(sub->TryReceive());
}

TEST(RedisSubscription, PingsAfterThreeSecondsOfSilenceAndDeliversNoPong) {
  RedisServer server;
  IoThreads io;
  auto client = MakeClient(io, server);
  auto sub = client->Subscribe("relay", 16);
  io.Run(ExpectConfirmed(*sub, 1));
  const auto confirmed = std::chrono::steady_clock::now();
  // The server lists a command in its statistics only after it has been called, so the entry's
  // presence means that a ping was sent.
  auto pings = [&] {
    return server.Cli({"INFO", "commandstats"}).find("cmdstat_ping") != std::string::npos;
  };
  // Without this check, a ping sent while connecting would satisfy the wait at once and the test
  // would measure nothing.
  EXPECT_FALSE(pings());
  ASSERT_TRUE(WaitFor(pings));
  // The clock was read a little after the confirmation arrived, so part of the silence had already
  // passed. The 100 ms of slack below three seconds allow for that.
  EXPECT_GE(std::chrono::steady_clock::now() - confirmed, 2900ms);
  EXPECT_FALSE(sub->TryReceive());  // the pong is not a message
  io.Run([&]() -> asio::awaitable<void> {
    EXPECT_EQ((co_await client->Publish("relay", "after ping")).value_or(-1), 1);
    co_await ExpectMessage(*sub, "after ping");
  }());
  EXPECT_EQ(sub->Confirmations(), 1u);  // the same connection all along
}

TEST(RedisSubscription, FullQueueHoldsMessagesUntilThereIsRoom) {
  RedisServer server;
  IoThreads io;
  auto client = MakeClient(io, server);
  auto sub = client->Subscribe("relay", 1);
  io.Run([&]() -> asio::awaitable<void> {
    co_await ExpectConfirmed(*sub, 1);
    const std::vector<std::string> payloads = {"a", "b", "c", "d"};
    // All four are published before the first receive, though the queue holds one. The other three
    // have to wait for room and still come out in order.
    for (const auto& p : payloads) co_await client->Publish("relay", p);
    for (const auto& p : payloads) co_await ExpectMessage(*sub, p);
  }());
}

TEST(RedisSubscription, FullQueueDropsAfterTheWaitWithALineOnStandardError) {
  RedisServer server;
  IoThreads io;
  Options o;
  o.deliveryWait = 300ms;
  auto client = MakeClient(io, server, o);
  auto sub = client->Subscribe("relay", 1);
  StderrCapture capture;
  io.Run([&]() -> asio::awaitable<void> {
    co_await ExpectConfirmed(*sub, 1);
    const std::vector<std::string> payloads = {"kept", "dropped 1", "dropped 2"};
    // "kept" takes the only slot and nobody receives, so each of the other two outlasts the 300 ms
    // wait.
    for (const auto& p : payloads) co_await client->Publish("relay", p);
  }());
  // Both drops must have happened before the first receive, which would free the slot and let a
  // waiting message in.
  ASSERT_TRUE(WaitFor([&] { return Count(capture.Text(), "message dropped") == 2; }))
      << capture.Text();
  EXPECT_NE(capture.Text().find("relay"), std::string::npos);
  io.Run([&]() -> asio::awaitable<void> {
    co_await ExpectMessage(*sub, "kept");
    EXPECT_FALSE(sub->TryReceive());
    // Shows that dropping messages leaves the subscription itself working.
    co_await client->Publish("relay", "later");
    co_await ExpectMessage(*sub, "later");
  }());
}

TEST(RedisSubscription, MessagesOverTheLimitArriveEmptyWithTheirSize) {
  RedisServer server;
  IoThreads io;
  Options o;
  o.maxMessageBytes = 1000;
  auto client = MakeClient(io, server, o);
  auto sub = client->Subscribe("relay", 16);
  io.Run([&]() -> asio::awaitable<void> {
    co_await ExpectConfirmed(*sub, 1);
    const std::string atLimit(1000, 'a');
    // The limit is inclusive: exactly 1000 bytes arrive whole, while the 5 MiB message is reported
    // by size only. Its neighbours show that reading stays in step after the skipped bytes.
    for (const auto& p : {std::string("before"), std::string(5 * 1024 * 1024, 'x'), atLimit,
                          std::string("after")})
      co_await client->Publish("relay", p);
    co_await ExpectMessage(*sub, "before");
    auto big = co_await sub->Receive();
    CO_ASSERT(big, big.error().Text());
    EXPECT_EQ(big->oversize, 5u * 1024 * 1024);
    EXPECT_TRUE(big->payload.empty());
    co_await ExpectMessage(*sub, atLimit);
    co_await ExpectMessage(*sub, "after");
  }());
  EXPECT_EQ(sub->Confirmations(), 1u);  // the same connection throughout
}

TEST(RedisSubscription, CloseEndsReceiversAndTheServerSideSubscription) {
  RedisServer server;
  IoThreads io;
  auto client = MakeClient(io, server);
  auto sub = client->Subscribe("relay", 4);
  auto second = client->Subscribe("relay", 4);
  io.Run([&]() -> asio::awaitable<void> {
    co_await ExpectConfirmed(*sub, 1);
    co_await ExpectConfirmed(*second, 1);
  }());
  auto subscribers = [&] { return server.Cli({"PUBSUB", "NUMSUB", "relay"}); };
  // The server counts subscribed connections, so 2 means that two subscriptions to one channel do
  // not share a connection, even within one client.
  EXPECT_EQ(subscribers(), "relay\n2\n");
  io.Run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto waiting = asio::co_spawn(ex, sub->Receive(), asio::use_awaitable);
    sub->Close();
    auto r = co_await std::move(waiting);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().kind, ErrorKind::Closed);
    // Only one confirmation ever came, so an open subscription would give Timeout after a second.
    // Closed shows that closing takes precedence.
    auto again = co_await sub->WaitConfirmed(5, 1s);
    CO_ASSERT(!again);
    EXPECT_EQ(again.error().kind, ErrorKind::Closed);
  }());
  second.reset();  // dropping the handle closes it too
  // The server notices closed connections with some delay, hence the polling. Zero covers both
  // ways of closing, the explicit call and the dropped handle.
  EXPECT_TRUE(WaitFor([&] { return subscribers() == "relay\n0\n"; })) << subscribers();
}

TEST(RedisSubscription, WaitConfirmedTimesOut) {
  RedisServer server;
  server.Stop();
  IoThreads io;
  auto client = MakeClient(io, server);
  auto sub = client->Subscribe("relay", 4);
  io.Run([&]() -> asio::awaitable<void> {
    // With the server stopped no confirmation can come, so the wait has to end by its own limit,
    // with Timeout and not Closed.
    auto r = co_await sub->WaitConfirmed(1, 300ms);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
  }());
}

}  // namespace
}  // namespace platform::redis
