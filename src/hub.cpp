#include "hub.h"

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <utility>

#include "observability/logging/logger.h"
#include "platform/log/log.h"
#include "platform/scope_exit.h"
#include "redis/redis.h"
#include "task.h"
#include "telemetry.h"

namespace slideshow {

namespace {

void releaseFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// NewSessionQueue

asio::awaitable<platform::Result<>> NewSessionQueue::HandOff(
    std::shared_ptr<SlideshowConnection> session, Clock::duration maxWait) {
  const auto since = Clock::now();
  const auto deadline = since + maxWait;
  const std::int64_t clientID = session->ClientID();
  const auto executor = co_await asio::this_coro::executor;

  std::optional<Waiter> waiter;
  platform::ScopeExit unregister([this, &waiter] {
    if (!waiter) return;
    std::lock_guard lock(mutex_);
    std::erase(waiting_, &*waiter);
    // Room promised to this hand-off and not used goes to the next in line.
    if (waiter->granted) {
      --reserved_;
      grantRoom();
    }
  });

  std::string failure;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) {
        failure = "the dispatch loop has stopped";
        break;
      }
      const bool granted = waiter && waiter->granted;
      if (granted || (waiting_.empty() && sessions_.size() + reserved_ < Capacity)) {
        if (granted) {
          waiter->granted = false;
          --reserved_;
        }
        sessions_.push_back({std::move(session), since});
        if (consumer_ != nullptr) consumer_->Notify();
        co_return platform::Result<>{};
      }
      if (!waiter) {
        // Waiters queue in arrival order and each taken session wakes only the first.
        waiter.emplace(executor);
        waiting_.push_back(&*waiter);
        grantRoom();
        if (waiter->granted) continue;
      }
      // Under the lock, after the grant was looked at: room granted up to the deadline is used.
      if (Clock::now() >= deadline) {
        failure = fmt::format(
            "no room among the new connections for {} ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(maxWait).count());
        break;
      }
    }
    co_await waiter->wakeup.Wait(deadline);
  }
  logging::ErrorLog("Failed to hand client {} to the dispatch loop, closing connection. Error {}\n",
                    clientID, failure);
  co_return platform::Fail(std::move(failure), platform::ErrorKind::Closed);
}

void NewSessionQueue::grantRoom() {
  while (!waiting_.empty() && sessions_.size() + reserved_ < Capacity) {
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    next->granted = true;
    ++reserved_;
    next->wakeup.Notify();
  }
}

std::shared_ptr<SlideshowConnection> NewSessionQueue::TryTake(Clock::duration* waited) {
  std::lock_guard lock(mutex_);
  if (sessions_.empty()) return nullptr;
  Handed next = std::move(sessions_.front());
  sessions_.pop_front();
  grantRoom();
  if (waited != nullptr) *waited = Clock::now() - next.since;
  return std::move(next.session);
}

void NewSessionQueue::AppendRunningClientIDs(std::vector<std::int64_t>& ids) const {
  std::lock_guard lock(mutex_);
  for (const auto& handed : sessions_)
    if (handed.session->IsRunning()) ids.push_back(handed.session->ClientID());
}

void NewSessionQueue::Start(Wakeup* consumer) {
  std::lock_guard lock(mutex_);
  stopped_ = false;
  consumer_ = consumer;
  if (consumer_ != nullptr && !sessions_.empty()) consumer_->Notify();
}

void NewSessionQueue::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  consumer_ = nullptr;
  for (Waiter* w : waiting_) w->wakeup.Notify();
}

bool NewSessionQueue::Stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::size_t NewSessionQueue::Size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::size_t NewSessionQueue::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

// ---------------------------------------------------------------------------------------------
// PingSchedule

struct PingSchedule::State {
  State(asio::any_io_executor executor, Clock::duration interval)
      : timer(std::move(executor)), interval(interval) {}

  std::mutex mutex;
  // In order of due time: every entry is one interval later than the last time it was due.
  std::deque<Entry> entries;
  asio::steady_timer timer;
  const Clock::duration interval;
  bool armed = false;
  bool stopped = false;
};

