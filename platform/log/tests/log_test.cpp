/*
 * Exercises the logging functions together with the process-wide state behind them: the default
 * handler and the standard line logger. With no handler installed, a record becomes a text line on
 * the standard logger; with one installed, it goes to that handler, and the standard logger's own
 * lines can be routed there too. Since this state outlives a test, the fixture resets it before
 * and after each one. The remaining tests cover LineLogger on its own and swapping the default
 * handler while other threads log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "platform/log/log.h"
#include "test_support.h"

namespace platform::log {
namespace {

using testing::CaptureWriter;

// Keeps the records it is given; enabled from a minimum level.
class RecordingHandler final : public Handler {
 public:
  // The default minimum lets the four named levels through.
  explicit RecordingHandler(Level min = Level::Debug) : min_(min) {}

  bool Enabled(const Context&, Level level) const override {
    // Counted before the comparison, so refused levels count too. Tests use this to show that a
    // dropped record was asked about once.
    ++enabledCalls;
    return static_cast<int>(level) >= static_cast<int>(min_);
  }
  Result<> Handle(const Context& ctx, const Record& record) const override {
    // Several threads log through one handler in the swapping test, so both vectors grow under the
    // lock and stay in step: contexts[i] belongs to records[i].
    std::lock_guard lock(mu);
    records.push_back(record);
    contexts.push_back(ctx);
    return {};
  }
  // No test here derives from this handler, so null is enough.
  HandlerPtr WithAttrs(std::vector<Attr>) const override { return nullptr; }
  HandlerPtr WithGroup(std::string) const override { return nullptr; }

  // The Handler methods are const, so whatever they record has to be mutable.
  mutable std::atomic<int> enabledCalls{0};
  mutable std::mutex mu;
  mutable std::vector<Record> records;
  mutable std::vector<Context> contexts;

 private:
  Level min_;
};

class DefaultLoggerTest : public ::testing::Test {
 protected:
  // The output is set last so that the reset cannot undo it.
  void SetUp() override {
    SetDefault(nullptr);
    ResetStandardLogger();
    Standard().SetOutput(captured);
  }
  // Drops the handler, flags and routing a test may have left, so that tests run later in the
  // process start from the plain form.
  void TearDown() override {
    SetDefault(nullptr);
    ResetStandardLogger();
  }

  std::shared_ptr<CaptureWriter> captured = std::make_shared<CaptureWriter>();
};

TEST_F(DefaultLoggerTest, BeforeAHandlerIsInstalledRecordsArePlainTextLines) {
  Info("server started", {{"port", 8080},
                          {"name", "web-1"},
                          {"blank", "a b"},
                          {"empty", ""},
                          {"equals", "a=b"},
                          {"quote", "say \"hi\""},
                          {"control", "tab\there"},
                          {"ok", true},
                          Group("peer", {{"addr", "10.0.0.1"}})});
  // Below the minimum of the plain form, hence three writes from four calls.
  Debug("not written");
  Warn("careful");
  Error("failed", {{"error", platform::Error("boom")}});

  const auto writes = captured->Writes();
  ASSERT_EQ(writes.size(), 3u);
  const std::string date = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  // A value is quoted when it is empty or holds a space, an equals sign, a quote or a control
  // character. A group is flattened to dotted keys, as in peer.addr. In the pattern, \\" matches a
  // backslash followed by a quote, the escaped form inside a quoted value.
  EXPECT_TRUE(std::regex_match(
      writes[0], std::regex(date + R"(INFO server started port=8080 name=web-1 blank="a b" )"
                                   R"(empty="" equals="a=b" quote="say \\"hi\\"" )"
                                   R"(control="tab\\there" ok=true peer.addr=10.0.0.1\n)")))
      << writes[0];
  // Without attributes the line ends right after the message, with no trailing space.
  EXPECT_TRUE(std::regex_match(writes[1], std::regex(date + "WARN careful\n"))) << writes[1];
  EXPECT_TRUE(std::regex_match(writes[2], std::regex(date + "ERROR failed error=boom\n")))
      << writes[2];
}

TEST_F(DefaultLoggerTest, PlainTextQuotesWhatIsNotPrintableUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xc3\xa9\xf0\x9f\x98\x80", "caf\xc3\xa9\xf0\x9f\x98\x80"},
      {"back\\slash", "back\\slash"},
      {"x y\\", R"("x y\\")"},
      {"a\nb\rc", R"("a\nb\rc")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated
      {"a\xe2\x82\xac\xe2", "\"a\xe2\x82\xac\\xe2\""},
      {"\xc2\x85\xc2\xa0", R"("\u0085\u00a0")"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf", R"("\u2028\u2029\ufeff")"},
  };
  for (const auto& [value, want] : cases) {
    // A fresh writer for each case, so All() holds just that case's line.
    captured = std::make_shared<CaptureWriter>();
    Standard().SetOutput(captured);
    // Without flags there is no date, so the whole line can be compared exactly.
    Standard().SetFlags(0);
    Info("m", {{"k", value}});
    EXPECT_EQ(captured->All(), "INFO m k=" + want + "\n") << value;
  }
  captured = std::make_shared<CaptureWriter>();
  Standard().SetOutput(captured);
  // Keys follow the same quoting rule as values. The flags are still 0 from the loop above.
  Info("m", {{"a b", 1}});
  EXPECT_EQ(captured->All(), "INFO m \"a b\"=1\n");
}

TEST_F(DefaultLoggerTest, LevelIsTestedBeforeTheRecordIsBuilt) {
  auto h = std::make_shared<RecordingHandler>(Level::Warn);
  SetDefault(h);
  Info("dropped", {{"k", 1}});
  EXPECT_EQ(h->enabledCalls, 1);
  EXPECT_TRUE(h->records.empty());

  const auto before = Now();
  // The + 1 refers to the Warn call, which must stay on the very next line.
  const auto line = std::source_location::current().line() + 1;
  Warn("kept", {{"b", 2}, {"a", "x"}});
  const auto after = Now();
  ASSERT_EQ(h->records.size(), 1u);
  const Record& r = h->records[0];
  EXPECT_EQ(r.level, Level::Warn);
  EXPECT_EQ(r.message, "kept");
  // Attributes keep the order of the call: b stays ahead of a.
  ASSERT_EQ(r.attrs.size(), 2u);
  EXPECT_EQ(r.attrs[0].key, "b");
  EXPECT_EQ(r.attrs[1].key, "a");
  EXPECT_EQ(r.attrs[1].value.Str(), "x");
  ASSERT_TRUE(r.source.has_value());
  // The recorded location is that of the calling code, not of a place inside the logging
  // functions.
  EXPECT_EQ(r.source->line(), line);
  EXPECT_STREQ(r.source->file_name(), __FILE__);
  EXPECT_GE(r.time, before);
  EXPECT_LE(r.time, after);
}

TEST_F(DefaultLoggerTest, ContextReachesTheHandler) {
  auto h = std::make_shared<RecordingHandler>();
  SetDefault(h);
  Context ctx;
  ctx.traceId[0] = 0xaa;
  Error(ctx, "with trace");
  // Takes the location as an argument, and nullopt gives a record without one.
  LogAttrs(ctx, Level::Debug, "built at run time", {{"n", 1}}, std::nullopt);
  ASSERT_EQ(h->records.size(), 2u);
  EXPECT_EQ(h->contexts[0].traceId[0], 0xaa);
  EXPECT_EQ(h->records[0].level, Level::Error);
  EXPECT_FALSE(h->records[1].source.has_value());
  EXPECT_EQ(h->records[1].attrs.size(), 1u);
}

TEST_F(DefaultLoggerTest, SetDefaultNullRestoresThePlainTextForm) {
  auto h = std::make_shared<RecordingHandler>();
  SetDefault(h);
  EXPECT_EQ(Default(), h);
  Info("to the handler");
  SetDefault(nullptr);
  Info("to standard error");
  EXPECT_EQ(h->records.size(), 1u);
  ASSERT_EQ(captured->Writes().size(), 1u);
  EXPECT_NE(captured->Writes()[0].find("INFO to standard error"), std::string::npos);
}

TEST_F(DefaultLoggerTest, RoutedStandardLoggerLinesBecomeRecords) {
  auto h = std::make_shared<RecordingHandler>(Level::Info);
  SetDefault(h);
  RouteStandardLogger();
  EXPECT_EQ(Standard().Flags(), 0);

  // Exactly one trailing line feed is removed: two become one, and a leading one is kept.
  Standard().Print("two line feeds\n\n");
  Standard().Print("none");
  Standard().Print("\nleading");
  ASSERT_EQ(h->records.size(), 3u);
  EXPECT_EQ(h->records[0].message, "two line feeds\n");
  EXPECT_EQ(h->records[1].message, "none");
  EXPECT_EQ(h->records[2].message, "\nleading");
  for (const auto& r : h->records) {
    EXPECT_EQ(r.level, Level::Info);
    EXPECT_FALSE(r.source.has_value());
    EXPECT_TRUE(r.attrs.empty());
  }
  // Once routed, the lines no longer reach the previous output.
  EXPECT_TRUE(captured->Writes().empty());

  // Below the handler's level the line is dropped without a record.
  auto warnOnly = std::make_shared<RecordingHandler>(Level::Warn);
  // Routing is not set up again here: a printed line goes to whichever handler is the default at
  // that moment.
  SetDefault(warnOnly);
  Standard().Print("dropped");
  EXPECT_TRUE(warnOnly->records.empty());
  EXPECT_EQ(warnOnly->enabledCalls, 1);
}

TEST(LineLoggerTest, PrefixFlagsAndLineFeeds) {
  auto out = std::make_shared<CaptureWriter>();
  // A line feed is added just where the text does not end in one: "two\n" stays as it is,
  // "three\n\n" keeps both, and the empty string gives the prefix alone on a line.
  LineLogger plain(out, "p: ", 0);
  plain.Print("one");
  plain.Print("two\n");
  plain.Print("three\n\n");
  plain.Print("");
  EXPECT_EQ(out->All(), "p: one\np: two\np: three\n\np: \n");

  auto dated = std::make_shared<CaptureWriter>();
  LineLogger timed(
      dated, "", LineLogger::Date | LineLogger::Time | LineLogger::Microseconds | LineLogger::UTC);
  timed.Print("x");
  EXPECT_TRUE(std::regex_match(dated->All(),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} x\n)")))
      << dated->All();
}

TEST_F(DefaultLoggerTest, SwappingTheHandlerWhileOthersLog) {
  auto a = std::make_shared<RecordingHandler>();
  auto b = std::make_shared<RecordingHandler>();
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 2; ++t) {
    loggers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) Info("spin", {{"i", i}});
    });
  }
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) SetDefault(i % 2 ? HandlerPtr(a) : HandlerPtr(b));
  });
  // The loggers finish before stop is set, so handlers keep changing for as long as records are
  // written.
  for (auto& t : loggers) t.join();
  stop = true;
  swapper.join();
  SetDefault(nullptr);
  // Every record went to exactly one of the handlers (or to the text form before the first swap).
  std::lock_guard la(a->mu), lb(b->mu);
  // A record lost or handled twice would move the sum away from 2 * 5000 = 10000.
  EXPECT_EQ(a->records.size() + b->records.size() + captured->Writes().size(), 10000u);
}

}  // namespace
}  // namespace platform::log
