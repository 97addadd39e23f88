/*
 * Feeds hand-built records to a JsonHandler and compares the bytes that reach the writer with the
 * expected line. The fixture supplies a pinned time zone, a capturing writer and a handler with
 * default options, and several tests build or derive further handlers that write to the same
 * place. Expected lines are mostly put together from a common head, the attributes under test and
 * a closing brace with a line feed. Later tests swap in a writer that detects overlapping calls
 * and one that fails, and the last drives FdWriter over a pipe.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <unistd.h>

#include <fmt/core.h>

#include "platform/json/writer.h"
#include "platform/log/handler.h"
#include "test_support.h"

namespace platform::log {
namespace {

using namespace std::chrono_literals;
using testing::CaptureWriter;
using testing::FixedTime;
using testing::ScopedTz;

// Left without its closing brace so that a test can append attributes and then "}\n". It matches
// what record() builds, and only in UTC: 500'000'000 ns is written as .5, with the trailing zeros
// dropped.
constexpr const char* Head = R"({"time":"2024-03-05T06:07:08.5Z","level":"INFO","msg":"m")";

class JsonHandlerTest : public ::testing::Test {
 protected:
  // Time, level and message are fixed to agree with Head, and no source location is passed, so
  // just the attributes vary.
  Record record(std::vector<Attr> attrs = {}) {
    Record r(FixedTime(500'000'000), Level::Info, "m");
    r.attrs = std::move(attrs);
    return r;
  }

  // Counts the writes before and after the call, so it can be used repeatedly, and with any
  // handler that writes to out. A line delivered in two pieces fails here even if the joined text
  // would be right.
  std::string handle(const Handler& h, const Record& r) {
    const auto before = out->Writes().size();
    EXPECT_TRUE(h.Handle(Context{}, r).has_value());
    const auto writes = out->Writes();
    EXPECT_EQ(writes.size(), before + 1) << "one write per record";
    return writes.empty() ? std::string() : writes.back();
  }

  // Times are written in the local zone, so the zone has to be pinned for Head to match on any
  // machine.
  ScopedTz tz{"UTC0"};
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  std::shared_ptr<JsonHandler> handler = NewJsonHandler(out, {});
};

// Groups that end up with nothing in them disappear together with their key, even when nested: g
// holding an empty attribute and an empty h writes nothing. Attributes named like the built-in
// keys are neither merged nor renamed, so such a line carries "level" twice.
TEST_F(JsonHandlerTest, ValueEncodings) {
  // JSON has no form for these numbers. The handler writes an "!ERROR:" string in place of the
  // value, and the record itself still goes out.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each tail brings its own leading comma, so an attribute that writes nothing must leave no
  // stray comma behind. Durations are whole nanoseconds: 1500ms becomes 1500000000. Doubles turn
  // to an exponent at the extremes, as 1e21 and 1e-7 do, while 0.000001 stays in plain digits.
  const struct {
    const char* name;
    std::vector<Attr> attrs;
    const char* tail;  // what follows "msg":"m"
  } cases[] = {
      {"none", {}, ""},
      {"duration", {{"elapsed", 1500ms}}, R"(,"elapsed":1500000000)"},
      {"error",
       {{"error", platform::Error("dial tcp: connection refused")}},
       R"(,"error":"dial tcp: connection refused")"},
      {"integers",
       {{"i", -42}, {"u", std::numeric_limits<std::uint64_t>::max()}},
       R"(,"i":-42,"u":18446744073709551615)"},
      {"booleans", {{"t", true}, {"f", false}}, R"(,"t":true,"f":false)"},
      {"doubles",
       {{"a", 1.5}, {"b", 1e21}, {"c", 1e-7}, {"d", 0.000001}, {"e", 123456789.0}, {"z", 0.0}},
       R"(,"a":1.5,"b":1e+21,"c":1e-7,"d":0.000001,"e":123456789,"z":0)"},
      {"not encodable",
       {{"n", nan}, {"p", inf}, {"q", -inf}},
       R"(,"n":"!ERROR:json: unsupported value: NaN","p":"!ERROR:json: unsupported value: +Inf")"
       R"(,"q":"!ERROR:json: unsupported value: -Inf")"},
      {"time", {{"at", FixedTime(250'000'000)}}, R"(,"at":"2024-03-05T06:07:08.25Z")"},
      {"raw json", {{"j", Value::Json(R"({"a":[1,2]})")}}, R"(,"j":{"a":[1,2]})"},
      {"no value", {{"k", Value()}}, R"(,"k":null)"},
      {"string escapes", {{"s", "q\"b\\n\nr\rt\tc\x01<>&"}}, R"(,"s":"q\"b\\n\nr\rt\tc\u0001<>&")"},
      {"line separators and bad bytes",
       {{"s", "a\u2028b\u2029c\xff"}},
       R"(,"s":"a\u2028b\u2029c\ufffd")"},
      {"escaped key", {{"a\"b", 1}}, R"(,"a\"b":1)"},
      {"group",
       {Group("g", {{"a", 1}, Group("h", {{"b", "x"}})})},
       R"(,"g":{"a":1,"h":{"b":"x"}})"},
      {"empty group left out", {Group("g", {}), {"a", 1}}, R"(,"a":1)"},
      {"group of nothing left out", {Group("g", {Attr("", Value()), Group("h", {})})}, ""},
      {"group with empty key inlined",
       {Group("", {{"a", 1}, {"b", 2}}), {"c", 3}},
       R"(,"a":1,"b":2,"c":3)"},
      {"empty key without value left out", {Attr("", Value()), {"a", 1}}, R"(,"a":1)"},
      {"empty key with value kept", {{"", 1}}, R"(,"":1)"},
      {"built-in keys not merged",
       {{"level", "x"}, {"msg", "y"}, {"time", 1}},
       R"(,"level":"x","msg":"y","time":1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handle(*handler, record(c.attrs)), std::string(Head) + c.tail + "}\n") << c.name;
  }
}

// The message's own line feed is written as the two characters \n, so the record still takes a
// single line.
TEST_F(JsonHandlerTest, MessageKeepsHtmlCharactersAndEscapesQuotes) {
  Record r(FixedTime(), Level::Warn, "<b>a & \"c\"</b>\n");
  EXPECT_EQ(handle(*handler, r),
            R"({"time":"2024-03-05T06:07:08Z","level":"WARN","msg":"<b>a & \"c\"</b>\n"})"
            "\n");
}

TEST_F(JsonHandlerTest, TimeInTheLocalZone) {
  // Overrides the fixture's UTC for this test. In a POSIX zone string the sign is reversed, so
  // "XYZ-9" lies nine hours east of UTC and 06:07:08 becomes 15:07:08+09:00.
  ScopedTz tokyo("XYZ-9");
  Record r(FixedTime(123'000'000), Level::Error, "m");
  EXPECT_EQ(handle(*handler, r),
            R"({"time":"2024-03-05T15:07:08.123+09:00","level":"ERROR","msg":"m"})"
            "\n");
}

TEST_F(JsonHandlerTest, SourceWhenAskedForAndKnown) {
  auto withSource = NewJsonHandler(out, {.minLevel = Level::Info, .addSource = true});
  // Kept in a variable so that the record and the expected text use the same line number.
  const auto loc = std::source_location::current();
  Record r(FixedTime(500'000'000), Level::Info, "m", loc);
  std::string source;
  // AppendString adds the surrounding quotes itself, which is why the function placeholder below
  // has none while the file placeholder does.
  json::AppendString(source, QualifiedFunctionName(loc.function_name()), json::Escape::Plain);
  // Doubled braces are literal braces to fmt. The "source" object sits between "level" and "msg".
  const std::string want = fmt::format(
      R"({{"time":"2024-03-05T06:07:08.5Z","level":"INFO","source":{{"function":{},"file":"{}","line":{}}},"msg":"m"}})"
      "\n",
      source, loc.file_name(), loc.line());
  EXPECT_EQ(handle(*withSource, r), want);
  // The expected text was itself built with QualifiedFunctionName, so an empty or wrong name could
  // match on both sides. The test's name, which gtest makes part of the class name, has to be in
  // it.
  EXPECT_NE(want.find("SourceWhenAskedForAndKnown"), std::string::npos);

  // Without a location, or with source off, there is no "source" key.
  EXPECT_EQ(handle(*withSource, record()), std::string(Head) + "}\n");
  // The same record, which does have a location, through a handler built without addSource.
  EXPECT_EQ(handle(*handler, r), std::string(Head) + "}\n");
}

TEST_F(JsonHandlerTest, EnabledFromTheMinimumLevel) {
  auto warn = NewJsonHandler(out, {.minLevel = Level::Warn});
  EXPECT_FALSE(warn->Enabled({}, Level::Debug));
  EXPECT_FALSE(warn->Enabled({}, Level::Info));
  // 3 lies between Info (0) and Warn (4). Levels are compared as numbers, so an unnamed level just
  // under the minimum is refused.
  EXPECT_FALSE(warn->Enabled({}, static_cast<Level>(3)));
  EXPECT_TRUE(warn->Enabled({}, Level::Warn));
  EXPECT_TRUE(warn->Enabled({}, Level::Error));
  EXPECT_TRUE(handler->Enabled({}, Level::Info));
  EXPECT_FALSE(handler->Enabled({}, Level::Debug));
}

TEST_F(JsonHandlerTest, WithAttrsAndWithGroup) {
  // Each step derives from the one before, so the checks below can show what a handler adds to its
  // parent's attributes and groups.
  auto a = handler->WithAttrs({{"a", 1}});
  auto g = a->WithGroup("g");
  auto gb = g->WithAttrs({{"b", 2}});
  auto gbh = gb->WithGroup("h");

  EXPECT_EQ(handle(*a, record({{"c", 3}})), std::string(Head) + R"(,"a":1,"c":3})"
                                                                "\n");
  // A group opened by WithGroup appears only when something goes into it.
  EXPECT_EQ(handle(*g, record()), std::string(Head) + R"(,"a":1})"
                                                      "\n");
  EXPECT_EQ(handle(*g, record({{"c", 3}})), std::string(Head) + R"(,"a":1,"g":{"c":3}})"
                                                                "\n");
  EXPECT_EQ(handle(*gb, record()), std::string(Head) + R"(,"a":1,"g":{"b":2}})"
                                                       "\n");
  // The handler's b and the record's c share one "g" object, which is closed after the record's
  // attributes.
  EXPECT_EQ(handle(*gb, record({{"c", 3}})), std::string(Head) + R"(,"a":1,"g":{"b":2,"c":3}})"
                                                                 "\n");
  // h stays empty and is left out, yet g must still be closed because b went into it.
  EXPECT_EQ(handle(*gbh, record()), std::string(Head) + R"(,"a":1,"g":{"b":2}})"
                                                        "\n");
  EXPECT_EQ(handle(*gbh, record({{"c", 3}})), std::string(Head) +
                                                  R"(,"a":1,"g":{"b":2,"h":{"c":3}}})"
                                                  "\n");
  // Attributes that write nothing open no group.
  auto nothing = handler->WithGroup("g")->WithAttrs({Group("e", {})});
  EXPECT_EQ(handle(*nothing, record()), std::string(Head) + "}\n");
  // The parent is not changed by deriving.
  EXPECT_EQ(handle(*handler, record({{"c", 3}})), std::string(Head) + R"(,"c":3})"
                                                                      "\n");
}

// A writer that notices two writes in flight at once.
class OverlapWriter final : public Writer {
 public:
  Result<> Write(std::string_view data) override {
    // fetch_add returns the count before this call, so anything but zero means another thread is
    // inside Write.
    if (inFlight_.fetch_add(1) != 0) overlapped_ = true;
    // Widens the window in which a second call could enter, making a missing lock more likely to
    // show.
    std::this_thread::yield();
    // One call must carry one whole line, from its opening brace to its line feed.
    if (data.empty() || data.front() != '{' || data.back() != '\n') malformed_ = true;
    writes_.fetch_add(1);
    inFlight_.fetch_sub(1);
    return {};
  }
  std::atomic<int> inFlight_{0};
  std::atomic<bool> overlapped_{false};
  std::atomic<bool> malformed_{false};
  std::atomic<int> writes_{0};
};

TEST_F(JsonHandlerTest, DerivedHandlersShareOneLockPerDestination) {
  auto sink = std::make_shared<OverlapWriter>();
  auto base = NewJsonHandler(sink, {});
  // Three separate handler objects with one sink. They must share a lock, since one lock per
  // object would let their writes overlap.
  HandlerPtr handlers[] = {base, base->WithAttrs({{"a", 1}}), base->WithGroup("g")};
  constexpr int threadCount = 4;
  constexpr int recordCount = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    // t is captured by value because the loop goes on changing it. It also shifts the choice of
    // handler: at i = 0 threads 0, 1 and 2 use handlers 0, 1 and 2, and thread 3 uses handler 0
    // again.
    threads.emplace_back([&, t] {
      for (int i = 0; i < recordCount; ++i) {
        Record r(Now(), Level::Info, "concurrent");
        r.Add({"i", i});
        (void)handlers[(t + i) % 3]->Handle(Context{}, r);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(sink->overlapped_);
  EXPECT_FALSE(sink->malformed_);
  // 4 * 2000 = 8000 writes, so no record was dropped or split.
  EXPECT_EQ(sink->writes_, threadCount * recordCount);
}

// A destination that fails: the handler reports the error.
class FailingWriter final : public Writer {
 public:
  Result<> Write(std::string_view) override { return Fail("disk full"); }
};

TEST_F(JsonHandlerTest, ReportsTheWritersError) {
  auto h = NewJsonHandler(std::make_shared<FailingWriter>(), {});
  auto r = h->Handle(Context{}, record());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "disk full");
}

TEST(FdWriterTest, WritesAllBytesAndReportsFailures) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter w(fds[1]);
  ASSERT_TRUE(w.Write("hello\n").has_value());
  // Zeroed so that the six bytes read below end in a null, as EXPECT_STREQ requires.
  char buf[16] = {};
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "hello\n");
  ::close(fds[0]);
  ::close(fds[1]);

  // The number now names a closed descriptor, and nothing in between opens another that could
  // reuse it, so the write must fail.
  FdWriter closed(fds[1]);
  auto r = closed.Write("x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("write"), std::string::npos);
}

}  // namespace
}  // namespace platform::log
