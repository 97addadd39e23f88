// Presence correction: keeps the directory's Online column true to the sessions the fleet
// holds. Each period an instance writes 1 for the clients it holds, retries the offline updates
// that failed, and takes over what an instance that stopped beating left behind. What it knows
// of the fleet lives in Redis, in keys of one hash slot:
//   {slideshow-presence}:instances       hash: instance id -> last heartbeat (Unix ms)
//   {slideshow-presence}:held:<instance>  set: client ids with a session on that instance
// Only clients some participating instance held are ever touched.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"

namespace slideshow {

// PRESENCE_SYNC_SECONDS: the period; 0 turns the correction off. Unset: 30; anything that is
// not a whole number of seconds is logged and 30 used.
std::chrono::seconds PresenceSyncPeriod();

struct PresenceOptions {
  std::chrono::seconds period{30};  // zero: off
  std::string instanceID;
  // Clients with a running session on this instance (one entry per session is fine).
  std::function<std::vector<std::int64_t>()> heldClients;
};

// What one period changed.
struct PresenceCounts {
  std::int64_t markedOnline = 0;
  std::int64_t markedOffline = 0;
  std::int64_t instancesTakenOver = 0;
  bool Changed() const { return markedOnline + markedOffline + instancesTakenOver > 0; }
};

class Presence {
 public:
  Presence(boost::asio::any_io_executor executor, PresenceOptions options);
  ~Presence();

  bool Enabled() const noexcept { return options_.period.count() > 0; }

  // A session of `clientID` started here: recorded in Redis at once, not awaited.
  void SessionStarted(std::int64_t clientID);
  // The offline update at a session's end failed for good: retried each period until it
  // succeeds or a newer session of the client, anywhere, supersedes it.
  void OfflineFailed(std::int64_t clientID);

  // Runs a period at once, then one each period, until Stop.
  boost::asio::awaitable<void> Run();
  void Stop();

  // One period's work; what it changed. Fails (nothing is lost: the next period catches up)
  // when Redis or the directory cannot be used.
  boost::asio::awaitable<platform::Result<PresenceCounts>> SyncOnce();

  // Key names, open to tests and tools.
  static std::string InstancesKey();
  static std::string HeldKey(const std::string& instanceID);

 private:
  struct State;
  // Writes the heartbeat each period, apart from the period's work.
  static boost::asio::awaitable<void> beatEachPeriod(std::shared_ptr<State> state, std::string id,
                                                     std::chrono::seconds period);
  boost::asio::any_io_executor executor_;
  PresenceOptions options_;
  std::shared_ptr<State> state_;
};

}  // namespace slideshow
