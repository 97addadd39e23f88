/*
 * Converts relay messages between structs and JSON text. An event payload is encoded first and
 * carried as a string in the envelope's event, so it is JSON inside a JSON string and a receiver
 * parses twice. Decoding handles the envelope and leaves that inner text as it is.
 */
#include "redis/redis_message_types.h"

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace slideshow::redis {

namespace json = platform::json;

// This payload spells its key "client_id", whereas the progress payload and the envelope use
// "clientID"; readers depend on the exact spelling.
std::string EncodeClientStatusUpdate(const ClientStatusUpdate& update) {
  std::string out;
  json::Writer(out)
      .BeginObject()
      .Key("client_id")
      .Int(update.ClientID)
      .Key("status")
      .Int(update.Status)
      .EndObject();
  return out;
}

platform::Result<std::string> EncodeClientDownloadProgress(const ClientDownloadProgress& progress) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("clientID").Int(progress.ClientID).Key("time").Int(progress.Time);
  w.Key("progress");
  if (!w.Double(progress.Progress)) {
    // Returning here discards the half-written object, so no partial JSON reaches the caller.
    return platform::Fail("json: unsupported value: " + std::to_string(progress.Progress));
  }
  w.EndObject();
  return out;
}

std::string EncodeRedisSlideshowWrapper(const RedisSlideshowWrapper& wrapper) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("clientID").Int(wrapper.ClientID).Key("fbID").Int(wrapper.FBID);
  w.Key("msg");
  if (wrapper.Message) {
    w.BeginObject()
        .Key("EventType")
        .Int(wrapper.Message->EventType)
        .Key("Message")
        .String(wrapper.Message->Message)
        .EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  return out;
}

platform::Result<RedisSlideshowWrapper> DecodeRedisSlideshowWrapper(std::string_view payload) {
  auto doc = json::Parse(payload);
  if (!doc) return std::unexpected(doc.error());
  RedisSlideshowWrapper wrapper;
  // Points into doc once decoded, so doc must outlive its use; it stays null when the key is
  // absent.
  const boost::json::value* msg = nullptr;
  if (auto r = json::DecodeObject(
          *doc, {json::Field::Int("clientID", wrapper.ClientID),
                 json::Field::Int("fbID", wrapper.FBID), json::Field::Value("msg", msg)});
      !r) {
    return std::unexpected(r.error());
  }
  // An envelope without an event is a success with an empty Message; any other non-object is an
  // error.
  if (msg == nullptr || msg->is_null()) return wrapper;
  if (!msg->is_object()) {
    return platform::Fail("cannot read JSON value as an object for key \"msg\"",
                          platform::ErrorKind::Protocol);
  }
  FBNotification event;
  if (auto r = json::DecodeObject(*msg, {json::Field::Int("EventType", event.EventType),
                                         json::Field::String("Message", event.Message)});
      !r) {
    return std::unexpected(r.error());
  }
  wrapper.Message = std::move(event);
  return wrapper;
}

}  // namespace slideshow::redis
