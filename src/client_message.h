// The client protocol's one message, {"messageType":N,"body":"..."}, in both directions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace slideshow {

struct WSMessage {
  std::int64_t MType = 0;
  std::string Body;
};

// An encoded outbound message, built once per event and shared by every session that gets it.
using EncodedMessage = std::shared_ptr<const std::string>;

// With the HTML-safe escapes; never fails (bytes that are not valid UTF-8 become U+FFFD).
std::string EncodeWSMessage(std::int64_t messageType, std::string_view body);
inline std::string EncodeWSMessage(const WSMessage& m) {
  return EncodeWSMessage(m.MType, m.Body);
}

// Strict decoding of an inbound text message; the error says why it is unreadable.
platform::Result<WSMessage> DecodeWSMessage(std::string_view data);

// The progress of a download-progress body, clamped to 0..100; "progress missing" when the
// body has none.
platform::Result<double> parseDownloadProgress(std::string_view body);

}  // namespace slideshow
