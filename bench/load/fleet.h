// The load generator's WebSocket clients: many sessions spread over a few threads (shards),
// each shard an io_context of its own. The control code calls Fleet from the main thread and
// blocks; everything per session happens on its shard's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli_args.h"
#include "events.h"
#include "platform/error.h"
#include "stats.h"

namespace load {

// Per-shard counts; written by the shard's thread only.
struct ShardStats {
  Counter connectAttempts;
  Counter opened;
  Counter failedConnect;
  Counter failedTimeout;
  Counter failedHandshake;
  Counter refused400, refused401, refused403, refused500, refused503, refusedOther;
  Counter closedByUs;
  Counter closedByServerFrame;  // the service sent a close frame
  Counter closedByServerDrop;   // the connection ended without one
  Counter frames;
  Counter eventFrames;
  Counter otherFrames;
  Counter pings;
  Counter duplicates;   // event frames a session had already received
  Counter reconnected;  // sessions the service dropped, open again
  Counter openedOnRetry;  // sessions whose first attempt failed, open at a later one
  Histogram handshake;  // microseconds from connect to upgraded
  Histogram refusal;    // microseconds from connect to a refused upgrade's answer
  Histogram latency;    // microseconds from publish to receipt, event frames
  Histogram reconnect;  // microseconds from a dropped session to its next upgrade

  std::mutex errorMutex;
  std::string firstError;  // the first connect or handshake failure, for diagnosis
};

// Sums over every shard.
struct FleetTotals {
  std::uint64_t connectAttempts = 0, opened = 0, failedConnect = 0, failedTimeout = 0,
                failedHandshake = 0, refused400 = 0, refused401 = 0, refused403 = 0, refused500 = 0,
                refused503 = 0, refusedOther = 0, closedByUs = 0, closedByServerFrame = 0,
                closedByServerDrop = 0, frames = 0, eventFrames = 0, otherFrames = 0, pings = 0,
                duplicates = 0, reconnected = 0, openedOnRetry = 0;
  std::unique_ptr<Histogram> handshake = std::make_unique<Histogram>();
  std::unique_ptr<Histogram> refusal = std::make_unique<Histogram>();
  std::unique_ptr<Histogram> latency = std::make_unique<Histogram>();
  std::unique_ptr<Histogram> reconnect = std::make_unique<Histogram>();
  std::string firstError;

  std::uint64_t Failed() const {
    return failedConnect + failedTimeout + failedHandshake + refused400 + refused401 + refused403 +
           refused500 + refused503 + refusedOther;
  }
};

struct FleetConfig {
  tools::WsUrl url;
  TokenFile tokens;
  int threads = 1;
  std::chrono::milliseconds connectTimeout{10000};
  int stallReceiveBuffer = 4096;  // SO_RCVBUF of clients that stop reading
  EventBook* book = nullptr;      // where event frames are recorded
  // A session the service drops (not one we close) connects again after a random delay of up
  // to reconnectDelayMax, as a display does, to one of these URLs (never the one it lost while
  // there is another); none: it stays closed.
  std::vector<tools::WsUrl> reconnectUrls;
  std::chrono::milliseconds reconnectDelayMax{1000};
  // A session whose first attempt fails tries again, to the same URL, after such a delay.
  bool retryFailedOpen = false;
  // The sessions' local address (empty: the kernel's choice). Load processes on one host give
  // each its own loopback address, so that each has the whole port range to every service.
  std::string source;
};

class Fleet {
 public:
  static platform::Result<std::unique_ptr<Fleet>> Create(FleetConfig config);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  struct OpenPlan {
    std::size_t count = 0;
    double rate = 0;                // new sessions per second; 0: as fast as concurrency allows
    std::size_t concurrency = 256;  // handshakes in flight at most
    std::size_t stalled = 0;        // spread evenly; they never read after the upgrade
  };
  // Opens the sessions; returns when every attempt has finished, or early on `stop`.
  // `tick` runs about once a second on the calling thread.
  void Open(const OpenPlan& plan, const std::atomic<bool>& stop, const std::function<void()>& tick);

  struct ChurnPlan {
    std::size_t workers = 100;
    double rate = 0;  // connects per second over all workers; 0: unpaced
    std::chrono::milliseconds minLifetime{0}, maxLifetime{1000};
    enum class CloseMode { Frame, Reset, Mixed } closeMode = CloseMode::Mixed;
    Clock::time_point until;
  };
  // Each worker connects, holds its session for a random lifetime, closes it and starts over,
  // until `plan.until` or `stop`. Blocks until every worker has ended.
  void Churn(const ChurnPlan& plan, const std::atomic<bool>& stop,
             const std::function<void()>& tick);

  std::int64_t Live() const;  // open sessions, stalled ones included
  std::int64_t Reconnecting() const;  // dropped by the service, not yet open again
  std::int64_t LiveReaders(std::uint32_t foodbankIndex) const;
  std::int64_t LiveReaders() const;

  struct StalledState {
    std::uint64_t established = 0;     // still connected
    std::uint64_t closedByServer = 0;  // the service has closed its side
    std::uint64_t unreadBytes = 0;     // queued in their receive buffers
  };
  StalledState InspectStalled();

  // Resets every session and waits (bounded) until all have ended.
  void CloseAll();

  FleetTotals Totals() const;

  struct Impl;

 private:
  explicit Fleet(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Raises RLIMIT_NOFILE's soft limit to the hard one; returns the limit now in force.
std::uint64_t RaiseFileLimit();

}  // namespace load
