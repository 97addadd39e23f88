// The service's Redis connection and the operations on the relay channel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/error.h"
#include "platform/redis/client.h"
#include "redis/redis_const.h"
#include "redis/redis_message_types.h"

namespace slideshow::redis {

// Capacity of the relay subscription's delivery queue.
inline constexpr std::size_t RelayQueueCapacity = 200;

// The settings from the environment, with the info-log banners; none when no address is set.
std::optional<platform::redis::Options> generateRedisOptions();

// Whether generateRedisOptions writes its banners and the note on an unset redisDB (on by
// default: they are the service's start-up log). The operator tools turn them off, since their
// users need none of it; a redisDB that is set but unreadable is reported either way.
void SetStartupLog(bool on);

// The one shared client, created on first use; none while no address is configured.
std::shared_ptr<platform::redis::Client> GetRedis();

// The relay subscription (delivery queue of RelayQueueCapacity); fails only when there is no
// client ("failed to get redis client").
platform::Result<std::shared_ptr<platform::redis::Subscription>> ConnectToRedisSlideshowRelay();

// Looks the client's food bank up in the directory, then publishes its status event.
boost::asio::awaitable<platform::Result<>> SendSlideshowClientStatusUpdate(
    SLIDESHOW_CLIENT_STATUS_TYPE clientStatus, std::int64_t cid);

boost::asio::awaitable<platform::Result<>> SendSlideshowClientDownloadProgress(
    std::int64_t cid, std::int64_t foodbankID, double progress, std::int64_t timeMillis);

boost::asio::awaitable<platform::Result<>> broadcastNotificationViaRedis(FBNotification msg,
                                                                         std::int64_t foodbankID,
                                                                         std::int64_t clientID);

// Pings the server.
boost::asio::awaitable<platform::Result<>> CheckRedisConnection();

// How long the relay subscription may go unconfirmed before the instance reports itself
// unable to deliver.
inline constexpr std::chrono::seconds RelayUnheldLimit{5};

// Fails while the relay subscription made by ConnectToRedisSlideshowRelay has held no
// server's confirmation for more than RelayUnheldLimit (since its start, or since it was
// lost); succeeds when none was made.
platform::Result<> CheckRelaySubscription();

// Whether the relay subscription is confirmed now: 1 or 0.
std::int64_t RelaySubscribed();

// The executor the shared client runs on; set once at start, before the first GetRedis.
void SetExecutor(boost::asio::any_io_executor executor);

// Tests only: forgets the shared client so the next use reads the environment again.
void ResetForTesting();

}  // namespace slideshow::redis
