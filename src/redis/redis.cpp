/*
 * Builds the process's shared Redis client from environment settings and uses it to publish
 * slideshow events on the relay channel, subscribe to that channel and report on the connection's
 * health. GetRedis creates the client on first use, and publishing, pinging and subscribing all
 * start there, so an unset address reaches callers as one common error. The client, its executor
 * and a weak reference to the relay subscription share one mutex, which is released before a
 * coroutine suspends. The executor is read only while the client is being built, so it must be set
 * before that.
 */
#include "redis/redis.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <charconv>
#include <mutex>
#include <thread>

#include "database/database.h"
#include "observability/logging/logger.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/text.h"

namespace slideshow::redis {
namespace {

namespace asio = boost::asio;

// Not recursive: code that holds it must not call GetRedis or currentRelaySubscription, which lock
// it themselves.
std::mutex clientMutex;
std::shared_ptr<platform::redis::Client> redisClient;
std::optional<asio::any_io_executor> clientExecutor;
// Weak, so the caller of ConnectToRedisSlideshowRelay decides how long the subscription lives.
// Once its owners drop it, the health check behaves as if none had been made.
std::weak_ptr<platform::redis::Subscription> relaySubscription;
std::atomic<bool> startupLog{true};

// The returned pointer owns a share, so the subscription cannot be destroyed while the caller
// queries it after the mutex is released.
std::shared_ptr<platform::redis::Subscription> currentRelaySubscription() {
  std::lock_guard lock(clientMutex);
  return relaySubscription.lock();
}

// One record per change of state, so an outage does not flood the log.
void logSubscriptionEvent(const platform::redis::SubscriptionEvent& event) {
  using Kind = platform::redis::SubscriptionEvent::Kind;
  if (event.kind == Kind::Confirmed) {
    platform::log::Info("Relay subscription confirmed",
                        {{"channel", event.channel}, {"node", event.address}});
  } else {
    platform::log::Error("Relay subscription lost",
                         {{"channel", event.channel}, {"node", event.address}, {"error", event.error}});
  }
}

// What the client would otherwise print on standard error.
void logRedisDiagnostic(std::string_view line) {
  platform::log::Error("Redis client failure", {{"error", line}});
}

// A decimal integer with an optional sign, nothing else around it.
platform::Result<std::int64_t> parseDB(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // The emptiness test is needed because all_of is true for an empty range: "" and a lone "-"
  // would otherwise pass as numbers.
  const bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!allDigits) return platform::Fail("parsing \"" + text + "\": invalid syntax");
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative range reaches one further: "-9223372036854775808" is accepted, while the same
  // digits without the sign are out of range. Digits too large even for the unsigned type are
  // caught through ec.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec != std::errc() || magnitude > limit) {
    return platform::Fail("parsing \"" + text + "\": value out of range");
  }
  // Subtracting in unsigned arithmetic avoids signed overflow: for "-5", 0 - 5 wraps to 2^64 - 5,
  // which converts to -5. The same holds for a magnitude of 2^63, which has no positive signed
  // counterpart.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// Keeps empty pieces, so the result has at least one element: "a;;b" gives "a", "" and "b".
std::vector<std::string> splitAll(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Without an executor from main (tools, tests), the client runs on a thread of its own.
asio::any_io_executor executor() {
  // Read without locking because GetRedis, which calls this, already holds clientMutex.
  if (clientExecutor) return *clientExecutor;
  // The context is never freed, since the detached thread may still be running it when the process
  // exits. The work guard keeps run() from returning while there is nothing to do, and the static
  // initializer starts the thread once.
  static asio::io_context* ownContext = [] {
    auto* ctx = new asio::io_context;
    static auto guard = asio::make_work_guard(*ctx);
    std::thread([ctx] { ctx->run(); }).detach();
    return ctx;
  }();
  return ownContext->get_executor();
}

platform::Error noClient() {
  return platform::Error("failed to get redis client");
}

}  // namespace

std::optional<platform::redis::Options> generateRedisOptions() {
  const std::string addr =
      std::string(platform::text::TrimSpace(platform::env::GetOr("redisAddr", "")));
  const std::string clusterAddrs =
      std::string(platform::text::TrimSpace(platform::env::GetOr("redisClusterAddrs", "")));
  const std::string pass = platform::env::GetOr("redisPass", "");
  const std::string dbText = platform::env::GetOr("redisDB", "");
  const std::string user = platform::env::GetOr("redisUser", "");
  const std::string skipTLS =
      platform::text::AsciiLower(platform::text::TrimSpace(platform::env::GetOr("skipTLS", "")));

  // Read once, so a concurrent SetStartupLog cannot leave one call with half its banners.
  const bool banners = startupLog.load(std::memory_order_relaxed);

  std::int64_t db = 0;
  // An unset redisDB arrives as "", which parseDB rejects, so the default of 0 is reached through
  // the error branch.
  if (auto parsed = parseDB(dbText)) {
    db = *parsed;
  } else if (banners || !dbText.empty()) {
    logging::InfoLog("Error parsing redis db. defaulting to 0. Error {}\n", parsed.error().message);
  }

  platform::redis::Options options;
  options.maxMessageBytes = MaxRelayMessageBytes;
  options.user = user;
  options.password = pass;

  // TLS is on unless skipTLS is "1" or "true" in any letter case; a value such as "yes" leaves it
  // on.
  if (skipTLS != "true" && skipTLS != "1") {
    if (banners) logging::InfoLog("\n-----REDIS-INIT: Using SSL\n\n");
    options.tls = true;
  }

  // Tested first, so cluster addresses win when redisAddr is set too. The parsed database number
  // is applied only to a standalone client.
  if (!clusterAddrs.empty()) {
    options.routeRandomly = true;
    options.addresses = splitAll(clusterAddrs, ';');
    if (banners) {
      logging::InfoLog("\n-----REDIS-INIT: Creating clustered instance\n");
      std::string list;
      for (const auto& a : options.addresses) {
        if (!list.empty()) list += ' ';
        list += a;
      }
      logging::InfoLog("Cluster Addrs: [{}]\n\n", list);
    }
    return options;
  }
  if (!addr.empty()) {
    if (banners) {
      logging::InfoLog("\n-----REDIS-INIT: Creating standalone instance\n");
      logging::InfoLog("Standalone Addr: {}\n\n", addr);
    }
    options.addresses = {addr};
    options.db = db;
    return options;
  }
  if (banners) {
    logging::InfoLog(
        "\n-----REDIS-INIT: Redis Address not set. No instance will be created - WARNING\n\n\n\n");
  }
  return std::nullopt;
}

// The lock covers both the lookup and the creation, so two first callers cannot build two clients.
// A failure is not remembered: the next call reads the environment and tries again.
std::shared_ptr<platform::redis::Client> GetRedis() {
  std::lock_guard lock(clientMutex);
  if (redisClient) return redisClient;
  auto options = generateRedisOptions();
  if (!options) return nullptr;
  options->onSubscription = logSubscriptionEvent;
  options->onDiagnostic = logRedisDiagnostic;
  auto client = platform::redis::NewClient(executor(), std::move(*options));
  if (!client) {
    logging::ErrorLog("Error creating redis client. Error {}\n", client.error().message);
    return nullptr;
  }
  redisClient = std::move(*client);
  return redisClient;
}

// The client is fetched before the lock is taken, because GetRedis locks the same mutex. A second
// call replaces the subscription that the health check watches.
platform::Result<std::shared_ptr<platform::redis::Subscription>> ConnectToRedisSlideshowRelay() {
  auto client = GetRedis();
  if (!client) return std::unexpected(noClient());
  auto subscription = client->Subscribe(RelayChannel, RelayQueueCapacity);
  std::lock_guard lock(clientMutex);
  relaySubscription = subscription;
  return subscription;
}

platform::Result<> CheckRelaySubscription() {
  auto subscription = currentRelaySubscription();
  if (!subscription) return {};
  const auto status = subscription->State();
  if (status.subscribed) return {};
  const auto unheld = std::chrono::steady_clock::now() - status.since;
  // Exactly 5 s still passes; only a longer gap fails.
  if (unheld <= RelayUnheldLimit) return {};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(unheld).count();
  // The padding keeps the fraction right: 7042 ms prints as 7.042 s, not 7.42 s.
  return platform::Fail(fmt::format("no confirmed subscription to {} for {}.{:03} s", RelayChannel,
                                    ms / 1000, ms % 1000));
}

std::int64_t RelaySubscribed() {
  auto subscription = currentRelaySubscription();
  return subscription && subscription->State().subscribed ? 1 : 0;
}

// Takes the message by value, so the coroutine owns it whatever the caller does next. Callers
// learn only whether publishing failed; the value Publish yields is dropped.
boost::asio::awaitable<platform::Result<>> broadcastNotificationViaRedis(FBNotification msg,
                                                                         std::int64_t foodbankID,
                                                                         std::int64_t clientID) {
  auto client = GetRedis();
  if (!client) co_return std::unexpected(noClient());
  // Named locals: g++ 12 mishandles temporaries that live across a co_await.
  const std::string payload = EncodeRedisSlideshowWrapper({clientID, foodbankID, std::move(msg)});
  auto published = co_await client->Publish(RelayChannel, payload);
  if (!published) co_return std::unexpected(published.error());
  co_return platform::Result<>{};
}

boost::asio::awaitable<platform::Result<>> SendSlideshowClientStatusUpdate(
    SLIDESHOW_CLIENT_STATUS_TYPE clientStatus, std::int64_t cid) {
  FBNotification event{REDIS_SOCKET_MESSAGE_CLIENT_STATUS_UPDATE,
                       EncodeClientStatusUpdate({cid, clientStatus})};
  auto client = co_await database::GetSlideshowClientViaID(cid);
  // Without the directory record there is no food bank id for the envelope, so a failed lookup
  // ends here and nothing is published.
  if (!client) co_return std::unexpected(client.error());
  co_return co_await broadcastNotificationViaRedis(std::move(event), client->FoodbankID, cid);
}

// The caller supplies the food bank id, which spares a directory lookup for each progress report.
// A progress value that cannot be encoded returns its error before anything is published.
boost::asio::awaitable<platform::Result<>> SendSlideshowClientDownloadProgress(
    std::int64_t cid, std::int64_t foodbankID, double progress, std::int64_t timeMillis) {
  auto payload = EncodeClientDownloadProgress({cid, timeMillis, progress});
  if (!payload) co_return std::unexpected(payload.error());
  FBNotification event{REDIS_SOCKET_MESSAGE_CLIENT_DOWNLOAD_PROGRESS, std::move(*payload)};
  co_return co_await broadcastNotificationViaRedis(std::move(event), foodbankID, cid);
}

boost::asio::awaitable<platform::Result<>> CheckRedisConnection() {
  auto client = GetRedis();
  if (!client) co_return std::unexpected(noClient());
  co_return co_await client->Ping();
}

void SetStartupLog(bool on) {
  // Relaxed ordering is enough because the flag guards no other data.
  startupLog.store(on, std::memory_order_relaxed);
}

void SetExecutor(boost::asio::any_io_executor exec) {
  std::lock_guard lock(clientMutex);
  clientExecutor = std::move(exec);
}

void ResetForTesting() {
  std::lock_guard lock(clientMutex);
  // Closed explicitly because other holders may still share the client, and dropping this
  // reference alone would not end it. The executor and the start-up log setting are kept.
  if (redisClient) redisClient->Close();
  redisClient.reset();
  relaySubscription.reset();
}

}  // namespace slideshow::redis
