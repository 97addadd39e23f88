#include "presence.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>
#include <unordered_set>

#include "database/database.h"
#include "observability/logging/logger.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "redis/redis.h"
#include "task.h"

namespace slideshow {

namespace {

namespace asio = boost::asio;
using Ids = std::vector<std::int64_t>;

constexpr std::chrono::seconds DefaultPeriod{30};
// An instance whose heartbeat is older than this many periods is taken for dead.
constexpr int DeadAfterPeriods = 3;
// Members per SADD.
constexpr std::size_t AddChunk = 1000;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::int64_t> parseInt(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Ids sortedUnique(Ids ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Of `ids`, those not in `out` (both sorted).
Ids without(const Ids& ids, const Ids& out) {
  Ids rest;
  std::set_difference(ids.begin(), ids.end(), out.begin(), out.end(), std::back_inserter(rest));
  return rest;
}

// Of `ids`, those also in `in` (both sorted).
Ids within(const Ids& ids, const Ids& in) {
  Ids both;
  std::set_intersection(ids.begin(), ids.end(), in.begin(), in.end(), std::back_inserter(both));
  return both;
}

std::string keyPrefix() { return "{slideshow-presence}:"; }

}  // namespace

std::chrono::seconds PresenceSyncPeriod() {
  auto configured = platform::env::Get("PRESENCE_SYNC_SECONDS");
  if (!configured) return DefaultPeriod;
  auto value = parseInt(*configured);
  if (!value || *value < 0 || *value > 24 * 3600) {
    platform::log::Warn("Invalid PRESENCE_SYNC_SECONDS; using the default",
                        {{"value", *configured}, {"default_seconds", DefaultPeriod.count()}});
    return DefaultPeriod;
  }
  return std::chrono::seconds(*value);
}

std::string Presence::InstancesKey() { return keyPrefix() + "instances"; }
std::string Presence::HeldKey(const std::string& instanceID) {
  return keyPrefix() + "held:" + instanceID;
}

struct Presence::State {
  std::mutex mutex;
  std::set<std::int64_t> pendingOffline;
  std::set<std::string> reportedGarbage;  // keys whose garbage has been logged
  bool inherited = false;  // the record of an earlier process with this instance id was read
  // Its clients, put right from the next period on: a restarted process's displays come back
  // within seconds, and are not written 0 while they do.
  std::vector<std::int64_t> inheritedLater;
  // Clients whose session started here since the current period began (and, until the
  // inherited record has been read, since the process started): a session on its way from
  // the hand-off to the registry is in neither list of held clients for a moment.
  std::vector<std::int64_t> startedLately;
  std::size_t startedLatelyUnique = 0;

  // Of `ids` (sorted), those with no session started lately. Called with the mutex held.
  Ids notStartedLately(const Ids& ids) const { return without(ids, sortedUnique(startedLately)); }
  // When this instance last wrote its heartbeat; none yet at start.
  std::optional<std::chrono::steady_clock::time_point> lastBeat;
  bool stopped = false;
  asio::steady_timer* timer = nullptr;
  asio::steady_timer* beatTimer = nullptr;
};

Presence::Presence(asio::any_io_executor executor, PresenceOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      state_(std::make_shared<State>()) {}

Presence::~Presence() { Stop(); }

void Presence::SessionStarted(std::int64_t clientID) {
  if (!Enabled()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->pendingOffline.erase(clientID);  // superseded
    auto& started = state_->startedLately;
    started.push_back(clientID);
    // While no period gets through (Redis may be down for long) this must not grow with churn.
    if (started.size() > 4096 && started.size() > 2 * state_->startedLatelyUnique) {
      started = sortedUnique(std::move(started));
      state_->startedLatelyUnique = started.size();
    }
  }
  SpawnTask(
      executor_,
      [](std::string key, std::string member) -> asio::awaitable<void> {
        auto client = redis::GetRedis();
        if (!client) co_return;
        // A failure is caught up by the next period's rewrite of the whole set.
        auto added = co_await client->Command("SADD", key, member);
        (void)added;
      }(HeldKey(options_.instanceID), std::to_string(clientID)),
      "presence record");
}

void Presence::OfflineFailed(std::int64_t clientID) {
  if (!Enabled()) return;
  std::lock_guard lock(state_->mutex);
  state_->pendingOffline.insert(clientID);
}

void Presence::Stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  if (state_->timer) state_->timer->cancel();
  if (state_->beatTimer) state_->beatTimer->cancel();
}

asio::awaitable<void> Presence::beatEachPeriod(std::shared_ptr<State> state, std::string id,
                                               std::chrono::seconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->stopped) break;
      timer.expires_after(period);
      state->beatTimer = &timer;
    }
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(state->mutex);
      state->beatTimer = nullptr;
      if (state->stopped) break;
    }
    auto client = redis::GetRedis();
    if (!client) continue;
    const auto beatAt = std::chrono::steady_clock::now();
    // A failure is the period's to report; the next beat tries again.
    auto beat = co_await client->Command("HSET", InstancesKey(), id, std::to_string(nowMs()));
    if (!beat) continue;
    std::lock_guard lock(state->mutex);
    state->lastBeat = std::max(state->lastBeat.value_or(beatAt), beatAt);
  }
}

