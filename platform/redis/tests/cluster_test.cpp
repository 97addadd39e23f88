// The cluster client against a real three-primary cluster with one replica each.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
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
using platform::redis::testing::WaitFor;
using test_support::RedisCluster;

// Command output ends in a line break, which would spoil comparisons with plain values.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// "cmdstat_<name>:calls=N" from INFO commandstats, or 0.
long Calls(test_support::RedisServer& node, const std::string& name) {
  auto text = node.Cli({"INFO", "commandstats"});
  // The ":calls=" at the end keeps "get" from matching a longer command name such as "getex".
  auto key = "cmdstat_" + name + ":calls=";
  auto pos = text.find(key);
  // For "cmdstat_get:calls=12,usec=..." the number starts after the key and stol stops at the
  // comma, giving 12. A command the node has not run yet has no entry.
  return pos == std::string::npos ? 0 : std::stol(text.substr(pos + key.size()));
}

class RedisClusterTest : public ::testing::Test {
 protected:
  // Three primaries with one replica each make six nodes. The tests of this suite share them, so a
  // test that moves slots has to put them back.
  static void SetUpTestSuite() { cluster_ = new RedisCluster(3, 1); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  std::shared_ptr<Client> MakeClient(Options o = {}) {
    // A test that names no seeds gets the addresses of the cluster's nodes.
    if (o.addresses.empty()) o.addresses = cluster_->Addresses();
    auto c = NewClient(io_.Executor(), std::move(o));
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }

  // The node stays owned by the cluster. An unknown address records a failure and gives null.
  test_support::RedisServer* NodeAt(const std::string& address) {
    for (std::size_t i = 0; i < cluster_->Size(); ++i)
      if (cluster_->Node(i).Address() == address) return &cluster_->Node(i);
    ADD_FAILURE() << "no node " << address;
    return nullptr;
  }

  // The cluster's current slot map, as the client library reads it.
  detail::SlotMap Slots(Client& c) {
    return io_.Run([&]() -> asio::awaitable<detail::SlotMap> {
      auto reply = co_await c.Command("CLUSTER", "SLOTS");
      EXPECT_TRUE(reply);
      // A failed command or parse is recorded as a failure and goes on as an empty value, so the
      // coroutine still has a map to return.
      auto map = detail::ParseClusterSlots(reply.value_or(Reply{}), "127.0.0.1");
      EXPECT_TRUE(map);
      co_return map.value_or(detail::SlotMap{});
    }());
  }

  static RedisCluster* cluster_;
  // gtest builds a new fixture for each test, so each gets its own threads. As a member it
  // outlives the clients that a test body holds as locals.
  IoThreads io_;
};

RedisCluster* RedisClusterTest::cluster_ = nullptr;

TEST_F(RedisClusterTest, KeySlotAgreesWithTheServer) {
  // Several keys probe the hash tag rule, by which only the text between the first "{" and the
  // next "}" is hashed: "foo{bar}{zap}" uses "bar" and "foo{{bar}}zap" uses "{bar". An empty tag,
  // as in "foo{}{bar}", means that the whole key counts.
  const std::vector<std::string> keys = {"foo",
                                         "bar",
                                         "{user1000}.following",
                                         "foo{}{bar}",
                                         "foo{{bar}}zap",
                                         "foo{bar}{zap}",
                                         "a{b}c",
                                         "{}",
                                         "",
                                         "vantelo-pub:slideshow-relay",
                                         "123456789"};
  for (const auto& key : keys)
    EXPECT_EQ(std::to_string(KeySlot(key)),
              Trim(cluster_->Node(0).Cli({"CLUSTER", "KEYSLOT", key})))
        << key;
}

TEST_F(RedisClusterTest, RoutesEachKeyToItsPrimary) {
  // Seeds that cannot be used are passed over.
  Options o;
  // The usable node comes last, so the client has to get past the two before it.
  o.addresses = {"", "127.0.0.1:1", cluster_->Node(0).Address()};
  auto client = MakeClient(o);
  // Enough keys that each of the three primaries should hold some, about 67 on average.
  constexpr int keyCount = 200;
  io_.Run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < keyCount; ++i) {
      const std::string key = "key:" + std::to_string(i);
      auto set = co_await client->Command("SET", key, std::to_string(i));
      CO_ASSERT(set, key << ": " << set.error().Text());
    }
    for (int i = 0; i < keyCount; ++i) {
      const std::string key = "key:" + std::to_string(i);
      auto got = co_await client->Command("GET", key);
      CO_ASSERT(got, got.error().Text());
      EXPECT_EQ(got->text, std::to_string(i));
    }
    // PING has no key, so no slot decides where it goes.
    EXPECT_TRUE(co_await client->Ping());
  }());
  // Every primary got its share, and none had to redirect: the slot map was right.
  auto map = Slots(*client);
  // Counts primaries, not redirects: a node lists MOVED in its error statistics once it has sent
  // one.
  long moved = 0;
  for (const auto& shard : map.shards) {
    EXPECT_NE(Trim(NodeAt(shard.primary)->Cli({"DBSIZE"})), "0") << shard.primary;
    auto stats = NodeAt(shard.primary)->Cli({"INFO", "errorstats"});
    if (stats.find("errorstat_MOVED") != std::string::npos) ++moved;
  }
  EXPECT_EQ(moved, 0);
}

