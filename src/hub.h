// The connection hub: the registry of live sessions with its fan-out, disconnect and sweep, the
// queue of newly opened sessions, the shared ping schedule, and the relay dispatch loop that
// feeds them. `main` builds one Hub and hands it to the HTTP front end and the dispatch loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/redis/client.h"
#include "redis/redis_const.h"
#include "redis/redis_message_types.h"
#include "session.h"
#include "wakeup.h"

namespace slideshow {

// ---------------------------------------------------------------------------------------------
// The queue of newly opened sessions

class NewSessionQueue {
 public:
  static constexpr std::size_t Capacity = 20;

  // Hands a newly opened session to the dispatch loop, waiting up to `maxWait` while the queue
  // is full. Fails when the dispatch loop has stopped or no room came in time; the error line
  // naming the client has then been written and the caller ends the session.
  asio::awaitable<platform::Result<>> HandOff(std::shared_ptr<SlideshowConnection> session,
                                              Clock::duration maxWait);

  // For the dispatch loop. `waited`, when given, is set to how long the session has been
  // handed off, waiting for room included.
  std::shared_ptr<SlideshowConnection> TryTake(Clock::duration* waited = nullptr);
  // The loop starts taking: `consumer` is notified of every hand-off until Stop.
  void Start(Wakeup* consumer);
  // The loop has stopped: waiting and later hand-offs fail. Sessions already queued stay.
  void Stop();
  bool Stopped() const;
  std::size_t Size() const;
  std::size_t Waiting() const;  // hand-offs waiting for room and not yet granted it
  // Adds the client ids of the queued sessions that are running.
  void AppendRunningClientIDs(std::vector<std::int64_t>& ids) const;

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor executor) : wakeup(std::move(executor)) {}
    Wakeup wakeup;
    bool granted = false;  // room is kept for this hand-off
  };
  // Under mutex_: hands free room to waiters in arrival order.
  void grantRoom();

  struct Handed {
    std::shared_ptr<SlideshowConnection> session;
    Clock::time_point since;  // when the hand-off began
  };

  mutable std::mutex mutex_;
  std::deque<Handed> sessions_;
  std::deque<Waiter*> waiting_;  // hand-offs waiting for room, oldest first
  std::size_t reserved_ = 0;     // room granted to waiters that have not yet taken it
  Wakeup* consumer_ = nullptr;
  bool stopped_ = false;
};

// ---------------------------------------------------------------------------------------------
// Pings

// Tells every started session when its ping is due, one interval apart from its start, with
// one timer for all of them: a session costs an entry here, not a timer and a wake-up of its
// own. Pings are late by at most `Resolution`, so that one expiry serves many sessions.
class PingSchedule {
 public:
  static constexpr std::chrono::milliseconds Resolution{10};

  PingSchedule(asio::any_io_executor executor, Clock::duration interval);
  ~PingSchedule();
  PingSchedule(const PingSchedule&) = delete;
  PingSchedule& operator=(const PingSchedule&) = delete;

  // The session's first ping is one interval from now; it leaves the schedule once ended.
  void Add(const std::shared_ptr<SlideshowConnection>& session);

