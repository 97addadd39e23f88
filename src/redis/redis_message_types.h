// The relay's JSON messages: the envelope, the event inside it, and the two payloads this
// service writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace slideshow::redis {

struct FBNotification {
  std::int64_t EventType = 0;
  std::string Message;
};

struct RedisSlideshowWrapper {
  std::int64_t ClientID = 0;
  std::int64_t FBID = 0;
  std::optional<FBNotification> Message;  // none when "msg" is absent or null
};

struct ClientStatusUpdate {
  std::int64_t ClientID = 0;
  std::int64_t Status = 0;
};

struct ClientDownloadProgress {
  std::int64_t ClientID = 0;
  std::int64_t Time = 0;  // Unix milliseconds
  double Progress = 0;
};

std::string EncodeClientStatusUpdate(const ClientStatusUpdate& update);
// Fails for a progress that is NaN or infinite.
platform::Result<std::string> EncodeClientDownloadProgress(const ClientDownloadProgress& progress);
std::string EncodeRedisSlideshowWrapper(const RedisSlideshowWrapper& wrapper);

// Strict decoding of a channel message: the whole message or an error.
platform::Result<RedisSlideshowWrapper> DecodeRedisSlideshowWrapper(std::string_view payload);

}  // namespace slideshow::redis
