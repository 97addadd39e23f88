/*
 * Tests the JSON decoder: which texts it accepts, what then stands in the bound variables and
 * which texts give an error. The two tables run through decodeMsg, which binds one integer and one
 * string; other tests bind fields of their own to check key matching, optional numbers and raw
 * values.
 */
#include "platform/json/reader.h"

#include <gtest/gtest.h>

namespace platform::json {
namespace {

// These defaults are the expected results for absent and null keys, since the decoder leaves such
// fields alone.
struct Msg {
  std::int64_t type = 0;
  std::string body;
};

Result<Msg> decodeMsg(std::string_view text) {
  Msg m;
  auto r = Decode(text, {Field::Int("messageType", m.type), Field::String("body", m.body)});
  if (!r) return std::unexpected(r.error());
  return m;
}

TEST(JsonDecode, AcceptedForms) {
  struct Case {
    std::string text;
    std::int64_t type;
    std::string body;
  };
  const Case cases[] = {
      {R"({"messageType":5,"body":"x"})", 5, "x"},
      {R"({"MessageType":5,"Body":"x"})", 5, "x"},
      {R"({"MESSAGETYPE":-9223372036854775808})", INT64_MIN, ""},
      {R"({"messageType":9223372036854775807})", INT64_MAX, ""},
      {R"({"body":"only"})", 0, "only"},
      {R"({"messageType":null,"body":null})", 0, ""},
      {R"({"unknown":[1,{"deep":true}],"messageType":2})", 2, ""},
      {R"(  {"messageType":3}  )", 3, ""},
      {"null", 0, ""},
      {R"({"messageType":1,"messageType":4})", 4, ""},  // the later key wins
      {R"({"body":"a\u003cb"})", 0, "a<b"},
  };
  for (const auto& c : cases) {
    auto m = decodeMsg(c.text);
    // Stops the test on failure, because the lines below read through m and need a value there.
    ASSERT_TRUE(m) << c.text << ": " << m.error().message;
    EXPECT_EQ(m->type, c.type) << c.text;
    EXPECT_EQ(m->body, c.body) << c.text;
  }
}

TEST(JsonDecode, RejectedForms) {
  // 5.0 and 5e0 are whole numbers but parse as doubles, and 9223372036854775808 is one past
  // INT64_MAX. Text after the first complete value, as in {"messageType":1}{}, is an error as
  // well.
  const char* cases[] = {
      "",
      "   ",
      R"({"messageType":5.0})",
      R"({"messageType":5e0})",
      R"({"messageType":"5"})",
      R"({"messageType":9223372036854775808})",
      R"({"messageType":-9223372036854775809})",
      R"({"messageType":1e400})",
      R"({"body":5})",
      R"({"body":{"a":1}})",
      R"({"messageType":true})",
      R"({"messageType":1} x)",
      R"({"messageType":1}{})",
      R"([1,2])",
      R"("text")",
      "42",
      "true",
      R"({"messageType":1,})",
      R"({messageType:1})",
      "{\"body\":\"unterminated",
  };
  for (const char* text : cases) {
    auto m = decodeMsg(text);
    EXPECT_FALSE(m) << "accepted: " << text;
  }
}

TEST(JsonDecode, ExactKeyPreferredOverFoldedMatch) {
  // Two fields whose names differ only in case: each key goes to its exact twin.
  std::int64_t lower = 0, upper = 0;
  // With folded matching alone, both keys would stop at the first field, "id": lower would still
  // end as 2, but upper would stay 0.
  auto r = Decode(R"({"Id":1,"id":2})", {Field::Int("id", lower), Field::Int("Id", upper)});
  ASSERT_TRUE(r);
  EXPECT_EQ(lower, 2);
  EXPECT_EQ(upper, 1);
}

TEST(JsonDecode, InvalidUtf8IsKeptForTheWriter) {
  // The byte 0xff never occurs in UTF-8, so this passes only because Parse allows such bytes and
  // Assign copies them unchanged.
  auto m = decodeMsg("{\"body\":\"a\xff\"}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "a\xff");
}

TEST(JsonDecode, OptionalDoubleAndRawValue) {
  std::optional<double> progress;
  ASSERT_TRUE(Decode(R"({"Progress":42.5})", {Field::OptionalDouble("progress", progress)}));
  EXPECT_EQ(progress, 42.5);
  // Without the reset, 42.5 would remain, as null does not touch the target.
  progress.reset();
  ASSERT_TRUE(Decode(R"({"progress":null})", {Field::OptionalDouble("progress", progress)}));
  EXPECT_FALSE(progress);
  ASSERT_TRUE(Decode(R"({"progress":7})", {Field::OptionalDouble("progress", progress)}));
  EXPECT_EQ(progress, 7.0);
  EXPECT_FALSE(Decode(R"({"progress":"7"})", {Field::OptionalDouble("progress", progress)}));

  // doc has to outlive msg, which points into its tree.
  auto doc = Parse(R"({"msg":{"EventType":2}})");
  ASSERT_TRUE(doc);
  const boost::json::value* msg = nullptr;
  ASSERT_TRUE(DecodeObject(*doc, {Field::Value("msg", msg)}));
  ASSERT_NE(msg, nullptr);
  EXPECT_TRUE(msg->is_object());
}

TEST(JsonDecode, DeepNestingIsAnErrorNotACrash) {
  std::string deep(100000, '[');
  EXPECT_FALSE(Parse(deep));
  // This text is well formed, so the depth limit stops it in the parser, before the type of "body"
  // is looked at.
  std::string deepKnown = R"({"body":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_FALSE(decodeMsg(deepKnown));
}

}  // namespace
}  // namespace platform::json
