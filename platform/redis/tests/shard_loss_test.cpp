// A cluster subscription when the nodes it depends on go away for good: the whole shard that
// serves the channel's slot (and holds the subscription), a primary without a replica, and
// every node at once.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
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
using Kind = SubscriptionEvent::Kind;

constexpr const char* Channel = "vantelo-pub:slideshow-relay";

// What the client's reporter heard.
class Events {
 public:
  void Add(const SubscriptionEvent& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  }
  std::vector<SubscriptionEvent> All() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string Describe() const {
    std::string out;
    for (const auto& e : All())
      out += std::string(e.kind == Kind::Lost ? "lost " : "confirmed ") + e.address + " " +
             e.error + "; ";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SubscriptionEvent> events_;
};

RedisServer& NodeAt(RedisCluster& cluster, const std::string& address) {
  for (std::size_t i = 0; i < cluster.Size(); ++i)
    if (cluster.Node(i).Address() == address) return cluster.Node(i);
  throw std::runtime_error("no node " + address);
}

detail::SlotMap SlotMapVia(IoThreads& io, RedisServer& via) {
  auto client = *NewClient(io.Executor(), Options{.addresses = {via.Address()}});
  auto map = io.Run([&]() -> asio::awaitable<detail::SlotMap> {
    auto reply = co_await client->Command("CLUSTER", "SLOTS");
    EXPECT_TRUE(reply) << reply.error().Text();
    auto parsed = detail::ParseClusterSlots(reply.value_or(Reply{}), "127.0.0.1");
    co_return parsed.value_or(detail::SlotMap{});
  }());
  client->Close();
  return map;
}

double ProcessCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Case {
  const char* name;
  int replicas;
};

// The subscription is steered onto the shard of its channel's slot, as every subscription of
// the first cluster client was; then that whole shard dies and no replica can take over.
TEST(RedisShardLoss, SubscriptionMovesToAnotherShardWhenItsShardDies) {
  const Case cases[] = {{"primary and replica", 1}, {"primary without replica", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisCluster cluster(3, c.replicas);
    IoThreads io;
    const auto map = SlotMapVia(io, cluster.Node(0));
    const auto* shard = map.ForSlot(KeySlot(Channel));
    ASSERT_NE(shard, nullptr);
    std::vector<std::string> shardNodes{shard->primary};
    shardNodes.insert(shardNodes.end(), shard->replicas.begin(), shard->replicas.end());
    auto inShard = [&](const std::string& a) {
      return std::find(shardNodes.begin(), shardNodes.end(), a) != shardNodes.end();
    };

    Events events;
    Options o;
    o.addresses = cluster.Addresses();
    o.routeRandomly = true;
    o.onSubscription = [&events](const SubscriptionEvent& e) { events.Add(e); };
    auto client = *NewClient(io.Executor(), o);
    std::shared_ptr<Subscription> sub;
    for (int tries = 0; tries < 100 && !sub; ++tries) {
      auto candidate = client->Subscribe(Channel, 64);
      io.Run([&]() -> asio::awaitable<void> {
        auto r = co_await candidate->WaitConfirmed(1, 10s);
        EXPECT_TRUE(r) << r.error().Text();
      }());
      if (inShard(candidate->State().address)) sub = candidate;
      else candidate->Close();
    }
    ASSERT_TRUE(sub) << "no subscription landed on the channel's shard";
    const std::string holder = sub->State().address;
    ASSERT_TRUE(sub->State().subscribed);

    // A publisher on a node that stays.
    RedisServer* survivor = nullptr;
    for (std::size_t i = 0; i < cluster.Size(); ++i)
      if (!inShard(cluster.Node(i).Address())) survivor = &cluster.Node(i);
    ASSERT_NE(survivor, nullptr);
    auto publisher = *NewClient(io.Executor(), Options{.addresses = {survivor->Address()}});

    const auto killed = Clock::now();
    std::vector<RedisServer*> dying;
    for (const auto& a : shardNodes) dying.push_back(&NodeAt(cluster, a));
    RedisServer::CrashTogether(dying);
    io.Run([&]() -> asio::awaitable<void> {
      // Published every 100 ms until one arrives: the subscription is back somewhere else.
      std::optional<Message> heard;
      for (int i = 0; !heard && Clock::now() - killed < 5s; ++i) {
        auto n = co_await publisher->Publish(Channel, "probe " + std::to_string(i));
        CO_ASSERT(n, n.error().Text());
        heard = co_await ReceiveWithin(*sub, 100ms);
      }
      CO_ASSERT(heard, "nothing heard within 5 s of the shard's death; " << events.Describe());
    }());
    const auto status = sub->State();
    EXPECT_TRUE(status.subscribed);
    EXPECT_FALSE(inShard(status.address)) << status.address;
    EXPECT_GE(status.since, killed);

    // One record per change of state, however many nodes of the dead shard were tried.
    const auto seen = events.All();
    std::vector<SubscriptionEvent> mine;
    for (const auto& e : seen)
      if (e.kind == Kind::Lost || e.address == holder || e.address == status.address) mine.push_back(e);
    ASSERT_GE(mine.size(), 3u) << events.Describe();
    const auto& lost = mine[mine.size() - 2];
    EXPECT_EQ(lost.kind, Kind::Lost) << events.Describe();
    EXPECT_EQ(lost.address, holder);
    EXPECT_EQ(lost.channel, Channel);
    EXPECT_FALSE(lost.error.empty());
    EXPECT_EQ(mine.back().kind, Kind::Confirmed);
    EXPECT_EQ(mine.back().address, status.address);
    int losses = 0;
    for (const auto& e : seen) losses += e.kind == Kind::Lost;
    EXPECT_EQ(losses, 1) << events.Describe();

    sub->Close();
    publisher->Close();
    client->Close();
  }
}

TEST(RedisShardLoss, EveryNodeDownReportsOnceRetriesQuietlyAndComesBackWithANode) {
  RedisCluster cluster(3, 0);
  IoThreads io;
  Events events;
  Options o;
  o.addresses = cluster.Addresses();
  o.onSubscription = [&events](const SubscriptionEvent& e) { events.Add(e); };
  auto client = *NewClient(io.Executor(), o);
  auto sub = client->Subscribe(Channel, 64);
  io.Run([&]() -> asio::awaitable<void> {
    auto r = co_await sub->WaitConfirmed(1, 10s);
    EXPECT_TRUE(r) << r.error().Text();
  }());

  std::vector<RedisServer*> all;
  for (std::size_t i = 0; i < cluster.Size(); ++i) all.push_back(&cluster.Node(i));
  RedisServer::CrashTogether(all);
  ASSERT_TRUE(WaitFor([&] { return !sub->State().subscribed; }, 10s));
  const auto cpuBefore = ProcessCpuSeconds();
  std::this_thread::sleep_for(3s);
  const double cpu = ProcessCpuSeconds() - cpuBefore;
  // Retries every 100 ms cost little; a loop that does not wait would burn a core.
  EXPECT_LT(cpu, 0.6) << "CPU seconds spent in 3 s with every node down";
  int losses = 0;
  for (const auto& e : events.All()) losses += e.kind == Kind::Lost;
  EXPECT_EQ(losses, 1) << events.Describe();
  EXPECT_FALSE(sub->State().subscribed);

  // One node back, alone (the cluster itself is down): SUBSCRIBE needs no slot.
  auto& back = cluster.Node(1);
  back.Restart();
  ASSERT_TRUE(WaitFor([&] { return sub->State().subscribed; }, 10s)) << events.Describe();
  EXPECT_EQ(sub->State().address, back.Address());
  EXPECT_EQ(events.All().back().kind, Kind::Confirmed);
  auto publisher = *NewClient(io.Executor(), Options{.addresses = {back.Address()}});
  io.Run([&]() -> asio::awaitable<void> {
    auto n = co_await publisher->Publish(Channel, "back");
    CO_ASSERT(n, n.error().Text());
    auto m = co_await ReceiveWithin(*sub, 5s);
    CO_ASSERT(m && m->payload == "back");
  }());
  sub->Close();
  publisher->Close();
  client->Close();
}

// A PING already written when its node dies may be answered by another node: the health check
// of a service must not fail because a primary was killed under it.
TEST(RedisShardLoss, PingsWrittenToANodeThatDiesAreAnsweredByAnother) {
  RedisCluster cluster(3, 0);
  IoThreads io;
  Options o;
  o.addresses = cluster.Addresses();
  auto client = *NewClient(io.Executor(), o);
  io.Run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) CO_ASSERT(co_await client->Ping());
  }());

  auto& dying = cluster.Node(0);
  dying.Freeze();
  // Enough that some land on the frozen node (PING goes to a primary at random).
  constexpr int Count = 30;
  std::atomic<int> answered{0};
  std::vector<std::string> failures;
  std::mutex failuresMutex;
  for (int i = 0; i < Count; ++i) {
    asio::co_spawn(
        io.Executor(),
        [&]() -> asio::awaitable<void> {
          auto pong = co_await client->Ping();
          if (pong) {
            ++answered;
          } else {
            std::lock_guard lock(failuresMutex);
            failures.push_back(pong.error().Text());
          }
        },
        asio::detached);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(answered.load(), Count) << "no PING reached the frozen node";
  dying.Crash();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(failuresMutex);
    return answered.load() + static_cast<int>(failures.size()) == Count;
  }));
  std::lock_guard lock(failuresMutex);
  EXPECT_TRUE(failures.empty()) << failures.front();
  client->Close();
}

}  // namespace
}  // namespace platform::redis
