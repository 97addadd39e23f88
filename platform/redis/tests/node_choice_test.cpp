// Which node a cluster subscription uses, first and after failures.
#include "../src/node_choice.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace platform::redis::detail {
namespace {

// Three shards: a, b, c with replicas a2, b2, c2.
SlotMap ThreeShards() {
  SlotMap map;
  map.shards = {{"a:1", {"a2:1"}}, {"b:1", {"b2:1"}}, {"c:1", {"c2:1"}}};
  for (std::size_t s = 0; s < SlotCount; ++s) map.owner[s] = static_cast<std::uint16_t>(s % 3);
  return map;
}

NodeRotation::Suspected SuspectedAmong(std::set<std::string> suspects) {
  return [suspects = std::move(suspects)](const std::string& a) { return suspects.contains(a); };
}

TEST(NodeChoice, CandidatesAreTheMapsNodesThenTheOtherSeeds) {
  const auto map = ThreeShards();
  EXPECT_EQ(SubscriptionCandidates(&map, {"b:1", "", "seed:1", "seed:1"}),
            (std::vector<std::string>{"a:1", "b:1", "c:1", "a2:1", "b2:1", "c2:1", "seed:1"}));
  EXPECT_EQ(SubscriptionCandidates(nullptr, {"", "x:1", "y:1", "x:1"}),
            (std::vector<std::string>{"x:1", "y:1"}));
  EXPECT_TRUE(SubscriptionCandidates(nullptr, {""}).empty());
}

TEST(NodeChoice, FirstChoiceSpreadsOverEveryNodeOfTheMap) {
  const auto map = ThreeShards();
  const auto candidates = SubscriptionCandidates(&map, {"seed:1"});
  std::mt19937 rng(7);
  std::map<std::string, int> chosen;
  for (int i = 0; i < 600; ++i) {
    NodeRotation rotation;
    ++chosen[rotation.Next(candidates, 6, false, SuspectedAmong({}), rng)];
  }
  EXPECT_EQ(chosen.size(), 6u) << "every primary and replica is chosen; the seed never";
  for (const auto& [node, count] : chosen) EXPECT_GT(count, 50) << node;
  EXPECT_FALSE(chosen.contains("seed:1"));
}

// The fault of the first cluster subscription: it was bound to the nodes of the channel's
// slot, and with all of them down it kept dialling them. Any other node will do.
TEST(NodeChoice, AShardThatIsDownIsPassedOverForTheOthers) {
  const auto map = ThreeShards();
  const auto candidates = SubscriptionCandidates(&map, {});
  const auto down = SuspectedAmong({"a:1", "a2:1"});
  std::mt19937 rng(1);
  for (int i = 0; i < 100; ++i) {
    NodeRotation rotation;
    auto first = rotation.Next(candidates, 6, false, down, rng);
    EXPECT_NE(first, "a:1");
    EXPECT_NE(first, "a2:1");
  }
  // Held on a node of the shard when it went: the next node is in another shard.
  for (const std::string held : {"a:1", "a2:1"}) {
    NodeRotation rotation;
    while (rotation.Next(candidates, 6, false, SuspectedAmong({}), rng) != held) {
    }
    const auto next = rotation.Next(candidates, 6, true, down, rng);
    EXPECT_EQ(next, held == "a:1" ? "b:1" : "b2:1");
    // Only a's primary known to have failed yet: its replica is still not next.
    NodeRotation again;
    while (again.Next(candidates, 6, false, SuspectedAmong({}), rng) != held) {
    }
    EXPECT_NE(again.Next(candidates, 6, true, SuspectedAmong({held}), rng).front(), 'a');
  }
}

TEST(NodeChoice, AfterFailuresEveryNodeGetsItsTurn) {
  const auto map = ThreeShards();
  const auto candidates = SubscriptionCandidates(&map, {"seed:1"});
  std::mt19937 rng(3);
  struct Case {
    const char* name;
    std::set<std::string> suspects;
    std::vector<std::string> turns;  // after a failure on c2:1
  };
  const Case cases[] = {
      {"none suspected", {}, {"seed:1", "a:1", "b:1", "c:1", "a2:1", "b2:1", "c2:1"}},
      {"some suspected", {"seed:1", "a2:1", "c:1"}, {"a:1", "b:1", "b2:1", "c2:1", "a:1"}},
      // Everything failed lately (the whole cluster down): round the list, none twice in a row.
      {"all suspected",
       {"a:1", "a2:1", "b:1", "b2:1", "c:1", "c2:1", "seed:1"},
       {"seed:1", "a:1", "b:1", "c:1", "a2:1", "b2:1", "c2:1", "seed:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeRotation rotation;
    while (rotation.Next(candidates, 6, false, SuspectedAmong({}), rng) != "c2:1") {
    }
    std::vector<std::string> turns;
    for (std::size_t i = 0; i < c.turns.size(); ++i)
      turns.push_back(rotation.Next(candidates, 6, true, SuspectedAmong(c.suspects), rng));
    EXPECT_EQ(turns, c.turns);
  }
}

TEST(NodeChoice, ANodeGoneFromTheMapStartsAfreshAndNoCandidateGivesNone) {
  std::mt19937 rng(5);
  NodeRotation rotation;
  EXPECT_EQ(rotation.Next({"old:1"}, 1, false, SuspectedAmong({}), rng), "old:1");
  // The map changed: the failed node is no longer there, so the choice is a trusted one.
  EXPECT_EQ(rotation.Next({"x:1", "y:1"}, 2, true, SuspectedAmong({"x:1"}), rng), "y:1");
  // No map and every seed suspected: still one of them, never nothing.
  EXPECT_EQ(rotation.Next({"s:1"}, 1, true, SuspectedAmong({"s:1"}), rng), "s:1");
  EXPECT_EQ(rotation.Next({}, 0, true, SuspectedAmong({}), rng), "");
}

}  // namespace
}  // namespace platform::redis::detail