PingSchedule::PingSchedule(asio::any_io_executor executor, Clock::duration interval)
    : state_(std::make_shared<State>(std::move(executor),
                                     std::max<Clock::duration>(interval, std::chrono::milliseconds(1)))) {}

PingSchedule::~PingSchedule() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->entries.clear();
  state_->timer.cancel();
}

void PingSchedule::Add(const std::shared_ptr<SlideshowConnection>& session) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped) return;
  state_->entries.push_back({Clock::now() + state_->interval, session});
  if (!state_->armed) armLocked(state_);
}

void PingSchedule::armLocked(const std::shared_ptr<State>& state) {
  if (state->entries.empty() || state->stopped) return;
  state->armed = true;
  state->timer.expires_at(
      std::max(state->entries.front().due, Clock::now() + Resolution));
  state->timer.async_wait([state](const boost::system::error_code& ec) {
    if (!ec) tick(state);
  });
}

void PingSchedule::tick(const std::shared_ptr<State>& state) {
  std::vector<std::shared_ptr<SlideshowConnection>> due;
  {
    std::lock_guard lock(state->mutex);
    state->armed = false;
    if (state->stopped) return;
    const auto now = Clock::now();
    while (!state->entries.empty() && state->entries.front().due <= now) {
      Entry entry = std::move(state->entries.front());
      state->entries.pop_front();
      auto session = entry.session.lock();
      if (!session || !session->IsRunning()) continue;
      // A ticker: ticks missed while the process was busy are dropped, the schedule stays.
      while (entry.due <= now) entry.due += state->interval;
      state->entries.push_back(std::move(entry));
      due.push_back(std::move(session));
    }
    armLocked(state);
  }
  // Outside the lock: a ping may be written from here.
  for (const auto& session : due) session->PingDue();
}

// ---------------------------------------------------------------------------------------------
// Hub

HubOptions DefaultHubOptions() {
  HubOptions options;
  options.session.publishDownloadProgress = redis::SendSlideshowClientDownloadProgress;
  return options;
}

Hub::Hub(asio::any_io_executor executor, HubOptions options)
    : options_(std::move(options)),
      sessionOptions_(std::make_shared<const SessionOptions>(options_.session)),
      executor_(std::move(executor)),
      pings_(executor_, options_.pingInterval) {}

asio::awaitable<platform::Result<>> Hub::HandOff(std::shared_ptr<SlideshowConnection> session) {
  return newSessions_.HandOff(std::move(session), options_.handOffWait);
}

void Hub::StartSession(const std::shared_ptr<SlideshowConnection>& session,
                       SlideshowConnection::EndHandler ended) {
  session->Start(std::move(ended));
  if (session->IsRunning()) pings_.Add(session);
}

namespace {

const std::vector<std::shared_ptr<SlideshowConnection>>* indexed(
    const std::unordered_map<std::int64_t, std::vector<std::shared_ptr<SlideshowConnection>>>& index,
    std::int64_t key) {
  const auto it = index.find(key);
  return it == index.end() ? nullptr : &it->second;
}

// Drops the sessions in `gone` from the lists of `keys`, and the lists left empty.
void unindex(std::unordered_map<std::int64_t, std::vector<std::shared_ptr<SlideshowConnection>>>& index,
             const std::unordered_set<std::int64_t>& keys,
             const std::unordered_set<const SlideshowConnection*>& gone) {
  for (const std::int64_t key : keys) {
    const auto it = index.find(key);
    if (it == index.end()) continue;
    std::erase_if(it->second, [&](const auto& s) { return gone.contains(s.get()); });
    if (it->second.empty()) index.erase(it);
  }
}

}  // namespace

template <class Visit>
void Hub::forEachMatching(std::int64_t cid, std::int64_t foodbankID, Visit&& visit) const {
  const SessionList* list = cid != redis::REDIS_SLIDESHOW_BROADCAST_CLIENT_ID
                                ? indexed(sessionsByClient_, cid)
                                : indexed(sessionsByFoodbank_, foodbankID);
  if (list == nullptr) return;
  for (const auto& s : *list) visit(s);
}

