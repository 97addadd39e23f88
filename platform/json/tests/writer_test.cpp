/*
 * Checks the exact text the JSON writer produces: the form of doubles, the placing of commas, the
 * escaping and what a refused number leaves behind. Results are compared as whole strings, so one
 * extra comma or blank fails a test.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::json {
namespace {

TEST(JsonDouble, ShortestRoundTripWithExponentThresholds) {
  // The values lie on both sides of each threshold: 1e-6 and 1e20 stay in fixed form, 1e-7 and
  // 1e21 take an exponent.
  const std::pair<double, std::string> cases[] = {
      {100, "100"},         {0, "0"},
      {12.5, "12.5"},       {100.0 / 3, "33.333333333333336"},
      {1e-7, "1e-7"},       {1e21, "1e+21"},
      {1e-6, "0.000001"},   {1e20, "100000000000000000000"},
      {-2.5e-9, "-2.5e-9"}, {1.5e300, "1.5e+300"},
      {0.1, "0.1"},         {-0.0, "-0"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, v));
    EXPECT_EQ(out, want);
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(AppendDouble(out, bad));
    EXPECT_TRUE(out.empty());
  }
}

TEST(JsonWriter, CompactObjectsInCallerOrder) {
  std::string out;
  Writer w(out);
  w.BeginObject().Key("messageType").Int(2).Key("body").String("<x>");
  // The largest unsigned 64-bit number would come out as -1 if it went through a signed type.
  w.Key("list").BeginArray().Int(-1).Uint(18446744073709551615u).Bool(true).Null();
  w.BeginObject().EndObject().EndArray();
  w.Key("raw").Raw(R"({"a":1})");
  EXPECT_TRUE(w.Double(0.5));
  w.EndObject();
  // A double without a key is a fault of the caller, but the writer still stays well formed.
  EXPECT_EQ(
      out,
      R"({"messageType":2,"body":"\u003cx\u003e","list":[-1,18446744073709551615,true,null,{}],"raw":{"a":1},0.5})");
}

TEST(JsonWriter, EscapeModeAppliesToKeysAndValues) {
  std::string html, plain;
  // Both modes must replace the byte 0xff; they differ in how they treat < > and &.
  Writer(html).BeginObject().Key("<k>").String("a&b\xff").EndObject();
  Writer(plain, Escape::Plain).BeginObject().Key("<k>").String("a&b\xff").EndObject();
  EXPECT_EQ(html, R"({"\u003ck\u003e":"a\u0026b\ufffd"})");
  EXPECT_EQ(plain, R"({"<k>":"a&b\ufffd"})");

  std::string appended = "x";
  AppendString(appended, "<\n", Escape::Plain);
  EXPECT_EQ(appended, R"(x"<\n")");
}

TEST(JsonWriter, RefusedDoubleWritesNothing) {
  std::string out;
  Writer w(out);
  w.BeginArray().Int(1);
  // The refusal falls between two numbers: a comma written before the test would give [1,,2].
  EXPECT_FALSE(w.Double(std::nan("")));
  w.Int(2).EndArray();
  EXPECT_EQ(out, "[1,2]");
}

}  // namespace
}  // namespace platform::json
