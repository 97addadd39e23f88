#include "platform/redis/client.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <mutex>
#include <random>
#include <unordered_map>

#include "connection.h"
#include "platform/text.h"
#include "node_choice.h"
#include "slots.h"
#include "subscription.h"

namespace platform::redis {

namespace {

using detail::Connection;
using detail::Node;
using detail::Settings;
using detail::SlotMap;

constexpr int MaxRedirects = 5;
constexpr auto MapMaxAge = std::chrono::seconds(10);
// How often the slot map is read while a node that failed is still in it.
constexpr auto WatchInterval = std::chrono::milliseconds(250);
// How long after a node failed random choices pass it over and the map is watched for its
// replacement; longer than a cluster takes to promote a replica.
constexpr auto SuspectFor = std::chrono::seconds(30);

bool inList(std::string_view name, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Commands that take no key, so the argument after the name is no routing hint.
bool isKeyless(std::string_view name) {
  return inList(name,
                {"PING",     "ECHO",     "INFO",    "CLUSTER",  "CONFIG", "CLIENT",    "COMMAND",
                 "DBSIZE",   "FLUSHALL", "FLUSHDB", "TIME",     "ROLE",   "ACL",       "SCRIPT",
                 "FUNCTION", "MEMORY",   "LATENCY", "SLOWLOG",  "WAIT",   "RANDOMKEY", "SCAN",
                 "KEYS",     "PUBSUB",   "DEBUG",   "LASTSAVE", "SAVE",   "BGSAVE",    "LOLWUT"});
}

// Commands that only read, which may be served by replicas.
bool isReadOnly(std::string_view name) {
  return inList(name, {"GET",    "MGET",   "EXISTS", "STRLEN",  "GETRANGE", "TTL",       "PTTL",
                       "TYPE",   "HGET",   "HMGET",  "HGETALL", "HEXISTS",  "HLEN",      "HKEYS",
                       "HVALS",  "LRANGE", "LLEN",   "LINDEX",  "SMEMBERS", "SISMEMBER", "SCARD",
                       "ZRANGE", "ZSCORE", "ZCARD",  "ZRANK",   "ZCOUNT"});
}

// Commands that change the state of the connection they run on, which every caller shares.
bool isConnectionState(std::string_view name) {
  return inList(name, {"SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "UNSUBSCRIBE", "PUNSUBSCRIBE",
                       "SUNSUBSCRIBE", "MONITOR", "MULTI", "EXEC", "DISCARD", "WATCH", "UNWATCH",
                       "SELECT", "AUTH", "HELLO", "RESET", "QUIT", "READONLY", "READWRITE"});
}

Result<Client::Request> makeRequest(std::span<const std::string_view> args) {
  if (args.empty()) return Fail("redis: empty command", ErrorKind::Config);
  Client::Request r;
  r.name = text::AsciiUpper(args[0]);
  // CLIENT REPLY would leave replies unmatched to their commands.
  if (isConnectionState(r.name) ||
      (r.name == "CLIENT" && args.size() >= 2 && text::EqualsIgnoreCase(args[1], "REPLY")))
    return Fail("redis: " + r.name + " cannot run on a shared connection", ErrorKind::Config);
  if (args.size() >= 2 && !isKeyless(r.name)) r.key.emplace(args[1]);
  r.readOnly = isReadOnly(r.name);
  r.repeatable = r.readOnly || r.name == "PING" || r.name == "ECHO";
  r.encoded = EncodeCommand(args);
  return r;
}

std::mt19937& rng() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return gen;
}

std::unexpected<Error> closedError() {
  return Fail("redis: client closed", ErrorKind::Closed);
}

class SingleClient final : public Client {
 public:
  SingleClient(asio::any_io_executor ex, std::shared_ptr<const Settings> settings)
      : executor_(ex),
        settings_(settings),
        node_(ex, settings->options.addresses.front(), settings) {}

  std::shared_ptr<Subscription> Subscribe(std::string channel, std::size_t capacity) override {
    std::string address = node_.Address();
    return detail::StartSubscription(
        executor_, settings_, std::move(channel), capacity,
        [address](bool) -> asio::awaitable<Result<std::string>> { co_return address; });
  }

  void Close() override { node_.Close(); }

 protected:
  asio::awaitable<Result<Reply>> Execute(Request request) override {
    co_return co_await node_.Execute(std::move(request.encoded));
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<const Settings> settings_;
  Node node_;
};

class ClusterClient final : public Client, public std::enable_shared_from_this<ClusterClient> {
 public:
  ClusterClient(asio::any_io_executor ex, std::shared_ptr<const Settings> settings)
      : executor_(std::move(ex)), settings_(std::move(settings)) {}