asio::awaitable<void> Presence::Run() {
  if (!Enabled()) co_return;
  platform::log::Info("Presence correction on", {{"period_seconds", options_.period.count()},
                                                 {"instance_id", options_.instanceID}});
  // A period's work can outlast several periods (a herd of displays to mark online and announce,
  // a takeover): the heartbeat keeps going beside it, or the others would take this live
  // instance for dead and mark its displays offline.
  SpawnTask(executor_, beatEachPeriod(state_, options_.instanceID, options_.period),
            "presence heartbeat");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto state = state_;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->stopped) break;
    }
    const auto started = std::chrono::steady_clock::now();
    auto syncing = SyncOnce();
    auto synced = co_await std::move(syncing);
    if (!synced) {
      platform::log::Warn("Presence sync skipped", {{"error", synced.error().Text()}});
    } else if (synced->Changed()) {
      platform::log::Info("Presence corrected",
                          {{"marked_online", synced->markedOnline},
                           {"marked_offline", synced->markedOffline},
                           {"instances_taken_over", synced->instancesTakenOver}});
    }
    {
      std::lock_guard lock(state->mutex);
      if (state->stopped) break;
      timer.expires_at(started + options_.period);
      state->timer = &timer;
    }
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(state->mutex);
    state->timer = nullptr;
  }
}

namespace {

using Client = platform::redis::Client;
using Reply = platform::redis::Reply;

// Announces each change on the relay as a session's start or end would.
asio::awaitable<void> announce(const Ids& ids, redis::SLIDESHOW_CLIENT_STATUS_TYPE status) {
  for (std::int64_t cid : ids) {
    auto publishing = redis::SendSlideshowClientStatusUpdate(status, cid);
    auto published = co_await std::move(publishing);
    if (!published)
      logging::ErrorLog("Failed to alert servers to new slideshow client state. Error {}\n",
                        published.error().Text());
  }
}

}  // namespace