std::vector<std::shared_ptr<SlideshowConnection>> Hub::matchingClients(
    std::int64_t cid, std::int64_t foodbankID) const {
  std::vector<std::shared_ptr<SlideshowConnection>> selected;
  std::shared_lock lock(registryLock_);
  forEachMatching(cid, foodbankID,
                  [&](const std::shared_ptr<SlideshowConnection>& s) { selected.push_back(s); });
  return selected;
}

void Hub::sendWSMessage(std::int64_t cid, std::int64_t foodbankID, std::int64_t eventType,
                        std::string_view body) {
  // One encoded message for every receiver; the walk below only copies its pointer.
  const EncodedMessage msg = std::make_shared<const std::string>(EncodeWSMessage(eventType, body));
  std::int64_t sent = 0;
  std::vector<std::int64_t> dropped;  // allocates only when a queue is full
  {
    std::shared_lock lock(registryLock_);
    forEachMatching(cid, foodbankID, [&](const std::shared_ptr<SlideshowConnection>& s) {
      switch (s->Offer(msg, FanOutLimit)) {
        case SlideshowConnection::OfferResult::Queued:
        case SlideshowConnection::OfferResult::Written:
          ++sent;
          break;
        case SlideshowConnection::OfferResult::Full:
          dropped.push_back(s->ClientID());
          break;
        case SlideshowConnection::OfferResult::Closed:  // being disconnected: nothing more goes in
          break;
      }
    });
  }
  for (std::int64_t id : dropped) {
    logging::InfoLog("Write thread for client {} is full! Dropping message!\n", id);
  }
  if (sent > 0) AddTo(messagesSent, sent);
  if (!dropped.empty()) AddTo(messagesDropped, static_cast<std::int64_t>(dropped.size()));
}

asio::awaitable<void> Hub::disconnectWSClient(std::int64_t cid, bool flushMessages) {
  // Collected under the lock, waited on outside it: a flush never holds up registration.
  SessionList sessions;
  {
    std::shared_lock lock(registryLock_);
    if (const SessionList* list = indexed(sessionsByClient_, cid)) sessions = *list;
  }
  for (const auto& s : sessions) co_await s->Disconnect(flushMessages);
}

void Hub::cleanDeadClients() {
  // Ended sessions are destroyed after the lock is released.
  SessionList removed;
  {
    std::unique_lock lock(registryLock_);
    // Each session's state is read once: the indexes drop exactly the sessions removed here.
    std::size_t kept = 0;
    for (auto& s : connectedClients_) {
      if (s->IsRunning()) {
        connectedClients_[kept++] = std::move(s);
      } else {
        removed.push_back(std::move(s));
      }
    }
    connectedClients_.resize(kept);
    if (!removed.empty()) {
      std::unordered_set<const SlideshowConnection*> gone;
      std::unordered_set<std::int64_t> foodbanks, clients;
      for (const auto& s : removed) {
        gone.insert(s.get());
        foodbanks.insert(s->FoodbankID());
        clients.insert(s->ClientID());
      }
      unindex(sessionsByFoodbank_, foodbanks, gone);
      unindex(sessionsByClient_, clients, gone);
    }
  }
  const std::size_t freeCount = removed.size();
  removed.clear();
  // After a wave of disconnects the allocator keeps the freed pages of every thread's arena;
  // give them back so that the process shrinks again. The sweep after is trimmed as well: the
  // removed sessions' teardowns may still have held their memory at this one.
  const bool trimNow = trimNextSweep_.exchange(freeCount > 0) || freeCount > 0;
  if (freeCount > 0) {
    logging::InfoLog("Removed {} dead slideshow client connections!\n", freeCount);
  }
  if (trimNow) releaseFreedMemory();
}

void Hub::RegisterSession(std::shared_ptr<SlideshowConnection> session) {
  std::unique_lock lock(registryLock_);
  sessionsByFoodbank_[session->FoodbankID()].push_back(session);
  sessionsByClient_[session->ClientID()].push_back(session);
  connectedClients_.push_back(std::move(session));
}

