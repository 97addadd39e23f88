// The relay envelope as it arrives on the Redis channel, from anyone who can publish there.
//
// Properties: a decoded envelope encodes to strict JSON (valid UTF-8), which decodes to the
// same envelope, bytes that are not UTF-8 in the event text replaced by U+FFFD; that one goes
// round again unchanged.
#include <boost/json/parse.hpp>

#include "fuzz_support.h"
#include "redis/redis_message_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto decoded = slideshow::redis::DecodeRedisSlideshowWrapper(payload);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().Text().empty());
    return 0;
  }
  const std::string encoded = slideshow::redis::EncodeRedisSlideshowWrapper(*decoded);
  FUZZ_CHECK(fuzz::IsWellFormedUtf8(encoded));
  boost::system::error_code ec;
  boost::json::parse(encoded, ec);  // strict: invalid UTF-8 is an error here
  FUZZ_CHECK(!ec);

  auto again = slideshow::redis::DecodeRedisSlideshowWrapper(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->ClientID == decoded->ClientID);
  FUZZ_CHECK(again->FBID == decoded->FBID);
  FUZZ_CHECK(again->Message.has_value() == decoded->Message.has_value());
  if (decoded->Message) {
    FUZZ_CHECK(again->Message->EventType == decoded->Message->EventType);
    FUZZ_CHECK(again->Message->Message == fuzz::ReplaceInvalidUtf8(decoded->Message->Message));
  }
  // Now valid UTF-8 throughout, it goes round unchanged.
  auto third = slideshow::redis::DecodeRedisSlideshowWrapper(
      slideshow::redis::EncodeRedisSlideshowWrapper(*again));
  FUZZ_CHECK(third && third->ClientID == again->ClientID && third->FBID == again->FBID);
  FUZZ_CHECK(third->Message.has_value() == again->Message.has_value());
  if (again->Message) {
    FUZZ_CHECK(third->Message->EventType == again->Message->EventType);
    FUZZ_CHECK(third->Message->Message == again->Message->Message);
  }
  return 0;
}