  std::shared_ptr<Subscription> Subscribe(std::string channel, std::size_t capacity) override {
    // Any node will do; see NodeRotation. The subscription keeps the client for its slot map.
    auto rotation = std::make_shared<detail::NodeRotation>();
    auto picker = [self = shared_from_this(),
                   rotation](bool failed) -> asio::awaitable<Result<std::string>> {
      // The suspicion starts a watch that reads the map again. The map as known serves
      // meanwhile: waiting here for a fresh one could cost a connect timeout per unreachable
      // node, while the other nodes of the map are there to be tried at once.
      if (failed && !rotation->Last().empty()) self->suspect(rotation->Last());
      auto loaded = co_await self->slots();
      const SlotMap* map = loaded ? loaded->get() : nullptr;
      const auto candidates =
          detail::SubscriptionCandidates(map, self->settings_->options.addresses);
      const auto spread = map ? detail::SubscriptionCandidates(map, {}).size() : candidates.size();
      auto address = rotation->Next(
          candidates, spread, failed,
          [&self](const std::string& a) {
            std::lock_guard lock(self->mutex_);
            return self->suspectedLocked(a);
          },
          rng());
      if (address.empty()) co_return Fail("redis: no cluster node to subscribe on", ErrorKind::Config);
      co_return address;
    };
    return detail::StartSubscription(executor_, settings_, std::move(channel), capacity,
                                     std::move(picker));
  }

  void Close() override {
    std::vector<Node*> nodes;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (auto& [address, node] : nodes_) nodes.push_back(node.get());
    }
    for (auto* n : nodes) n->Close();
  }

 protected:
  asio::awaitable<Result<Reply>> Execute(Request request) override {
    auto map = co_await slots();
    if (!map) co_return std::unexpected(map.error());
    std::string target = route(**map, request, {});
    std::vector<std::string> unreachable;  // nodes this command never reached
    bool asking = false;
    for (int redirects = 0;; ++redirects) {
      auto* node = nodeFor(target);
      if (!node) co_return closedError();
      std::string encoded = asking ? asking_ + request.encoded : request.encoded;
      const auto sentAt = Clock::now();
      bool written = false;
      auto reply = co_await node->Execute(std::move(encoded), asking ? 2 : 1, &written);
      if (!reply) {
        const auto& e = reply.error();
        if (!e.Is(ErrorKind::Io) && !e.Is(ErrorKind::Timeout)) co_return reply;
        // The node may be down or failing over: the map is watched until it changes.
        suspect(target);
        // A command no server can have run, or one that may run twice, goes to another
        // node: a node killed under a written PING must not fail the health check. One that
        // timed out has used up its time.
        if ((written && !request.repeatable) || !e.Is(ErrorKind::Io) || redirects >= MaxRedirects)
          co_return reply;
        unreachable.push_back(target);
        auto next = co_await retarget(request, unreachable, sentAt);
        if (next.empty()) co_return reply;
        target = std::move(next);
        asking = false;
        continue;
      }
      cleared(target);
      if (!reply->IsError() || redirects >= MaxRedirects) co_return reply;
      auto redirect = detail::ParseRedirect(reply->text, target);
      if (!redirect) co_return reply;
      target = redirect->address;
      asking = redirect->ask;
      if (!redirect->ask) {
        moveSlot(redirect->slot, target);
        refreshSoon();
      }
    }
  }

 private:
  using MapPtr = std::shared_ptr<const SlotMap>;
  using Clock = std::chrono::steady_clock;

  static std::vector<std::string> primaries(const SlotMap& map) {
    std::vector<std::string> out;
    for (const auto& s : map.shards) out.push_back(s.primary);
    return out;
  }

  static std::vector<std::string> nodesOf(const detail::Shard& shard) {
    std::vector<std::string> out{shard.primary};
    out.insert(out.end(), shard.replicas.begin(), shard.replicas.end());
    return out;
  }

  // Where a command goes; empty when every candidate is excluded. A PUBLISH on any node
  // reaches every subscriber of the cluster: it goes to the channel's primary, or while that
  // one fails to the next primary in the map's order, so that one publisher's messages keep
  // their order.
  std::string route(const SlotMap& map, const Request& request,
                    const std::vector<std::string>& exclude) {
    const auto* shard = request.key ? map.ForSlot(KeySlot(*request.key)) : nullptr;
    if (!shard) return pick(primaries(map), exclude, false);
    if (request.name == "PUBLISH") {
      auto order = primaries(map);
      std::stable_partition(order.begin(), order.end(),
                            [&](const std::string& p) { return p == shard->primary; });
      return pick(order, exclude, true);
    }
    if (request.readOnly && settings_->options.routeRandomly)
      return pick(nodesOf(*shard), exclude, false);
    return pick({shard->primary}, exclude, true);
  }

