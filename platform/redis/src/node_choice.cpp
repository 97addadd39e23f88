/*
 * Lists the nodes a subscription may use and picks one for each attempt. The caller supplies the
 * candidates on every call; only the last pick is kept in between, and after a failure it is the
 * starting point for walking the list. Each return of the picker records its result there.
 */
#include "node_choice.h"

#include <algorithm>

namespace platform::redis::detail {

std::vector<std::string> SubscriptionCandidates(const SlotMap* map,
                                                const std::vector<std::string>& seeds) {
  std::vector<std::string> out;
  auto add = [&](const std::string& address) {
    if (!address.empty() && std::find(out.begin(), out.end(), address) == out.end())
      out.push_back(address);
  };
  if (map != nullptr) {
    for (const auto& shard : map->shards) add(shard.primary);
    for (const auto& shard : map->shards)
      for (const auto& replica : shard.replicas) add(replica);
  }
  for (const auto& seed : seeds) add(seed);
  return out;
}

std::string NodeRotation::Next(const std::vector<std::string>& candidates, std::size_t spread,
                               bool failed, const Suspected& suspected, std::mt19937& rng) {
  if (candidates.empty()) return last_ = std::string();
  const std::size_t n = candidates.size();
  const auto at = std::find(candidates.begin(), candidates.end(), last_);
  if (failed && at != candidates.end()) {
    const std::size_t from = static_cast<std::size_t>(at - candidates.begin());
    // With n = 3 and the last pick at index 2, this looks at 0, 1 and finally 2 itself, so the
    // last node is kept when it alone is not suspected.
    for (std::size_t step = 1; step <= n; ++step) {
      const auto& c = candidates[(from + step) % n];
      if (!suspected(c)) return last_ = c;
    }
    return last_ = candidates[(from + 1) % n];
  }
  auto choose = [&](std::size_t count, bool trustedOnly) -> const std::string* {
    std::vector<const std::string*> pool;
    for (std::size_t i = 0; i < count; ++i)
      if (!trustedOnly || !suspected(candidates[i])) pool.push_back(&candidates[i]);
    if (pool.empty()) return nullptr;
    return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
  };
  const std::string* chosen = choose(std::min(spread, n), true);
  if (chosen == nullptr) chosen = choose(n, true);
  // The list is not empty here, so this pass cannot return null.
  if (chosen == nullptr) chosen = choose(n, false);
  return last_ = *chosen;
}

}  // namespace platform::redis::detail