 private:
  struct Entry {
    Clock::time_point due;
    std::weak_ptr<SlideshowConnection> session;
  };
  struct State;
  // Under State::mutex: the timer expires at the first entry's time, or later by Resolution.
  static void armLocked(const std::shared_ptr<State>& state);
  static void tick(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// The hub

struct HubOptions {
  // Period of each session's pings.
  Clock::duration pingInterval = std::chrono::seconds(10);
  // How long a new session may wait for room in the hand-off queue. A burst of 19,000
  // upgrades is registered in about a second; a display left waiting longer than its read
  // timeout would be counted dead anyway.
  Clock::duration handOffWait = std::chrono::seconds(30);
  // Period of the sweep that removes ended sessions.
  Clock::duration sweepInterval = std::chrono::seconds(30);
  SessionOptions session;
};

// The production options: the download progress goes to the relay.
HubOptions DefaultHubOptions();

// The relay operations the dispatch loop uses; the defaults are the redis module's.
struct DispatchOptions {
  std::function<platform::Result<std::shared_ptr<platform::redis::Subscription>>()> connect;
  using StatusPublisher = std::function<asio::awaitable<platform::Result<>>(
      redis::SLIDESHOW_CLIENT_STATUS_TYPE, std::int64_t)>;
  // Runs beside the loop, a bounded number at a time: registering never waits for it.
  StatusPublisher publishStatus;
  // Relay messages left waiting this long for the loop are logged as a stall.
  Clock::duration relayStallLimit = std::chrono::seconds(5);
  // Called once, when a server first confirms the relay subscription.
  std::function<void()> subscribed;
  // Called from the loop's own turns every `aliveInterval` (zero: never), so that a watchdog
  // that stops hearing it knows the loop is wedged.
  std::function<void()> alive;
  Clock::duration aliveInterval{};
};

DispatchOptions DefaultDispatchOptions();

// A new session registered later than this after its hand-off began is reported: a display
// not yet registered misses the events meant for it.
inline constexpr std::chrono::seconds RegistrationWarnAfter{1};

// A fan-out queues a message only while fewer than this many are waiting.
inline constexpr std::size_t FanOutLimit = SlideshowConnection::QueueCapacity - 1;

class Presence;

class Hub {
 public:
  // `executor` runs the hub's own work: the ping schedule, the sweeps, status announcements.
  explicit Hub(asio::any_io_executor executor, HubOptions options = {});
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // What every session of this hub is built with.
  const std::shared_ptr<const SessionOptions>& SessionSettings() const noexcept {
    return sessionOptions_;
  }

  // New sessions: handed off by the HTTP front end, registered by the dispatch loop.
  asio::awaitable<platform::Result<>> HandOff(std::shared_ptr<SlideshowConnection> session);
  NewSessionQueue& incomingWebsocketConnections() noexcept { return newSessions_; }
  // Starts a registered session's reader and its pings; `ended` as SlideshowConnection::Start.
  void StartSession(const std::shared_ptr<SlideshowConnection>& session,
                    SlideshowConnection::EndHandler ended);

  // Offers one client message to every matching session that has room; never waits.
  void sendWSMessage(std::int64_t cid, std::int64_t foodbankID, std::int64_t eventType,
                     std::string_view body);
  // Disconnects every session of client `cid` (SlideshowConnection::Disconnect), one after the
  // other. A session already being disconnected is left alone.
  asio::awaitable<void> disconnectWSClient(std::int64_t cid, bool flushMessages);
  // Removes every ended session from the registry; the others keep their order.
  void cleanDeadClients();
  // Appends a session to the registry (the dispatch loop's registration).
  void RegisterSession(std::shared_ptr<SlideshowConnection> session);
  // Empties the registry.
  void ClearRegistry();
  // The sessions of client `cid`, or with cid 0 every session of food bank `foodbankID`, in
  // registry order.
  std::vector<std::shared_ptr<SlideshowConnection>> matchingClients(std::int64_t cid,
                                                                    std::int64_t foodbankID) const;
  // The registered sessions, ended ones not yet swept included (the live-connections gauge).
  std::int64_t RegisteredSessionCount() const;
  // Every registered session in registry order.
  std::vector<std::shared_ptr<SlideshowConnection>> connectedClients() const;

  // Subscribes to the relay, then registers new sessions, routes relay events and starts the
  // sweeps until Stop. Stops the hub when it cannot subscribe.
  asio::awaitable<void> websocketLoop(DispatchOptions options);
  // Routes one decoded relay envelope to the fan-out and, for a deleted client, the disconnect.
  asio::awaitable<void> handleServerSentMessage(redis::RedisSlideshowWrapper msg);

  // Client ids of the running sessions handed off to the hub, those still queued for
  // registration and those in the registry, one per session.
  std::vector<std::int64_t> RunningClientIDs() const;
  // The presence correction the sessions report to; set before serving begins. Null: none.
  void UsePresence(Presence* presence) noexcept { presence_ = presence; }
  Presence* PresenceCorrection() const noexcept { return presence_; }

  // Ends the dispatch loop at its next turn (shutdown, or a failed subscription).
  void Stop() noexcept { running_.store(false); }
  bool Running() const noexcept { return running_.load(); }

 private:
  using SessionList = std::vector<std::shared_ptr<SlideshowConnection>>;
  using Index = std::unordered_map<std::int64_t, SessionList>;
  // Calls visit(session) for each matching session in registry order; registryLock_ held.
  template <class Visit>
  void forEachMatching(std::int64_t cid, std::int64_t foodbankID, Visit&& visit) const;

  const HubOptions options_;
  const std::shared_ptr<const SessionOptions> sessionOptions_;
  const asio::any_io_executor executor_;
  std::atomic<bool> running_{true};
  Presence* presence_ = nullptr;

  // The registry: in registration order, with indexes by food bank and by client id (each
  // list in registry order too) so that a fan-out touches only the sessions it addresses.
  // Held only for a scan or an update, never across a suspension.
  mutable std::shared_mutex registryLock_;
  SessionList connectedClients_;
  Index sessionsByFoodbank_;
  Index sessionsByClient_;
  // A sweep that removed sessions trims the allocator again at the next one.
  std::atomic<bool> trimNextSweep_{false};

  NewSessionQueue newSessions_;
  PingSchedule pings_;
};

}  // namespace slideshow