TEST_F(RedisClusterTest, SubscriptionsSpreadOverEveryNodeAndHearEveryNode) {
  auto client = MakeClient();
  auto map = Slots(*client);
  const auto* shard = map.ForSlot(KeySlot("relay"));
  ASSERT_NE(shard, nullptr);
  // The primary and replica that own the channel's slot, two of the six nodes.
  std::set<std::string> slotNodes = {shard->primary};
  slotNodes.insert(shard->replicas.begin(), shard->replicas.end());

  // Enough subscriptions that most nodes get some: losing one node costs a share of them.
  constexpr int Count = 30;
  std::vector<std::shared_ptr<Subscription>> subs;
  for (int i = 0; i < Count; ++i) subs.push_back(client->Subscribe("relay", 16));
  io_.Run([&]() -> asio::awaitable<void> {
    for (auto& s : subs) {
      // The server has to confirm the subscriptions first, or the counts read below would miss
      // some.
      auto r = co_await s->WaitConfirmed(1, 20s);
      EXPECT_TRUE(r) << r.error().Text();
    }
  }());
  std::map<std::string, int> where;
  for (std::size_t i = 0; i < cluster_->Size(); ++i) {
    auto& node = cluster_->Node(i);
    auto text = node.Cli({"PUBSUB", "NUMSUB", "relay"});
    // The reply is the channel on one line and the count on the next: "relay\n5\n" gives 5.
    int count = std::stoi(text.substr(text.find('\n') + 1));
    // Nodes without subscribers are left out, so the size of the map is the number of nodes in use
    // and it can be compared with `reported`.
    if (count > 0) where[node.Address()] = count;
  }
  int total = 0, outsideTheSlot = 0;
  for (const auto& [address, count] : where) {
    total += count;
    if (!slotNodes.contains(address)) outsideTheSlot += count;
  }
  // Each subscription is held on exactly one node, so the counts add up to the number made.
  EXPECT_EQ(total, Count);
  // Subscriptions tied to the channel's shard could reach two nodes at most.
  EXPECT_GE(where.size(), 4u) << "spread over the nodes";
  EXPECT_GT(outsideTheSlot, 0) << "not bound to the channel's shard";
  // Each subscription knows where it is held.
  std::map<std::string, int> reported;
  for (auto& s : subs) {
    EXPECT_TRUE(s->State().subscribed);
    ++reported[s->State().address];
  }
  EXPECT_EQ(reported, where);

  // A message published through any primary reaches subscriptions held on other nodes.
  std::vector<std::string> sent;
  for (const auto& s : map.shards) {
    Options single;
    single.addresses = {s.primary};
    auto through = MakeClient(single);
    sent.push_back("via " + s.primary);
    io_.Run([&]() -> asio::awaitable<void> {
      auto n = co_await through->Publish("relay", sent.back());
      // In a cluster PUBLISH counts only the receivers on the node that ran it. A primary without
      // subscribers is missing from `where`, and the lookup then gives 0; a failed publish gives
      // -1, which no count equals.
      EXPECT_EQ(n.value_or(-1), static_cast<std::int64_t>(where[s.primary]));
    }());
  }
  sent.push_back("via cluster client");
  io_.Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client->Publish("relay", sent.back()));
  }());
  // Messages from different nodes travel the cluster bus separately: their order may differ.
  std::sort(sent.begin(), sent.end());
  io_.Run([&]() -> asio::awaitable<void> {
    for (auto& s : subs) {
      std::vector<std::string> received;
      // Four messages are due, one through each primary and one through the cluster client, well
      // within the capacity of 16. Sorted, a lost or doubled one shows up as a difference.
      for (std::size_t i = 0; i < sent.size(); ++i) {
        auto m = co_await s->Receive();
        CO_ASSERT(m, m.error().Text());
        received.push_back(m->payload);
      }
      std::sort(received.begin(), received.end());
      EXPECT_EQ(received, sent);
    }
  }());
}