void Hub::ClearRegistry() {
  // Destroyed after the lock is released, as the sweep does.
  SessionList removed;
  Index byFoodbank, byClient;
  std::unique_lock lock(registryLock_);
  removed.swap(connectedClients_);
  byFoodbank.swap(sessionsByFoodbank_);
  byClient.swap(sessionsByClient_);
}

std::int64_t Hub::RegisteredSessionCount() const {
  std::shared_lock lock(registryLock_);
  return static_cast<std::int64_t>(connectedClients_.size());
}

std::vector<std::int64_t> Hub::RunningClientIDs() const {
  // The queue first: a session the loop takes meanwhile is registered before it is looked
  // for there.
  std::vector<std::int64_t> ids;
  newSessions_.AppendRunningClientIDs(ids);
  std::shared_lock lock(registryLock_);
  ids.reserve(ids.size() + connectedClients_.size());
  for (const auto& session : connectedClients_)
    if (session->IsRunning()) ids.push_back(session->ClientID());
  return ids;
}

std::vector<std::shared_ptr<SlideshowConnection>> Hub::connectedClients() const {
  std::shared_lock lock(registryLock_);
  return connectedClients_;
}

// ---------------------------------------------------------------------------------------------
// Dispatch loop

asio::awaitable<void> Hub::handleServerSentMessage(redis::RedisSlideshowWrapper msg) {
  if (!msg.Message) co_return;
  const redis::FBNotification& event = *msg.Message;
  switch (event.EventType) {
    case redis::REDIS_SOCKET_MESSAGE_CLIENT_STATUS_UPDATE:
    case redis::REDIS_SOCKET_MESSAGE_CLIENT_DOWNLOAD_PROGRESS:
      // Published by the service instances themselves and received back on the shared channel.
      co_return;
    case redis::REDIS_SOCKET_MESSAGE_CLIENT_DELETE:
      sendWSMessage(msg.ClientID, msg.FBID, redis::REDIS_SOCKET_MESSAGE_CLIENT_DELETE,
                    event.Message);
      co_await disconnectWSClient(msg.ClientID, true);
      co_return;
    default:
      sendWSMessage(msg.ClientID, msg.FBID, event.EventType, event.Message);
  }
}

namespace {

// Logs while relay messages wait in the subscription's queue and the loop takes none: a
// stalled loop would otherwise stop every delivery without a trace. Runs on its own thread so
// that it still speaks when the io threads are wedged.
class RelayStallWatch {
 public:
  RelayStallWatch(std::shared_ptr<platform::redis::Subscription> subscription,
                  Clock::duration limit)
      : subscription_(std::move(subscription)),
        limit_(limit),
        thread_([this](std::stop_token stop) { watch(stop); }) {}

 private:
  void watch(std::stop_token stop) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const Clock::duration period = std::max<Clock::duration>(limit_ / 5, milliseconds(10));
    std::mutex mutex;
    std::condition_variable_any wake;
    bool reported = false;  // the present stall has been logged
    Clock::time_point nextReport{};
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait_for(lock, stop, period, [] { return false; });
      if (stop.stop_requested()) return;
      const auto backlog = subscription_->Pending();
      const auto now = Clock::now();
      const bool stalled = backlog.messages > 0 && now - backlog.oldest >= limit_;
      if (stalled && now >= nextReport) {
        reported = true;
        logging::ErrorLog(
            "Relay messages are not being dispatched: {} waiting, the oldest for {} ms\n",
            backlog.messages, duration_cast<milliseconds>(now - backlog.oldest).count());
        nextReport = now + ReportEvery;
      } else if (!stalled && reported) {
        logging::InfoLog("Relay messages are being dispatched again\n");
        reported = false;
        nextReport = Clock::time_point{};
      }
    }
  }

  static constexpr std::chrono::seconds ReportEvery{30};
  std::shared_ptr<platform::redis::Subscription> subscription_;
  Clock::duration limit_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