asio::awaitable<platform::Result<PresenceCounts>> Presence::SyncOnce() {
  PresenceCounts counts;
  auto client = redis::GetRedis();
  if (!client) co_return platform::Fail("failed to get redis client");
  const std::string me = options_.instanceID;
  const auto now = nowMs();
  const auto deadAfterMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.period).count() *
      DeadAfterPeriods;
  auto state = state_;

  // Garbage in a key is logged once per key and passed over.
  auto garbage = [&](const std::string& key, std::string_view what) {
    {
      std::lock_guard lock(state->mutex);
      if (!state->reportedGarbage.insert(key).second) return;
    }
    platform::log::Warn("Presence record unreadable; ignored", {{"key", key}, {"error", what}});
  };
  auto members = [&](const Reply& reply, const std::string& key) -> Ids {
    Ids ids;
    for (const auto& m : reply.elements) {
      auto id = parseInt(m.text);
      if (!id) {
        garbage(key, "member " + m.text + " is not a client id");
        continue;
      }
      ids.push_back(*id);
    }
    return sortedUnique(std::move(ids));
  };

  // 1. Heartbeat and this instance's record, replaced whole (RENAME is atomic: a reader never
  //    sees it half written).
  // Only an instance that has kept its own heartbeat going may judge another's: after an
  // outage of Redis every heartbeat is old, the live instances' too, and they beat again only
  // at their next period.
  bool mayJudge = false;
  {
    const auto beatAt = std::chrono::steady_clock::now();
    auto beat = co_await client->Command("HSET", InstancesKey(), me, std::to_string(now));
    if (!beat) {
      // Someone else's key of another type: logged once; nothing here can work around it.
      if (beat.error().Text().starts_with("WRONGTYPE")) garbage(InstancesKey(), beat.error().Text());
      co_return std::unexpected(beat.error());
    }
    std::lock_guard lock(state->mutex);
    mayJudge = state->lastBeat && beatAt - *state->lastBeat <= 2 * options_.period;
    state->lastBeat = beatAt;
  }
  bool inherit = false;
  {
    std::lock_guard lock(state->mutex);
    inherit = !state->inherited;
    if (!inherit) {
      state->startedLately.clear();
      state->startedLatelyUnique = 0;
      state->pendingOffline.insert(state->inheritedLater.begin(), state->inheritedLater.end());
      state->inheritedLater.clear();
    }
  }
  if (inherit) {
    // A process that ran before under this instance id (a stable id, restarted after a crash
    // or a stop) left its clients online: they are this one's to put right, like its own
    // failed offline updates.
    const std::string key = HeldKey(me);
    auto reply = co_await client->Command("SMEMBERS", key);
    if (!reply && !reply.error().Text().starts_with("WRONGTYPE"))
      co_return std::unexpected(reply.error());
    if (!reply) garbage(key, reply.error().Text());
    const Ids before = reply ? members(*reply, key) : Ids{};
    std::lock_guard lock(state->mutex);
    // A display already back on this process is not its predecessor's to put right.
    state->inheritedLater = state->notStartedLately(before);
    state->inherited = true;
  }
  const Ids held = sortedUnique(options_.heldClients ? options_.heldClients() : Ids{});
  {
    const std::string key = HeldKey(me);
    const std::string next = key + ":next";
    auto cleared = co_await client->Command("DEL", next);
    if (!cleared) co_return std::unexpected(cleared.error());
    for (std::size_t from = 0; from < held.size(); from += AddChunk) {
      std::vector<std::string> args{"SADD", next};
      for (std::size_t i = from; i < std::min(held.size(), from + AddChunk); ++i)
        args.push_back(std::to_string(held[i]));
      auto added = co_await client->Command(std::span<const std::string>(args));
      if (!added) co_return std::unexpected(added.error());
    }
    auto replacing = held.empty() ? client->Command("DEL", key) : client->Command("RENAME", next, key);
    auto replaced = co_await std::move(replacing);
    if (!replaced) co_return std::unexpected(replaced.error());
  }

  // 2. The clients held here read 1: repairs a failed online update, a row reset by hand, and
  //    a retried offline update that raced with a newer session here.
  {
    auto differing = co_await database::ClientsNotInState(held, true);
    if (!differing) co_return std::unexpected(differing.error());
    if (!differing->empty()) {
      auto set = co_await database::SetClientsState(*differing, true);
      if (!set) co_return std::unexpected(set.error());
      counts.markedOnline += static_cast<std::int64_t>(differing->size());
      // A session that ended while this ran gets its 0 back below.
      const Ids stillHeld =
          sortedUnique(options_.heldClients ? options_.heldClients() : Ids{});
      const Ids ended = without(*differing, stillHeld);
      {
        std::lock_guard lock(state->mutex);
        state->pendingOffline.insert(ended.begin(), ended.end());
      }
      co_await announce(without(*differing, ended), redis::SLIDESHOW_CLIENT_STATUS_CONNECTED);
    }
  }

  // The fleet: live instances and dead ones.
  auto instances = co_await client->Command("HGETALL", InstancesKey());
  if (!instances) co_return std::unexpected(instances.error());
  std::vector<std::string> live, dead;
  for (std::size_t i = 0; i + 1 < instances->elements.size(); i += 2) {
    const std::string& id = instances->elements[i].text;
    if (id == me) continue;
    auto beat = parseInt(instances->elements[i + 1].text);
    if (!beat) {
      garbage(InstancesKey(), "heartbeat of " + id + " is not a number");
      continue;
    }
    (now - *beat > deadAfterMs ? dead : live).push_back(id);
  }

  Ids pending;
  {
    std::lock_guard lock(state->mutex);
    pending.assign(state->pendingOffline.begin(), state->pendingOffline.end());
  }
  if (!mayJudge) dead.clear();
  if (pending.empty() && dead.empty()) co_return counts;

  // What the other instances hold: the live ones', and for the retried offline updates the
  // dead ones' too (their takeover decides for those clients). A record that cannot be read
  // could hold anything: no 0 is written this period.
  Ids heldElsewhere, heldByDead;
  for (const auto* group : {&live, &dead}) {
    for (const auto& id : *group) {
      const std::string key = HeldKey(id);
      auto reply = co_await client->Command("SMEMBERS", key);
      if (!reply) {
        if (!reply.error().Text().starts_with("WRONGTYPE") || group == &live) {
          if (reply.error().Text().starts_with("WRONGTYPE")) garbage(key, reply.error().Text());
          co_return std::unexpected(reply.error());
        }
        garbage(key, reply.error().Text());
        continue;
      }
      auto ids = members(*reply, key);
      auto& into = group == &live ? heldElsewhere : heldByDead;
      into.insert(into.end(), ids.begin(), ids.end());
    }
  }
  // Read again now: a session that started since the record above was made counts too.
  Ids heldNow = sortedUnique(options_.heldClients ? options_.heldClients() : Ids{});
  heldElsewhere.insert(heldElsewhere.end(), heldNow.begin(), heldNow.end());
  heldElsewhere = sortedUnique(std::move(heldElsewhere));
  heldByDead.insert(heldByDead.end(), heldElsewhere.begin(), heldElsewhere.end());
  const Ids heldByAny = sortedUnique(std::move(heldByDead));

  // Marks these offline where they read otherwise; returns how many changed and which were
  // passed over for a session that started here meanwhile.
  struct Marked {
    std::int64_t changed = 0;
    Ids deferred;
  };
  auto markOffline = [&](const Ids& candidates) -> asio::awaitable<platform::Result<Marked>> {
    Marked marked;
    auto differing = co_await database::ClientsNotInState(candidates, false);
    if (!differing) co_return std::unexpected(differing.error());
    Ids writing;
    {
      // A session that started since the records were read is not written 0 under.
      std::lock_guard lock(state->mutex);
      writing = state->notStartedLately(*differing);
    }
    marked.deferred = without(*differing, writing);
    if (writing.empty()) co_return marked;
    auto set = co_await database::SetClientsState(writing, false);
    if (!set) co_return std::unexpected(set.error());
    Ids startedMeanwhile;
    {
      std::lock_guard lock(state->mutex);
      startedMeanwhile = without(writing, state->notStartedLately(writing));
    }
    if (!startedMeanwhile.empty()) {
      // Its own online update may have landed before this statement: one still held reads 1
      // again now, not a period later. Whatever races with this, the next period settles.
      const Ids running = sortedUnique(options_.heldClients ? options_.heldClients() : Ids{});
      const Ids restore = within(startedMeanwhile, running);
      if (!restore.empty()) {
        auto restored = co_await database::SetClientsState(restore, true);
        if (!restored) co_return std::unexpected(restored.error());
      }
      writing = without(writing, startedMeanwhile);
      marked.deferred.insert(marked.deferred.end(), startedMeanwhile.begin(),
                             startedMeanwhile.end());
    }
    co_await announce(writing, redis::SLIDESHOW_CLIENT_STATUS_DISCONNECTED);
    marked.changed = static_cast<std::int64_t>(writing.size());
    co_return marked;
  };

  // 3. This instance's failed offline updates, unless a newer session holds the client. One
  //    passed over for a session that has just started is looked at again next period.
  if (!pending.empty()) {
    auto marked = co_await markOffline(without(pending, heldByAny));
    if (!marked) co_return std::unexpected(marked.error());
    counts.markedOffline += marked->changed;
    const Ids done = without(pending, sortedUnique(marked->deferred));
    std::lock_guard lock(state->mutex);
    for (std::int64_t id : done) state->pendingOffline.erase(id);
  }

  // 4. Instances that stopped beating: one live instance takes each over.
  const auto claimMs = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.period).count());
  for (const auto& id : dead) {
    const std::string key = HeldKey(id);
    const std::string claimKey = keyPrefix() + "takeover:" + id;
    auto claimed = co_await client->Command("SET", claimKey, me, "NX", "PX", claimMs);
    if (!claimed) co_return std::unexpected(claimed.error());
    if (claimed->IsNil()) continue;  // another instance has it
    auto reply = co_await client->Command("SMEMBERS", key);
    Ids theirs;
    if (!reply) {
      if (!reply.error().Text().starts_with("WRONGTYPE")) co_return std::unexpected(reply.error());
      garbage(key, reply.error().Text());
    } else {
      theirs = members(*reply, key);
    }
    auto marked = co_await markOffline(without(theirs, heldElsewhere));
    if (!marked) co_return std::unexpected(marked.error());
    counts.markedOffline += marked->changed;
    {
      // Passed over for a session that has just started here: looked at again next period.
      std::lock_guard lock(state->mutex);
      state->pendingOffline.insert(marked->deferred.begin(), marked->deferred.end());
    }
    auto removed = co_await client->Command("DEL", key);
    if (!removed) co_return std::unexpected(removed.error());
    auto forgotten = co_await client->Command("HDEL", InstancesKey(), id);
    if (!forgotten) co_return std::unexpected(forgotten.error());
    ++counts.instancesTakenOver;
  }
  co_return counts;
}

}  // namespace slideshow