  // A candidate that is not excluded, one not under suspicion if there is any: the first, or
  // one at random.
  std::string pick(const std::vector<std::string>& candidates,
                   const std::vector<std::string>& exclude, bool first) {
    std::vector<const std::string*> usable, trusted;
    {
      std::lock_guard lock(mutex_);
      for (const auto& c : candidates) {
        if (std::find(exclude.begin(), exclude.end(), c) != exclude.end()) continue;
        usable.push_back(&c);
        if (!suspectedLocked(c)) trusted.push_back(&c);
      }
    }
    const auto& from = trusted.empty() ? usable : trusted;
    if (from.empty()) return {};
    if (first) return *from.front();
    return *from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng())];
  }

  // The next node for a command that could not be written to any of `unreachable`: for a
  // keyed command its slot's node in a map read after the failure, so that a promoted
  // replica is found at once. Empty when there is none left to try.
  asio::awaitable<std::string> retarget(const Request& request,
                                        const std::vector<std::string>& unreachable,
                                        Clock::time_point failedAt) {
    MapPtr map;
    if (!request.key || request.name == "PUBLISH") {
      std::lock_guard lock(mutex_);
      map = map_;
    } else {
      auto fresh = co_await slotsSince(failedAt);
      if (fresh) map = *fresh;
    }
    if (!map) co_return std::string();
    co_return route(*map, request, unreachable);
  }

  Node* nodeFor(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    auto& node = nodes_[address];
    if (!node) node = std::make_unique<Node>(executor_, address, settings_);
    return node.get();
  }

  // The map as known; one older than MapMaxAge is looked up again in the background, so
  // changes that cause no redirect (a replica added) are seen too.
  asio::awaitable<Result<MapPtr>> slots() {
    MapPtr map;
    bool stale = false;
    {
      std::lock_guard lock(mutex_);
      map = map_;
      stale = Clock::now() - mapLoaded_ > MapMaxAge;
    }
    if (!map) co_return co_await loadSlots();
    if (stale) refreshSoon();
    co_return map;
  }

  // The map read at `since` or later; read now if it is older.
  asio::awaitable<Result<MapPtr>> slotsSince(Clock::time_point since) {
    {
      std::lock_guard lock(mutex_);
      if (map_ && mapLoaded_ >= since) co_return map_;
    }
    co_return co_await loadSlots();
  }

  // Asks the known nodes, then the seeds, until one answers CLUSTER SLOTS; nodes under
  // suspicion last.
  asio::awaitable<Result<MapPtr>> loadSlots() {
    std::vector<std::string> candidates;
    {
      std::lock_guard lock(mutex_);
      if (map_)
        for (const auto& s : map_->shards) candidates.push_back(s.primary);
    }
    std::shuffle(candidates.begin(), candidates.end(), rng());
    for (const auto& seed : settings_->options.addresses) candidates.push_back(seed);
    {
      std::lock_guard lock(mutex_);
      std::stable_partition(candidates.begin(), candidates.end(),
                            [&](const std::string& c) { return !suspectedLocked(c); });
    }

    Error last("redis: no cluster node answered", ErrorKind::Io);
    for (const auto& address : candidates) {
      auto* node = nodeFor(address);
      if (!node) co_return closedError();
      auto reply = co_await node->Execute(clusterSlots_);
      if (!reply) {
        last = reply.error();
        continue;
      }
      if (reply->IsError()) {
        last = detail::ServerError(*reply);
        continue;
      }
      auto parsed = detail::ParseClusterSlots(*reply, detail::HostOf(address));
      if (!parsed) {
        last = parsed.error();
        continue;
      }
      auto map = std::make_shared<const SlotMap>(std::move(*parsed));
      std::lock_guard lock(mutex_);
      map_ = map;
      mapLoaded_ = Clock::now();
      co_return map;
    }
    co_return std::unexpected(
        Error("redis: cannot load the cluster slot map: " + last.Text(), last.kind));
  }

  void moveSlot(std::uint16_t slot, const std::string& address) {
    std::lock_guard lock(mutex_);
    if (!map_) return;
    auto copy = std::make_shared<SlotMap>(*map_);
    copy->Move(slot, address);
    map_ = std::move(copy);
  }

