// The cluster client while a real cluster loses a primary and promotes its replica
// (CLUSTER FAILOVER TAKEOVER: at once, instead of after the node timeout).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../src/slots.h"
#include "io_threads.h"
#include "platform/redis/client.h"
#include "support/redis_server.h"

namespace platform::redis {
namespace {

using namespace std::chrono_literals;
using platform::redis::testing::IoThreads;
using platform::redis::testing::ReceiveWithin;
using platform::redis::testing::WaitFor;
using test_support::RedisCluster;
using test_support::RedisServer;
using Clock = std::chrono::steady_clock;

// "cmdstat_<name>:calls=N" from INFO commandstats, or 0.
long Calls(RedisServer& node, const std::string& name) {
  auto text = node.Cli({"INFO", "commandstats"});
  auto key = "cmdstat_" + name + ":calls=";
  auto pos = text.find(key);
  return pos == std::string::npos ? 0 : std::stol(text.substr(pos + key.size()));
}

// A port that accepts connections and never answers, as a host that went away without a
// reset does: the kernel completes the handshake, nobody reads.
class SilentPort {
 public:
  explicit SilentPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0;
  }
  ~SilentPort() { ::close(fd_); }
  bool Ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

struct Case {
  const char* name;
  bool silent;  // the dead primary's port swallows connections instead of refusing them
};

TEST(RedisClusterFailover, FollowsAPromotedReplicaAndKeepsPingingAndPublishingMeanwhile) {
  RedisCluster cluster(3, 1);
  IoThreads io;
  auto nodeAt = [&](const std::string& address) -> RedisServer& {
    for (std::size_t i = 0; i < cluster.Size(); ++i)
      if (cluster.Node(i).Address() == address) return cluster.Node(i);
    throw std::runtime_error("no node " + address);
  };
  auto slotMap = [&](RedisServer& via) {
    auto client = *NewClient(io.Executor(), Options{.addresses = {via.Address()}});
    auto map = io.Run([&]() -> asio::awaitable<detail::SlotMap> {
      auto reply = co_await client->Command("CLUSTER", "SLOTS");
      EXPECT_TRUE(reply) << via.Address() << ": " << reply.error().Text();
      auto parsed = detail::ParseClusterSlots(reply.value_or(Reply{}), "127.0.0.1");
      EXPECT_TRUE(parsed) << via.Address() << ": " << parsed.error().Text();
      co_return parsed.value_or(detail::SlotMap{});
    }());
    client->Close();
    return map;
  };
  const auto initial = slotMap(cluster.Node(0));
  ASSERT_EQ(initial.shards.size(), 3u);
  // A name whose slot the given primary serves.
  auto nameOn = [&](const std::string& prefix, const std::string& primary) {
    for (int i = 0;; ++i) {
      std::string name = prefix + std::to_string(i);
      if (initial.ForSlot(KeySlot(name))->primary == primary) return name;
    }
  };
  // Messages arrive at a node of the third shard, which nothing here stops.
  auto& listenerNode = nodeAt(initial.shards[2].primary);

  // The service's settings, with short time limits so that the silent port costs little.
  Options o;
  o.addresses = cluster.Addresses();
  o.routeRandomly = true;
  o.commandTimeout = 1000ms;
  o.connectTimeout = 1000ms;

  const Case cases[] = {{"refused", false}, {"silent", true}};
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c].name);
    const auto& shard = initial.shards[c];
    auto& primary = nodeAt(shard.primary);
    ASSERT_EQ(shard.replicas.size(), 1u);
    auto& replica = nodeAt(shard.replicas.front());
    const std::string key = nameOn("key:", shard.primary);
    const std::string channel = nameOn("channel:", shard.primary);

    auto listener = *NewClient(io.Executor(), Options{.addresses = {listenerNode.Address()}});
    auto heard = listener->Subscribe(channel, 64);
    auto client = *NewClient(io.Executor(), o);
    io.Run([&]() -> asio::awaitable<void> {
      CO_ASSERT(co_await heard->WaitConfirmed(1, 10s));
      auto set = co_await client->Command("SET", key, "kept");
      CO_ASSERT(set, set.error().Text());
      auto n = co_await client->Publish(channel, "before");
      CO_ASSERT(n, n.error().Text());
      auto m = co_await ReceiveWithin(*heard, 5s);
      CO_ASSERT(m && m->payload == "before");
    }());

    primary.Stop();
    std::optional<SilentPort> silent;
    if (cases[c].silent) {
      silent.emplace(primary.Port());
      ASSERT_TRUE(silent->Ok());
    }

    io.Run([&]() -> asio::awaitable<void> {
      // The slot has no live primary yet: a write fails, within its time limit.
      const auto started = Clock::now();
      auto set = co_await client->Command("SET", key, "lost");
      EXPECT_FALSE(set);
      EXPECT_LT(Clock::now() - started, o.commandTimeout + 500ms);
      // Pings and publications go to the nodes that answer, every one of them.
      for (int i = 0; i < 12; ++i) {
        auto ping = co_await client->Ping();
        EXPECT_TRUE(ping) << i << ": " << ping.error().Text();
      }
      for (int i = 0; i < 5; ++i) {
        auto n = co_await client->Publish(channel, "during " + std::to_string(i));
        EXPECT_TRUE(n) << i << ": " << n.error().Text();
      }
      // In order: while its channel's primary is down one publisher uses one other node.
      for (int i = 0; i < 5; ++i) {
        auto m = co_await ReceiveWithin(*heard, 5s);
        CO_ASSERT(m, "message " << i << " not heard");
        EXPECT_EQ(m->payload, "during " + std::to_string(i));
      }
    }());

    replica.Cli({"CLUSTER", "FAILOVER", "TAKEOVER"});
    std::vector<RedisServer*> survivors;
    for (std::size_t i = 0; i < cluster.Size(); ++i)
      if (cluster.Node(i).Running()) survivors.push_back(&cluster.Node(i));
    ASSERT_TRUE(WaitFor([&] {
      for (auto* n : survivors) {
        const auto map = slotMap(*n);
        const auto* owner = map.ForSlot(KeySlot(key));
        if (!owner || owner->primary != replica.Address()) return false;
      }
      return true;
    })) << "the replica was not promoted";
    // Time passes with no command: the client follows the promotion by itself, so its next
    // command does not have to fail first (on the silent port, a failure takes the whole
    // command timeout).
    std::this_thread::sleep_for(1s);

    io.Run([&]() -> asio::awaitable<void> {
      // Its first write for the slot goes to the promoted replica at once, which kept the
      // data.
      const auto started = Clock::now();
      auto get = co_await client->Command("GETSET", key, "after");
      CO_ASSERT(get, get.error().Text());
      EXPECT_EQ(get->text, "kept");
      EXPECT_LT(Clock::now() - started, o.commandTimeout / 2);
      auto n = co_await client->Publish(channel, "after");
      CO_ASSERT(n, n.error().Text());
      auto m = co_await ReceiveWithin(*heard, 5s);
      CO_ASSERT(m, "\"after\" not heard");
      EXPECT_EQ(m->payload, "after");
    }());
    EXPECT_GT(Calls(replica, "getset"), 0);
    heard->Close();
    client->Close();
    listener->Close();
  }
}

}  // namespace
}  // namespace platform::redis