void handleRelayPayload(Hub& hub, const std::string& payload, const asio::any_io_executor& executor) {
  auto envelope = redis::DecodeRedisSlideshowWrapper(payload);
  if (!envelope) {
    logging::InfoLog("Error processing pubsub notification. Error {}\n", envelope.error().Text());
    return;
  }
  AddTo(relayReceived);
  SpawnTask(executor, hub.handleServerSentMessage(std::move(*envelope)), "relay event");
}

// Publishes the connected status of new sessions beside the dispatch loop, a few at a time:
// each needs a directory lookup and a publication, which may wait on the database or Redis, and
// registration must not. No order against a session's disconnected status is kept.
class StatusAnnouncer : public std::enable_shared_from_this<StatusAnnouncer> {
 public:
  static constexpr std::size_t InFlight = 16;

  StatusAnnouncer(asio::any_io_executor executor, DispatchOptions::StatusPublisher publish)
      : executor_(std::move(executor)), publish_(std::move(publish)) {}

  void Announce(std::shared_ptr<SlideshowConnection> session) {
    {
      std::lock_guard lock(mutex_);
      if (running_ >= InFlight) {
        waiting_.push_back(std::move(session));
        return;
      }
      ++running_;
    }
    SpawnTask(executor_, announceFrom(shared_from_this(), std::move(session)),
              "status announcement");
  }

 private:
  // Announces `session`, then whatever waits, until nothing does.
  static asio::awaitable<void> announceFrom(std::shared_ptr<StatusAnnouncer> self,
                                            std::shared_ptr<SlideshowConnection> session) {
    while (session) {
      try {
        co_await self->announce(*session);
      } catch (...) {
        LogUnexpected("status announcement", std::current_exception());
      }
      std::lock_guard lock(self->mutex_);
      if (self->waiting_.empty()) {
        --self->running_;
        session = nullptr;
      } else {
        session = std::move(self->waiting_.front());
        self->waiting_.pop_front();
      }
    }
  }

  asio::awaitable<void> announce(const SlideshowConnection& session) {
    if (!publish_) co_return;
    auto published = co_await publish_(redis::SLIDESHOW_CLIENT_STATUS_CONNECTED, session.ClientID());
    if (!published) {
      logging::ErrorLog("Failed to alert servers to new slideshow client state. Error {}\n",
                        published.error().Text());
    } else {
      logging::InfoLog("New Client {} Connected\n", session.Client().Name);
    }
  }

  const asio::any_io_executor executor_;
  const DispatchOptions::StatusPublisher publish_;
  std::mutex mutex_;
  std::size_t running_ = 0;  // announcing coroutines
  std::deque<std::shared_ptr<SlideshowConnection>> waiting_;
};

// Warns when new sessions wait longer than RegistrationWarnAfter to be registered: at the
// first one, then at most every 30 s with how many and the longest wait since the last line.
class SlowRegistrations {
 public:
  void Note(Clock::duration waited) {
    if (waited <= RegistrationWarnAfter) return;
    ++count_;
    longest_ = std::max(longest_, waited);
    const auto now = Clock::now();
    if (now < nextReport_) return;
    platform::log::Warn(
        "New sessions waited long to be registered",
        {{"sessions", count_},
         {"max_wait_ms",
          static_cast<std::int64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(longest_).count())}});
    count_ = 0;
    longest_ = {};
    nextReport_ = now + std::chrono::seconds(30);
  }

 private:
  std::int64_t count_ = 0;
  Clock::duration longest_{};
  Clock::time_point nextReport_{};
};

// Calls `confirmed` once a server has confirmed the subscription; gives up when the
// subscription is closed or the service stops.
asio::awaitable<void> reportConfirmation(const Hub& hub,
                                         std::shared_ptr<platform::redis::Subscription> subscription,
                                         std::function<void()> confirmed) {
  while (hub.Running()) {
    auto waited = co_await subscription->WaitConfirmed(1, std::chrono::seconds(1));
    if (waited) {
      confirmed();
      co_return;
    }
    if (!waited.error().Is(platform::ErrorKind::Timeout)) co_return;
  }
}

}  // namespace