  void refreshSoon() {
    if (refreshing_.exchange(true)) return;
    detail::Spawn(
        executor_,
        [](std::shared_ptr<ClusterClient> self) -> asio::awaitable<void> {
          co_await self->loadSlots();
          self->refreshing_.store(false);
        }(shared_from_this()),
        settings_);
  }

  bool suspectedLocked(const std::string& address) const {
    auto it = suspects_.find(address);
    return it != suspects_.end() && Clock::now() - it->second < SuspectFor;
  }

  // A node that failed a command or a connection. Random choices pass it over for a while,
  // and the map is read again and again until it no longer names the node: a replica
  // promoted in its place is then followed within WatchInterval, not at the next failure.
  void suspect(const std::string& address) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      suspects_[address] = Clock::now();
    }
    if (watching_.exchange(true)) return;
    detail::Spawn(executor_, watch(shared_from_this()), settings_);
  }

  void cleared(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (!suspects_.empty()) suspects_.erase(address);
  }

  static asio::awaitable<void> watch(std::shared_ptr<ClusterClient> self) {
    asio::steady_timer timer(self->executor_);
    for (;;) {
      timer.expires_after(WatchInterval);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto map = co_await self->loadSlots();
      std::lock_guard lock(self->mutex_);
      const auto now = Clock::now();
      std::erase_if(self->suspects_, [&](const auto& entry) {
        if (self->closed_ || now - entry.second >= SuspectFor) return true;
        if (!map) return false;
        for (const auto& shard : (*map)->shards) {
          const auto nodes = nodesOf(shard);
          if (std::ranges::find(nodes, entry.first) != nodes.end()) return false;
        }
        return true;  // failed over and left out of the map
      });
      if (self->suspects_.empty()) {
        self->watching_.store(false);
        co_return;
      }
    }
  }

  const std::string asking_ = EncodeCommand({"ASKING"});
  const std::string clusterSlots_ = EncodeCommand({"CLUSTER", "SLOTS"});
  asio::any_io_executor executor_;
  std::shared_ptr<const Settings> settings_;
  std::atomic<bool> refreshing_{false};
  std::atomic<bool> watching_{false};
  std::mutex mutex_;
  MapPtr map_;
  Clock::time_point mapLoaded_;
  std::unordered_map<std::string, std::unique_ptr<Node>> nodes_;
  // Address: when it last failed.
  std::unordered_map<std::string, Clock::time_point> suspects_;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<Result<Reply>> Client::Command(std::span<const std::string_view> args) {
  return run(makeRequest(args));
}

asio::awaitable<Result<Reply>> Client::Command(std::span<const std::string> args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  return run(makeRequest(views));
}

// The request is complete before the coroutine starts, so the caller's arguments may go.
asio::awaitable<Result<Reply>> Client::run(Result<Request> request) {
  if (!request) co_return std::unexpected(request.error());
  auto reply = co_await Execute(std::move(*request));
  if (reply && reply->IsError()) co_return std::unexpected(detail::ServerError(*reply));
  co_return reply;
}

asio::awaitable<Result<>> Client::Ping() {
  return [](asio::awaitable<Result<Reply>> pending) -> asio::awaitable<Result<>> {
    auto reply = co_await std::move(pending);
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->type != Reply::Type::Status || reply->text != "PONG")
      co_return Fail("redis: unexpected answer to PING", ErrorKind::Protocol);
    co_return Result<>{};
  }(Command("PING"));
}

asio::awaitable<Result<std::int64_t>> Client::Publish(std::string_view channel,
                                                      std::string_view payload) {
  return [](asio::awaitable<Result<Reply>> pending) -> asio::awaitable<Result<std::int64_t>> {
    auto reply = co_await std::move(pending);
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->type != Reply::Type::Integer)
      co_return Fail("redis: unexpected answer to PUBLISH", ErrorKind::Protocol);
    co_return reply->integer;
  }(Command("PUBLISH", channel, payload));
}

Result<std::shared_ptr<Client>> NewClient(asio::any_io_executor executor, Options options) {
  const bool cluster = options.addresses.size() >= 2;
  auto settings = detail::MakeSettings(std::move(options), cluster);
  if (!settings) return std::unexpected(settings.error());
  if (cluster) return std::make_shared<ClusterClient>(std::move(executor), std::move(*settings));
  return std::make_shared<SingleClient>(std::move(executor), std::move(*settings));
}

}  // namespace platform::redis
