/*
 * Turns messages into JSON text and back; the body travels as a JSON string, so an object inside
 * it is escaped and takes a second decoding, which parseDownloadProgress does for progress
 * reports.
 */
#include "client_message.h"

#include <algorithm>
#include <optional>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace slideshow {

std::string EncodeWSMessage(std::int64_t messageType, std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 4 + 32);  // room for a few escapes
  platform::json::Writer w(out, platform::json::Escape::Html);
  w.BeginObject().Key("messageType").Int(messageType).Key("body").String(body).EndObject();
  return out;
}

platform::Result<WSMessage> DecodeWSMessage(std::string_view data) {
  using platform::json::Field;
  WSMessage m;
  auto decoded = platform::json::Decode(
      data, {Field::Int("messageType", m.MType), Field::String("body", m.Body)});
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return m;
}

platform::Result<double> parseDownloadProgress(std::string_view body) {
  std::optional<double> progress;
  // The optional lets an absent field pass decoding, so it gets its own error below and is not
  // mistaken for a progress of 0.
  auto decoded =
      platform::json::Decode(body, {platform::json::Field::OptionalDouble("progress", progress)});
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (!progress) return platform::Fail("progress missing", platform::ErrorKind::Protocol);
  return std::min(100.0, std::max(0.0, *progress));
}

}  // namespace slideshow