TEST_F(RedisClusterTest, FollowsAskDuringAMigrationAndMovedAfterIt) {
  auto client = MakeClient();
  // The braces make this a hash tag, so "{migrating}.new" falls in the same slot and moves along
  // with it.
  const std::string key = "{migrating}";
  const auto slot = KeySlot(key);
  io_.Run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await client->Command("SET", key, "value"));
  }());
  auto map = Slots(*client);
  auto* source = NodeAt(map.ForSlot(slot)->primary);
  test_support::RedisServer* target = nullptr;
  // Any primary other than the source will do as the target; the loop ends up with the last one.
  for (const auto& s : map.shards)
    if (s.primary != source->Address()) target = NodeAt(s.primary);
  ASSERT_TRUE(source && target);
  const auto sourceId = Trim(source->Cli({"CLUSTER", "MYID"}));
  const auto targetId = Trim(target->Cli({"CLUSTER", "MYID"}));
  const auto s = std::to_string(slot);

  auto get = [&](const std::string& k) {
    return io_.Run([&]() -> asio::awaitable<std::string> {
      auto r = co_await client->Command("GET", k);
      EXPECT_TRUE(r) << r.error().Text();
      // A failed read returns text that matches no expected value, so the comparison fails as
      // well.
      co_return r ? r->text : std::string("<error>");
    }());
  };

  // The target is told first. Once the source is migrating it sends clients on with ASK, and a
  // target not yet importing would send them back.
  target->Cli({"CLUSTER", "SETSLOT", s, "IMPORTING", sourceId});
  source->Cli({"CLUSTER", "SETSLOT", s, "MIGRATING", targetId});
  // The key argument is empty because the keys follow KEYS; before that word come database 0 and a
  // timeout of 5000 ms.
  source->Cli(
      {"MIGRATE", "127.0.0.1", std::to_string(target->Port()), "", "0", "5000", "KEYS", key});
  // The source no longer has the key and answers ASK; the client asks the target.
  const long asksBefore = Calls(*target, "asking");
  EXPECT_EQ(get(key), "value");
  // ASKING has to precede a command sent on by ASK, so a higher count shows that the client went
  // that way.
  EXPECT_GT(Calls(*target, "asking"), asksBefore);
  io_.Run([&]() -> asio::awaitable<void> {
    // A key that exists nowhere is also missing on the source, so this write is sent on by ASK and
    // creates the key on the target.
    auto set = co_await client->Command("SET", "{migrating}.new", "fresh");
    EXPECT_TRUE(set) << set.error().Text();
  }());

  // Each primary is told the slot's new owner directly, so the test need not wait for the news to
  // spread. Replicas are skipped because they do not accept the command.
  for (std::size_t i = 0; i < cluster_->Size(); ++i) {
    auto& node = cluster_->Node(i);
    if (node.Cli({"ROLE"}).starts_with("master"))
      node.Cli({"CLUSTER", "SETSLOT", s, "NODE", targetId});
  }
  // The client still sends to the source, which answers MOVED; the client follows it and
  // sends later commands for the slot straight to the target.
  EXPECT_EQ(get(key), "value");
  EXPECT_EQ(Trim(target->Cli({"EXISTS", "{migrating}.new"})), "1");  // written through ASK
  const long sourceGets = Calls(*source, "get");
  EXPECT_EQ(get("{migrating}.new"), "fresh");
  EXPECT_EQ(Calls(*source, "get"), sourceGets);

  // Put the slot back for the other tests.
  source->Cli({"CLUSTER", "SETSLOT", s, "IMPORTING", targetId});
  target->Cli({"CLUSTER", "SETSLOT", s, "MIGRATING", sourceId});
  // Both keys have to leave: a primary refuses to give a slot away while it still holds keys in
  // it.
  target->Cli({"MIGRATE", "127.0.0.1", std::to_string(source->Port()), "", "0", "5000", "KEYS", key,
               "{migrating}.new"});
  for (std::size_t i = 0; i < cluster_->Size(); ++i) {
    auto& node = cluster_->Node(i);
    if (node.Cli({"ROLE"}).starts_with("master"))
      node.Cli({"CLUSTER", "SETSLOT", s, "NODE", sourceId});
  }
  // The next test uses the same cluster and needs it settled.
  cluster_->WaitHealthy();
}

TEST_F(RedisClusterTest, ReadsMayGoToReplicasWhenRoutedRandomly) {
  Options o;
  // For a cluster client this also makes each connection send READONLY, without which a replica
  // redirects reads to its primary.
  o.routeRandomly = true;
  auto client = MakeClient(o);
  const std::string key = "replicated";
  io_.Run(
      [&]() -> asio::awaitable<void> { CO_ASSERT(co_await client->Command("SET", key, "v")); }());
  auto map = Slots(*client);
  const auto* shard = map.ForSlot(KeySlot(key));
  ASSERT_NE(shard, nullptr);
  ASSERT_FALSE(shard->replicas.empty());
  auto* replica = NodeAt(shard->replicas.front());
  // Taken before the reads. Replication brings writes to the replica, not GETs, so only reads sent
  // there raise this count.
  const long before = Calls(*replica, "get");
  // Replication is asynchronous: read until every read sees the value.
  bool allSeen = WaitFor([&] {
    return io_.Run([&]() -> asio::awaitable<bool> {
      // One read that misses the value fails the whole round, and WaitFor tries again.
      for (int i = 0; i < 40; ++i) {
        auto r = co_await client->Command("GET", key);
        if (!r || r->text != "v") co_return false;
      }
      co_return true;
    }());
  });
  EXPECT_TRUE(allSeen);
  EXPECT_GT(Calls(*replica, "get"), before);
  // Writes still go to the primary.
  io_.Run([&]() -> asio::awaitable<void> {
    auto r = co_await client->Command("SET", key, "w");
    EXPECT_TRUE(r) << r.error().Text();
  }());
}

}  // namespace
}  // namespace platform::redis
