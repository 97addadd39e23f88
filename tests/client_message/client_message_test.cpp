// The client message codec: outbound encoding, inbound decoding and the download progress.
#include <gtest/gtest.h>

#include <string>

#include "client_message.h"
#include "session.h"

namespace {

using slideshow::DecodeWSMessage;
using slideshow::EncodeWSMessage;
using slideshow::parseDownloadProgress;

// The match is byte for byte, so want also fixes the key order, the absence of spaces and the
// choice of escapes.
struct EncodeCase {
  std::int64_t type;
  std::string body;
  std::string want;
};

TEST(Codec, EncodesCompactlyInKeyOrderWithWireEscapes) {
  // Raw literals hold the wire text as it stands; bodies with control or non-ASCII bytes use
  // ordinary literals so that the compiler turns the escapes into bytes. "bad\xff" and "byte" are
  // separate literals because a hex escape takes every hex digit that follows, and the b of "byte"
  // is one.
  const EncodeCase cases[] = {
      {2, "hello", R"({"messageType":2,"body":"hello"})"},
      {4, "", R"({"messageType":4,"body":""})"},
      {2, "<b>bold</b>", R"({"messageType":2,"body":"\u003cb\u003ebold\u003c/b\u003e"})"},
      {3, "a & b", R"({"messageType":3,"body":"a \u0026 b"})"},
      // A JSON text in the body travels as a string with its quotes escaped.
      {2, R"({"slides":[1,2],"name":"x"})",
       R"({"messageType":2,"body":"{\"slides\":[1,2],\"name\":\"x\"}"})"},
      {2, "back\\slash\nline\ttab\r\x01",
       R"({"messageType":2,"body":"back\\slash\nline\ttab\r\u0001"})"},
      {2, "sep\u2028par\u2029end", R"({"messageType":2,"body":"sep\u2028par\u2029end"})"},
      {2, "caf\xc3\xa9 \xe2\x82\xac", "{\"messageType\":2,\"body\":\"caf\xc3\xa9 \xe2\x82\xac\"}"},
      {2,
       "bad\xff"
       "byte\xc3",
       R"({"messageType":2,"body":"bad\ufffdbyte\ufffd"})"},
      {-7, "x", R"({"messageType":-7,"body":"x"})"},
      {INT64_MAX, "x", R"({"messageType":9223372036854775807,"body":"x"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeWSMessage(c.type, c.body), c.want) << "body: " << c.body;
    // The overload taking a whole message must give the same text as the one taking type and body.
    EXPECT_EQ(EncodeWSMessage(slideshow::WSMessage{c.type, c.body}), c.want);
  }
}

struct DecodeCase {
  std::string data;
  std::int64_t type;
  std::string body;
};

// Keys match in any letter case, unknown keys are skipped whatever their value, and a missing or
// null field reads as 0 or "". That makes {} and a bare null valid messages of type 0 with an
// empty body.
TEST(Codec, DecodesAcceptedForms) {
  const DecodeCase cases[] = {
      {R"({"messageType":5,"body":"{\"progress\":10}"})", 5, R"({"progress":10})"},
      {R"({"MessageType":5,"Body":"x"})", 5, "x"},
      {R"({"MESSAGETYPE":7,"bOdY":"y"})", 7, "y"},
      {R"({"messageType":3})", 3, ""},
      {R"({"body":"only"})", 0, "only"},
      {R"({})", 0, ""},
      {"null", 0, ""},
      {R"({"messageType":null,"body":null})", 0, ""},
      {R"({"other":[1,{"a":2}],"messageType":1,"x":true})", 1, ""},
      {" \t\n{\"messageType\" : 2 , \"body\" : \"s\"}\n ", 2, "s"},
      {R"({"messageType":-9223372036854775808})", INT64_MIN, ""},
      {R"({"messageType":1,"body":"\u003cb\u003e \u00e9"})", 1, "<b> \xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto m = DecodeWSMessage(c.data);
    // ASSERT leaves the test here on failure, because the checks below dereference the result.
    ASSERT_TRUE(m.has_value()) << c.data << ": " << m.error().Text();
    EXPECT_EQ(m->MType, c.type) << c.data;
    EXPECT_EQ(m->Body, c.body) << c.data;
  }
}

// The type must be written as a plain integer that fits 64 bits: 5.0 and 5e0 are refused although
// their value is whole, and 9223372036854775808 is one above the maximum. The body must be a
// string or null, and nothing but whitespace may follow the object.
TEST(Codec, RejectsUnreadableMessagesWithAReason) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "not json",
      R"({"messageType":"5"})",
      R"({"messageType":5.0})",
      R"({"messageType":5e0})",
      R"({"messageType":9223372036854775808})",
      R"({"messageType":true})",
      R"({"body":5})",
      R"({"body":{"a":1}})",
      R"({"body":["x"]})",
      R"([{"messageType":5}])",
      R"("text")",
      "5",
      "true",
      R"({"messageType":5} x)",
      R"({"messageType":5}{})",
  };
  for (const auto& data : cases) {
    auto m = DecodeWSMessage(data);
    EXPECT_FALSE(m.has_value()) << data;
    // EXPECT_FALSE lets the test go on after a failure, so the error is read only when there is
    // one.
    if (!m) {
      EXPECT_FALSE(m.error().Text().empty()) << data;
    }
  }
}

// Whatever the encoder escapes, the decoder must undo, including a body that is itself JSON: it
// comes back as text and is not parsed.
TEST(Codec, OutboundMessagesReadBackUnchanged) {
  const std::string bodies[] = {
      "", "plain", "<b>&amp;</b>", "quote \" and \\", "\u2028\u2029", R"({"nested":"json"})"};
  for (const auto& body : bodies) {
    auto m = DecodeWSMessage(EncodeWSMessage(42, body));
    ASSERT_TRUE(m.has_value()) << body;
    EXPECT_EQ(m->MType, 42);
    EXPECT_EQ(m->Body, body);
  }
}

// Out-of-range numbers are pulled to the nearest limit instead of being refused: 150 gives 100 and
// -3 gives 0. Fractions are kept, and the key matches in any letter case.
TEST(Codec, DownloadProgressIsClampedToZeroToHundred) {
  const std::pair<std::string, double> cases[] = {
      {R"({"progress":150})", 100},   {R"({"progress":-3})", 0},
      {R"({"progress":42.5})", 42.5}, {R"({"progress":0})", 0},
      {R"({"progress":100})", 100},   {R"({"Progress":12})", 12},
      {R"({"PROGRESS":1e1})", 10},    {R"({"progress":1e300})", 100},
      {R"({"progress":-1e300})", 0},  {R"({"other":"x","progress":0.001})", 0.001},
  };
  for (const auto& [body, want] : cases) {
    auto p = parseDownloadProgress(body);
    ASSERT_TRUE(p.has_value()) << body << ": " << p.error().Text();
    EXPECT_DOUBLE_EQ(*p, want) << body;
  }
}

// Two kinds of failure are kept apart. Readable JSON without a usable progress value, null
// included, gives exactly "progress missing"; unreadable text, a wrong type or trailing text must
// give some other, non-empty reason.
TEST(Codec, DownloadProgressErrors) {
  for (const std::string body : {R"({"progress":null})", "{}", "null", R"({"other":1})"}) {
    auto p = parseDownloadProgress(body);
    ASSERT_FALSE(p.has_value()) << body;
    EXPECT_EQ(p.error().Text(), "progress missing") << body;
  }
  for (const std::string body : {"", "not json", R"({"progress":"50"})", "[50]", "50",
                                 R"({"progress":50} trailing)", R"({"progress":true})"}) {
    auto p = parseDownloadProgress(body);
    ASSERT_FALSE(p.has_value()) << body;
    EXPECT_NE(p.error().Text(), "progress missing") << body;
    EXPECT_FALSE(p.error().Text().empty()) << body;
  }
}

// Inbound messages: a burst of 40, then 20 a second; what is refused is counted and reported at
// most once a minute, and at the end whatever is left.
TEST(InboundRate, BurstThenSteadyRateAndReportsAtMostOnceAMinute) {
  using slideshow::Clock;
  using slideshow::InboundRate;
  // Times are passed in rather than read from a clock, so the test runs without sleeping and the
  // counts are exact.
  const Clock::time_point t0{std::chrono::hours(1)};
  InboundRate rate(t0);
  int admitted = 0;
  for (int i = 0; i < 100; ++i) admitted += rate.Admit(t0);
  EXPECT_EQ(admitted, 40);
  EXPECT_EQ(rate.TakeReport(t0), 60u);  // the first report comes at once
  // One second later 20 more; the drops after them wait for the next minute.
  admitted = 0;
  // One second at 20 a second allows 20 of these 30, leaving 10 refused.
  for (int i = 0; i < 30; ++i) admitted += rate.Admit(t0 + std::chrono::seconds(1));
  EXPECT_EQ(admitted, 20);
  // Zero here means that no report is due yet; the 10 refusals stay counted and come out at 60
  // seconds, a minute after the report at t0.
  EXPECT_EQ(rate.TakeReport(t0 + std::chrono::seconds(1)), 0u);
  EXPECT_EQ(rate.TakeReport(t0 + std::chrono::seconds(59)), 0u);
  EXPECT_EQ(rate.TakeReport(t0 + std::chrono::seconds(60)), 10u);
  // The quiet minute refilled the whole burst and no more.
  admitted = 0;
  // The 59 seconds since the last admission would earn 1180 at 20 a second, but the allowance
  // stops at 40, so 5 of the 45 are refused.
  for (int i = 0; i < 45; ++i) admitted += rate.Admit(t0 + std::chrono::seconds(60));
  EXPECT_EQ(admitted, 40);
  EXPECT_EQ(rate.TakeReport(t0 + std::chrono::seconds(61)), 0u);
  // The flag overrides the one-minute wait, and taking the report clears the count, so a second
  // forced call gives 0.
  EXPECT_EQ(rate.TakeReport(t0 + std::chrono::seconds(61), true), 5u);  // the session's end
  EXPECT_EQ(rate.TakeReport(t0 + std::chrono::seconds(61), true), 0u);
}

}  // namespace
