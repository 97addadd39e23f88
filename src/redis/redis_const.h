// The relay vocabulary shared with the main application.
#pragma once

#include <cstddef>
#include <cstdint>

namespace slideshow::redis {

inline constexpr const char* RelayChannel = "vantelo-pub:slideshow-relay";
// A longer relay message is dropped unread, with an error line: the relay is shared by every
// publisher, and one oversized message must not cost each instance its size in memory.
inline constexpr std::size_t MaxRelayMessageBytes = 1024 * 1024;

// Event types on the relay, also the client message types.
inline constexpr std::int64_t REDIS_SOCKET_MESSAGE_CLIENT_STATUS_UPDATE = 1;
inline constexpr std::int64_t REDIS_SOCKET_MESSAGE_SET_SLIDESHOW = 2;
inline constexpr std::int64_t REDIS_SOCKET_MESSAGE_CLIENT_DELETE = 3;
inline constexpr std::int64_t REDIS_SOCKET_MESSAGE_LIVE_QUEUE_SNAPSHOT = 4;
inline constexpr std::int64_t REDIS_SOCKET_MESSAGE_CLIENT_DOWNLOAD_PROGRESS = 5;

using SLIDESHOW_CLIENT_STATUS_TYPE = std::int64_t;
inline constexpr SLIDESHOW_CLIENT_STATUS_TYPE SLIDESHOW_CLIENT_STATUS_CONNECTED = 1;
inline constexpr SLIDESHOW_CLIENT_STATUS_TYPE SLIDESHOW_CLIENT_STATUS_DISCONNECTED = -1;

// A client id of 0 addresses every client of the food bank.
inline constexpr std::int64_t REDIS_SLIDESHOW_BROADCAST_CLIENT_ID = 0;

}  // namespace slideshow::redis
