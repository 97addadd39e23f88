// Which cluster node a subscription uses. A classic SUBSCRIBE may be held on any node, since
// the cluster forwards every PUBLISH to all of them: subscriptions spread over every node, and
// one whose node fails moves on to the others in turn instead of waiting for that node's shard
// (the channel's slot's included) to come back.
#pragma once

#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "slots.h"

namespace platform::redis::detail {

// Every node `map` names, primaries first and then replicas, so that the node after a failed
// one is in another shard (a fault often takes a whole shard); then the seeds it does not
// name. No empty address and none twice. `map` may be null: the seeds alone.
std::vector<std::string> SubscriptionCandidates(const SlotMap* map,
                                                const std::vector<std::string>& seeds);

class NodeRotation {
 public:
  using Suspected = std::function<bool(const std::string& address)>;

  // The node for the next attempt, or empty when there is no candidate.
  // - A first attempt (`failed` false), or one whose last node is no longer a candidate: at
  //   random among the first `spread` candidates (the map's nodes) that are not suspected; if
  //   every one is, among all candidates not suspected; if every one is, among all.
  // - After a failure: the candidate after the last one in the list's order (wrapping round),
  //   passing over suspected ones unless every one is suspected. So a dead node is never tried
  //   twice in a row while there is another, and every node gets its turn.
  std::string Next(const std::vector<std::string>& candidates, std::size_t spread, bool failed,
                   const Suspected& suspected, std::mt19937& rng);

  const std::string& Last() const noexcept { return last_; }

 private:
  std::string last_;
};

}  // namespace platform::redis::detail