DispatchOptions DefaultDispatchOptions() {
  DispatchOptions options;
  options.connect = [] { return redis::ConnectToRedisSlideshowRelay(); };
  options.publishStatus = [](redis::SLIDESHOW_CLIENT_STATUS_TYPE status, std::int64_t cid) {
    return redis::SendSlideshowClientStatusUpdate(status, cid);
  };
  return options;
}

asio::awaitable<void> Hub::websocketLoop(DispatchOptions options) {
  platform::ScopeExit farewell([this]() noexcept {
    newSessions_.Stop();
    try {
      logging::InfoLog("Websocket loop shutting down!");
    } catch (...) {
      // The loop is ending anyway; a log that cannot be written changes nothing.
    }
  });

  auto subscribed = options.connect
                        ? options.connect()
                        : platform::Result<std::shared_ptr<platform::redis::Subscription>>(
                              platform::Fail("no relay connection configured"));
  if (!subscribed || *subscribed == nullptr) {
    logging::InfoLog("Error connecting to redis. Error {}\n",
                     subscribed ? std::string("no subscription") : subscribed.error().Text());
    Stop();
    co_return;
  }
  const std::shared_ptr<platform::redis::Subscription> subscription = std::move(*subscribed);
  const auto executor = co_await asio::this_coro::executor;
  // Shared with the subscription's callback, which may still run as the loop ends.
  const auto wakeup = std::make_shared<Wakeup>(executor);

  platform::ScopeExit stopReading([&subscription] {
    subscription->OnDelivery(nullptr);
    subscription->Close();
  });

  subscription->OnDelivery([wakeup] { wakeup->Notify(); });
  newSessions_.Start(wakeup.get());
  RelayStallWatch stallWatch(subscription, options.relayStallLimit);
  const auto announcer = std::make_shared<StatusAnnouncer>(executor, options.publishStatus);

  if (options.subscribed) {
    SpawnTask(executor, reportConfirmation(*this, subscription, std::move(options.subscribed)),
              "subscription confirmation");
  }
  const bool reportsAlive = options.alive && options.aliveInterval > Clock::duration::zero();
  auto nextAlive = reportsAlive ? Clock::now() : Clock::time_point::max();

  SlowRegistrations slowRegistrations;
  auto nextSweep = Clock::now() + options_.sweepInterval;
  unsigned turn = 0;
  while (Running()) {
    // Handle one ready source; the starting point rotates so that none is preferred.
    bool handled = false;
    while (!handled) {
      for (unsigned i = 0; i < 3 && !handled; ++i) {
        switch ((turn + i) % 3) {
          case 0: {
            const auto now = Clock::now();
            if (now < nextSweep) break;
            nextSweep += options_.sweepInterval;
            if (nextSweep <= now) nextSweep = now + options_.sweepInterval;
            asio::post(executor, [this] {
              try {
                cleanDeadClients();
              } catch (...) {
                LogUnexpected("sweep", std::current_exception());
              }
            });
            handled = true;
            break;
          }
          case 1: {
            auto msg = subscription->TryReceive();
            if (!msg) break;
            if (msg->oversize > 0) {
              logging::ErrorLog("Relay message of {} bytes dropped: larger than {} bytes\n",
                                msg->oversize, redis::MaxRelayMessageBytes);
            } else {
              handleRelayPayload(*this, msg->payload, executor);
            }
            handled = true;
            break;
          }
          case 2: {
            Clock::duration waited{};
            auto session = newSessions_.TryTake(&waited);
            if (!session) break;
            RegisterSession(session);
            announcer->Announce(std::move(session));
            slowRegistrations.Note(waited);
            handled = true;
            break;
          }
        }
      }
      ++turn;
      if (reportsAlive) {
        if (const auto now = Clock::now(); now >= nextAlive) {
          options.alive();
          nextAlive = now + options.aliveInterval;
        }
      }
      if (!handled) co_await wakeup->Wait(std::min(nextSweep, nextAlive));
    }
  }
}

}  // namespace slideshow
