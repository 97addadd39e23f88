#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::json {
namespace {

std::string str(std::string_view s, Escape e) {
  std::string out;
  AppendString(out, s, e);
  return out;
}

TEST(JsonString, EscapesPerMode) {
  struct Case {
    std::string in;
    std::string html;
    std::string plain;
  };
  const Case cases[] = {
      {"<b>&", R"("\u003cb\u003e\u0026")", R"("<b>&")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")", R"("say \"hi\"\\")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")", R"("a\nb\rc\td")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")",
       R"("\u0001\u001f\u0008\u000c")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")", R"("nul\u0000x")"},
      {"\u2028\u2029", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\"",
       "\"caf\u00e9 \u20ac \U0001F600\""},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str(c.in, Escape::Html), c.html) << c.in;
    EXPECT_EQ(str(c.in, Escape::Plain), c.plain) << c.in;
  }
}

TEST(JsonString, InvalidUtf8BecomesReplacementPerByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // truncated 2-byte sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD passes as it is
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(str(in, Escape::Html), want);
}

TEST(JsonDouble, ShortestRoundTripWithExponentThresholds) {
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

TEST(JsonWriter, RefusedDoubleWritesNothing) {
  std::string out;
  Writer w(out);
  w.BeginArray().Int(1);
  EXPECT_FALSE(w.Double(std::nan("")));
  w.Int(2).EndArray();
  EXPECT_EQ(out, "[1,2]");
}

}  // namespace
}  // namespace platform::json
