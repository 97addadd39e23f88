/*
 * Checks the pieces a log record is made of: level names, typed values, time stamps, shortened
 * function names and trace ids. Most tests walk a table of inputs and expected results, and none
 * depends on another. Where the local zone affects the result, the test sets it itself for the
 * length of a scope.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "platform/log/record.h"
#include "test_support.h"

namespace platform::log {
namespace {

using namespace std::chrono_literals;
using testing::FixedTime;
using testing::ScopedTz;

// A level between two names is written as the nearest named level below it plus the distance: 2 is
// INFO+2. Under Debug (-4) the distance is negative: -100 gives -100 + 4 = -96, so DEBUG-96.
TEST(LevelTest, NamesAndLevelsInBetween) {
  const struct {
    int level;
    const char* name;
  } cases[] = {
      {-4, "DEBUG"},   {0, "INFO"},   {4, "WARN"},   {8, "ERROR"},    {-5, "DEBUG-1"},
      {-2, "DEBUG+2"}, {2, "INFO+2"}, {5, "WARN+1"}, {12, "ERROR+4"}, {-100, "DEBUG-96"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelName(static_cast<Level>(c.level)), c.name) << c.level;
  }
  EXPECT_EQ(static_cast<int>(Level::Debug), -4);
  EXPECT_EQ(static_cast<int>(Level::Error), 8);
}

TEST(ValueTest, ConversionsPickTheKind) {
  // A string literal decays to a pointer, which converts to bool more readily than to a string
  // class. It has to come out as String all the same.
  EXPECT_EQ(Value("text").kind(), Value::Kind::String);
  EXPECT_EQ(Value(std::string("text")).kind(), Value::Kind::String);
  EXPECT_EQ(Value(std::string_view("text")).kind(), Value::Kind::String);
  EXPECT_EQ(Value(true).kind(), Value::Kind::Bool);
  EXPECT_EQ(Value(-3).kind(), Value::Kind::Int);
  EXPECT_EQ(Value(std::int64_t{-3}).Int(), -3);
  EXPECT_EQ(Value(std::size_t{7}).kind(), Value::Kind::Uint);
  // This value does not fit a signed 64-bit integer, so unsigned numbers need a kind of their own.
  EXPECT_EQ(Value(UINT64_MAX).Uint(), UINT64_MAX);
  EXPECT_EQ(Value(2.5f).kind(), Value::Kind::Double);
  EXPECT_EQ(Value(2.5).Double(), 2.5);
  EXPECT_EQ(Value(1500ms).kind(), Value::Kind::Duration);
  EXPECT_EQ(Value(1500ms).Duration().count(), 1'500'000'000);
  // Time points coarser than nanoseconds are accepted. The cast loses nothing because FixedTime()
  // without an argument falls on a whole second.
  EXPECT_EQ(Value(std::chrono::time_point_cast<std::chrono::seconds>(FixedTime())).Time(),
            FixedTime());
  EXPECT_EQ(Value(platform::Error("boom")).kind(), Value::Kind::Error);
  EXPECT_EQ(Value(platform::Error("boom")).Str(), "boom");
  EXPECT_EQ(Value::Json("[1]").kind(), Value::Kind::Json);
  EXPECT_EQ(Value().kind(), Value::Kind::Empty);

  const Attr g = Group("g", {{"a", 1}, {"b", "x"}});
  ASSERT_EQ(g.value.kind(), Value::Kind::Group);
  ASSERT_EQ(g.value.Attrs().size(), 2u);
  EXPECT_EQ(g.value.Attrs()[1].value.Str(), "x");
  // Attrs() of a value that is not a group is an empty list, so a caller may loop over it without
  // testing the kind.
  EXPECT_TRUE(Value(1).Attrs().empty());
}

TEST(TimeFormatTest, Rfc3339InTheLocalZone) {
  // nanos is the fraction of the second, and its trailing zeros are dropped: 100 gives .0000001
  // and 0 gives no fraction. "XYZ+3:30" lies west of UTC, so 06:07:08 becomes 02:37:08.
  const struct {
    const char* tz;
    std::int64_t nanos;
    const char* want;
  } cases[] = {
      {"UTC0", 0, "2024-03-05T06:07:08Z"},
      {"UTC0", 500'000'000, "2024-03-05T06:07:08.5Z"},
      {"UTC0", 123'456'789, "2024-03-05T06:07:08.123456789Z"},
      {"UTC0", 100, "2024-03-05T06:07:08.0000001Z"},
      {"XYZ-9", 250'000'000, "2024-03-05T15:07:08.25+09:00"},
      {"XYZ+3:30", 0, "2024-03-05T02:37:08-03:30"},
      // A zone that is at offset zero in winter is written with Z then.
      {"GMT0BST,M3.5.0/1,M10.5.0", 0, "2024-03-05T06:07:08Z"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    std::string out;
    AppendRfc3339(out, FixedTime(c.nanos));
    EXPECT_EQ(out, c.want) << c.tz;
  }
  ScopedTz tz("GMT0BST,M3.5.0/1,M10.5.0");
  std::string summer;
  // 120 days after 5 March is 3 July, when the zone's summer rule applies: 06:07:08 UTC is
  // 07:07:08+01:00.
  AppendRfc3339(summer, FixedTime() + std::chrono::days(120));
  EXPECT_EQ(summer, "2024-07-03T07:07:08+01:00");
}

TEST(QualifiedFunctionNameTest, NameWithoutReturnTypeAndParameters) {
  // Spaces and parentheses inside template arguments must not be taken for the end of the return
  // type or the start of the parameters, and operator() has parentheses in its own name. A text
  // with no recognizable shape, such as "broken)", comes back unchanged.
  const struct {
    const char* signature;
    const char* want;
  } cases[] = {
      {"int main()", "main"},
      {"virtual platform::Result<> logging::slogWriter::Write(std::string_view)",
       "logging::slogWriter::Write"},
      {"void {anonymous}::helper(int, const char*)", "{anonymous}::helper"},
      {"const std::string& ns::C::name() const", "ns::C::name"},
      {"static void ns::C::f(std::function<void(int)>) noexcept", "ns::C::f"},
      {"std::map<int, std::pair<int, int> > ns::g(std::vector<int>)", "ns::g"},
      {"void ns::h(T) [with T = std::vector<int>]", "ns::h"},
      {"void ns::S::operator()(int)", "ns::S::operator()"},
      {"unsigned int count()", "count"},
      {"main()::<lambda(int)>", "main()::<lambda(int)>"},
      {"", ""},
      {"broken)", "broken)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QualifiedFunctionName(c.signature), c.want) << c.signature;
  }
  // A real signature rather than a literal. The expected text relies on GCC's spelling {anonymous}
  // and on the class that gtest's TEST macro generates.
  EXPECT_EQ(QualifiedFunctionName(std::source_location::current().function_name()),
            "platform::log::{anonymous}::QualifiedFunctionNameTest_"
            "NameWithoutReturnTypeAndParameters_Test::TestBody");
}

TEST(ContextTest, TraceOnlyWithANonZeroTraceId) {
  Context ctx;
  EXPECT_FALSE(ctx.HasTrace());
  ctx.spanId = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(ctx.HasTrace());
  // A single bit in the last of the 16 bytes is enough, so looking at the first bytes would not
  // do.
  ctx.traceId[15] = 1;
  EXPECT_TRUE(ctx.HasTrace());
  // Two digits per byte with zeros kept, so a trace id has 32 digits and a span id 16.
  EXPECT_EQ(TraceIdHex(ctx.traceId), "00000000000000000000000000000001");
  EXPECT_EQ(SpanIdHex(SpanId{0xab, 0xcd, 0xef, 0, 1, 2, 3, 0xff}), "abcdef00010203ff");
}

}  // namespace
}  // namespace platform::log
