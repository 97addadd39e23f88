/*
 * Fixes the JSON exchanged over the relay, byte for byte when writing and by accepted and refused
 * forms when reading. An event is encoded to JSON first and that text becomes the string member
 * "Message" of an envelope, so its quotes appear escaped in the final output. Decoding undoes the
 * envelope alone and leaves the inner text as a string.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "redis/redis_const.h"
#include "redis/redis_message_types.h"

namespace slideshow::redis {
namespace {

// Encodes twice: the status object becomes a string, and the envelope then escapes it. The client
// id is therefore written in both layers, as "clientID" outside and "client_id" inside.
std::string statusMessage(std::int64_t cid, std::int64_t fb, std::int64_t status) {
  return EncodeRedisSlideshowWrapper({cid, fb,
                                      FBNotification{REDIS_SOCKET_MESSAGE_CLIENT_STATUS_UPDATE,
                                                     EncodeClientStatusUpdate({cid, status})}});
}

// Comparing whole strings fixes member order, spelling and the absence of blanks, which a
// comparison of parsed values would miss.
TEST(RelayMessages, StatusEventsByteForByte) {
  EXPECT_EQ(
      statusMessage(42, 7, SLIDESHOW_CLIENT_STATUS_CONNECTED),
      R"({"clientID":42,"fbID":7,"msg":{"EventType":1,"Message":"{\"client_id\":42,\"status\":1}"}})");
  EXPECT_EQ(
      statusMessage(42, 7, SLIDESHOW_CLIENT_STATUS_DISCONNECTED),
      R"({"clientID":42,"fbID":7,"msg":{"EventType":1,"Message":"{\"client_id\":42,\"status\":-1}"}})");
}

TEST(RelayMessages, ProgressEventsByteForByte) {
  struct Case {
    double progress;
    // Already escaped, as it appears within the envelope's string.
    std::string inner;
  };
  // The numbers show the format: whole values are written without a fraction, 100 and not 100.0,
  // and 100.0 / 3 needs 17 digits to be read back as the same double.
  const Case cases[] = {
      {12.5, R"({\"clientID\":42,\"time\":1765726800000,\"progress\":12.5})"},
      {100, R"({\"clientID\":42,\"time\":1765726800000,\"progress\":100})"},
      {0, R"({\"clientID\":42,\"time\":1765726800000,\"progress\":0})"},
      {100.0 / 3, R"({\"clientID\":42,\"time\":1765726800000,\"progress\":33.333333333333336})"},
  };
  for (const auto& c : cases) {
    auto payload = EncodeClientDownloadProgress({42, 1765726800000, c.progress});
    // The encoder can fail, so the result is checked before it is dereferenced.
    ASSERT_TRUE(payload);
    EXPECT_EQ(EncodeRedisSlideshowWrapper(
                  {42, 7, FBNotification{REDIS_SOCKET_MESSAGE_CLIENT_DOWNLOAD_PROGRESS, *payload}}),
              R"({"clientID":42,"fbID":7,"msg":{"EventType":5,"Message":")" + c.inner + "\"}}");
  }
  // JSON has no form for NaN or infinity, so the encoder must refuse them instead of writing text
  // that no reader accepts.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(EncodeClientDownloadProgress({42, 1, bad}));
  }
}

// The member is kept with the value null, not left out; the decoder takes both forms as "no
// event".
TEST(RelayMessages, EnvelopeWithoutEventWritesNull) {
  EXPECT_EQ(EncodeRedisSlideshowWrapper({1, 2, std::nullopt}),
            R"({"clientID":1,"fbID":2,"msg":null})");
}

TEST(RelayMessages, DecodeAcceptedForms) {
  struct Case {
    std::string payload;
    std::int64_t cid, fb;
    // nullopt means that no event is expected, which differs from an event of type 0: "msg":{}
    // gives the latter, with an empty message.
    std::optional<std::int64_t> type;
    std::string message;
  };
  // Member names match in any case and any order, unknown members are ignored, and missing ids
  // become 0. A bare null decodes to an envelope with nothing set, and the ids cover the full
  // signed 64-bit range.
  const Case cases[] = {
      {R"({"clientID":0,"fbID":7,"msg":{"EventType":2,"Message":"<b>slides</b>"}})", 0, 7, 2,
       "<b>slides</b>"},
      {R"({"msg":{"Message":"x","EventType":4},"fbID":7,"clientID":9,"extra":[1,2]})", 9, 7, 4,
       "x"},
      {R"({"CLIENTID":3,"FBid":8,"MSG":{"eventtype":3,"message":"bye"}})", 3, 8, 3, "bye"},
      {R"({"clientID":5,"fbID":6})", 5, 6, std::nullopt, ""},
      {R"({"clientID":5,"fbID":6,"msg":null})", 5, 6, std::nullopt, ""},
      {"null", 0, 0, std::nullopt, ""},
      {R"({"clientID":-9223372036854775808,"fbID":9223372036854775807,"msg":{}})", INT64_MIN,
       INT64_MAX, 0, ""},
  };
  for (const auto& c : cases) {
    auto w = DecodeRedisSlideshowWrapper(c.payload);
    ASSERT_TRUE(w) << c.payload << ": " << w.error().message;
    EXPECT_EQ(w->ClientID, c.cid) << c.payload;
    EXPECT_EQ(w->FBID, c.fb) << c.payload;
    // Stops here on a mismatch, so the event below is read only when it exists.
    ASSERT_EQ(w->Message.has_value(), c.type.has_value()) << c.payload;
    if (c.type) {
      EXPECT_EQ(w->Message->EventType, *c.type);
      EXPECT_EQ(w->Message->Message, c.message);
    }
  }
}

// One bad member refuses the whole message, with no partial result. Integers must be written
// plainly, so "7", 1.0 and 1e3 all fail, and 18446744073709551616 is 2^64, beyond 64 bits. Text
// after the object, empty input and a top-level array fail too.
TEST(RelayMessages, DecodeRejectsWholeMessage) {
  const char* cases[] = {
      R"({"clientID":1,"fbID":"7","msg":{"EventType":2,"Message":"x"}})",
      R"({"clientID":1.0,"fbID":7})",
      R"({"clientID":1e3,"fbID":7})",
      R"({"clientID":1,"fbID":7,"msg":"text"})",
      R"({"clientID":1,"fbID":7,"msg":[1]})",
      R"({"clientID":1,"fbID":7,"msg":{"EventType":"2"}})",
      R"({"clientID":1,"fbID":7,"msg":{"EventType":2,"Message":5}})",
      R"({"clientID":1,"fbID":7} trailing)",
      R"({"clientID":18446744073709551616})",
      "not json",
      "",
      "[]",
  };
  for (const char* payload : cases) EXPECT_FALSE(DecodeRedisSlideshowWrapper(payload)) << payload;
}

// The byte 0xff occurs in no valid UTF-8 text. The decoder must neither refuse nor replace it, so
// the message comes out with the same two bytes that went in.
TEST(RelayMessages, InvalidUtf8PassesThroughToTheWriter) {
  auto w = DecodeRedisSlideshowWrapper("{\"msg\":{\"EventType\":2,\"Message\":\"a\xff\"}}");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Message->Message, "a\xff");
}

}  // namespace
}  // namespace slideshow::redis
