/*
 * Tests the logging setup from end to end: the environment chooses level and outputs, InitWith
 * installs the process-wide default logger, and records then travel through the structured calls,
 * InfoLog or ErrorLog to a console, two files and an optional export branch. The fixture gives
 * each test its own directory and a capture writer as console, and undoes the global state
 * afterwards. Most output is compared as whole JSON lines, after the time and source have been
 * replaced by fixed text. Logger and environment belong to the whole process, so these tests
 * cannot run side by side within one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "capture.h"
#include "observability/logging/logger.h"
#include "platform/log/log.h"
#include "platform/log/rotating_file.h"
#include "platform/testing/scoped_env.h"

namespace slideshow::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::log::Level;
using testing::CaptureHandler;
using testing::CaptureWriter;

// SetUp clears these variables, so settings in the shell that runs the tests cannot change the
// expected defaults.
constexpr const char* LogEnvNames[] = {"LOG_LEVEL", "LOG_TO_CONSOLE_ONLY",
                                       "OTEL_EXPORTER_OTLP_ENDPOINT"};

// Replaces the parts that change from run to run: the time, and the "source" object.
std::string normalize(const std::string& line) {
  // Compiled once, as normalize runs for each line. The fraction may be absent or have one to nine
  // digits, and the zone is Z or an offset.
  static const std::regex time(
      R"re("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)")re");
  static const std::regex source(
      R"re("source":\{"function":"[^"]+","file":"[^"]+","line":\d+\})re");
  // Replacing the first match only leaves a second time field visible, so a duplicate would make
  // the comparison fail.
  std::string s =
      std::regex_replace(line, time, R"("time":"T")", std::regex_constants::format_first_only);
  return std::regex_replace(s, source, R"("source":S)");
}

struct Source {
  std::string function;
  std::string file;
  unsigned line = 0;
};

// Empty when the line has no source object, which is expected for InfoLog records. The third group
// holds digits alone, which stoul needs.
std::optional<Source> sourceOf(const std::string& line) {
  static const std::regex source(
      R"re("source":\{"function":"([^"]+)","file":"([^"]+)","line":(\d+)\})re");
  std::smatch m;
  if (!std::regex_search(line, m, source)) return std::nullopt;
  return Source{m[1], m[2], static_cast<unsigned>(std::stoul(m[3]))};
}

// Puts back the line feed that getline removes, so the result can be compared directly with the
// console writes. A missing file gives an empty list.
std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line + "\n");
  return lines;
}

std::vector<std::string> normalized(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(normalize(l));
  return out;
}

platform::log::Context tracedContext() {
  platform::log::Context ctx;
  for (int i = 0; i < 16; ++i) ctx.traceId[i] = static_cast<std::uint8_t>(i + 1);
  for (int i = 0; i < 8; ++i) ctx.spanId[i] = static_cast<std::uint8_t>(0xa0 + i);
  return ctx;
}

// The first line after init in a clean environment. The key level appears twice: first the
// record's own level, then the configured level as an attribute.
const std::string StartLine =
    R"({"time":"T","level":"INFO","source":S,"msg":"Structured logging initialized",)"
    R"("level":"INFO","console_only":false,"otlp_logs_enabled":false})"
    "\n";

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : LogEnvNames) env_.Unset(name);
    // A writable array, because mkdtemp replaces the X characters in place; a string literal could
    // not be passed.
    char tmpl[] = "/tmp/logging_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    allPath = dir + "/logs/all.log";
    errorPath = dir + "/logs/error.log";
  }

  void TearDown() override {
    // Dropping the default logger comes before removing the directory, so that later log calls in
    // the process do not go to files in it.
    platform::log::SetDefault(nullptr);
    platform::log::ResetStandardLogger();
    env_.Restore();
    // Passing an error code keeps remove_all from throwing file system errors out of TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Tests change the environment before calling this, because the start record already depends on
  // it. With no argument there is no export branch.
  platform::ShutdownFunc init(std::function<OTLPLogBranch()> exportBranch = nullptr) {
    return InitWith({allPath, errorPath, console, std::move(exportBranch)});
  }

  std::vector<std::string> consoleLines() const { return console->Lines(); }

  std::string dir;
  std::string allPath;
  std::string errorPath;
  std::shared_ptr<CaptureWriter> console = std::make_shared<CaptureWriter>();

 protected:
  platform::testing::ScopedEnv env_;

 private:
};

TEST_F(LoggingTest, LogLevelFromTheEnvironment) {
  // Names match in any letter case, but spaces are not trimmed. The " ERROR" row proves it, since
  // " INFO" would give Info either way; unknown and empty values fall back to Info.
  const struct {
    const char* value;  // null: unset
    Level want;
  } cases[] = {
      {nullptr, Level::Info},  {"", Level::Info},       {"debug", Level::Debug},
      {"DEBUG", Level::Debug}, {"info", Level::Info},   {"Warning", Level::Warn},
      {"warn", Level::Warn},   {"WARN", Level::Warn},   {"error", Level::Error},
      {" INFO", Level::Info},  {" ERROR", Level::Info}, {"TRACE", Level::Info},
  };
  for (const auto& c : cases) {
    if (c.value) {
      env_.Set("LOG_LEVEL", c.value);
    } else {
      env_.Unset("LOG_LEVEL");
    }
    EXPECT_EQ(getLogLevel(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(LoggingTest, ConsoleOnlyFromTheEnvironment) {
  // Unlike the level, this value is case-sensitive: "true" and "1" switch it on, and the other
  // listed forms, padded ones included, leave it off.
  const struct {
    const char* value;
    bool want;
  } cases[] = {
      {nullptr, false}, {"true", true}, {"1", true}, {"True", false},  {"TRUE", false},
      {"yes", false},   {"0", false},   {"", false}, {" true", false}, {"1 ", false},
  };
  for (const auto& c : cases) {
    if (c.value) {
      env_.Set("LOG_TO_CONSOLE_ONLY", c.value);
    } else {
      env_.Unset("LOG_TO_CONSOLE_ONLY");
    }
    EXPECT_EQ(getLogToConsoleOnly(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(LoggingTest, StartRecordGoesToConsoleAndTheAllRecordsFile) {
  auto shutdown = init();
  const auto lines = consoleLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(normalize(lines[0]), StartLine) << lines[0];
  EXPECT_EQ(fileLines(allPath), lines) << "the same bytes in the file";
  EXPECT_FALSE(fs::exists(errorPath)) << "opened at the first ERROR record";
  // The start record is logged from inside the logging module, so its source names that file and
  // not the test.
  const auto src = sourceOf(lines[0]);
  ASSERT_TRUE(src);
  EXPECT_TRUE(src->file.ends_with("observability/logging/logger.cpp")) << src->file;
  ASSERT_TRUE(shutdown);
  EXPECT_TRUE(shutdown(std::chrono::steady_clock::now() + 1s).has_value());
}

TEST_F(LoggingTest, ConsoleOnlyOpensNoFileAndWritesEachErrorOnce) {
  env_.Set("LOG_TO_CONSOLE_ONLY", "true");
  init();
  platform::log::Info("info");
  platform::log::Error("failure");
  ErrorLog("error log {}", 1);
  const auto lines = normalized(consoleLines());
  // One start record plus one line for each of the three calls; an error written by two branches
  // would raise the count.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(R"("console_only":true)"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], R"({"time":"T","level":"INFO","source":S,"msg":"info"})"
                      "\n");
  EXPECT_EQ(lines[2], R"({"time":"T","level":"ERROR","source":S,"msg":"failure"})"
                      "\n");
  EXPECT_EQ(lines[3], R"({"time":"T","level":"ERROR","source":S,"msg":"error log 1"})"
                      "\n");
  EXPECT_FALSE(fs::exists(dir + "/logs"));
}

TEST_F(LoggingTest, LevelErrorWritesOnlyErrorsToConsoleAndBothFiles) {
  env_.Set("LOG_LEVEL", "ERROR");
  init();
  EXPECT_FALSE(InfoLogEnabled());
  platform::log::Info("info");
  platform::log::Warn("warn");
  InfoLog("info log");
  EXPECT_TRUE(consoleLines().empty()) << "not even the start record";
  EXPECT_FALSE(fs::exists(allPath));
  EXPECT_FALSE(fs::exists(errorPath));

  // One ERROR record produces identical bytes in three places: the console, the all-records file
  // and the error file.
  platform::log::Error("failure", {{"code", 7}});
  const auto lines = consoleLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(normalize(lines[0]),
            R"({"time":"T","level":"ERROR","source":S,"msg":"failure","code":7})"
            "\n");
  EXPECT_EQ(fileLines(allPath), lines);
  EXPECT_EQ(fileLines(errorPath), lines);
}

TEST_F(LoggingTest, DebugLevelStillKeepsTheErrorFileToErrors) {
  env_.Set("LOG_LEVEL", "debug");
  init();
  platform::log::Debug("d");
  platform::log::Info("i");
  platform::log::Warn("w");
  platform::log::Error("e");
  ErrorLog("el");
  InfoLog("il");

  const auto lines = normalized(consoleLines());
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines[0].find(R"("msg":"Structured logging initialized","level":"DEBUG")"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1], R"({"time":"T","level":"DEBUG","source":S,"msg":"d"})"
                      "\n");
  // InfoLog records carry no source, unlike those of ErrorLog and the structured calls.
  EXPECT_EQ(lines[6], R"({"time":"T","level":"INFO","msg":"il"})"
                      "\n");
  EXPECT_EQ(normalized(fileLines(allPath)), lines);
  // LOG_LEVEL does not lower the error file's threshold: of the seven lines it gets "e" and "el".
  EXPECT_EQ(normalized(fileLines(errorPath)),
            (std::vector<std::string>{R"({"time":"T","level":"ERROR","source":S,"msg":"e"})"
                                      "\n",
                                      R"({"time":"T","level":"ERROR","source":S,"msg":"el"})"
                                      "\n"}));
}

TEST_F(LoggingTest, InfoAndErrorLogLineFeeds) {
  init();
  InfoLog("text\n\n");
  ErrorLog("text\n\n");
  InfoLog("\nleading");
  ErrorLog("\nleading");
  InfoLog("plain {}", "text");
  const auto lines = consoleLines();
  ASSERT_EQ(lines.size(), 6u);
  // InfoLog drops one trailing line feed, so two become one, while ErrorLog drops both. Leading
  // line feeds stay in either.
  EXPECT_EQ(normalize(lines[1]), R"({"time":"T","level":"INFO","msg":"text\n"})"
                                 "\n");
  EXPECT_EQ(normalize(lines[2]), R"({"time":"T","level":"ERROR","source":S,"msg":"text"})"
                                 "\n");
  EXPECT_EQ(normalize(lines[3]), R"({"time":"T","level":"INFO","msg":"\nleading"})"
                                 "\n");
  EXPECT_EQ(normalize(lines[4]), R"({"time":"T","level":"ERROR","source":S,"msg":"\nleading"})"
                                 "\n");
  EXPECT_EQ(normalize(lines[5]), R"({"time":"T","level":"INFO","msg":"plain text"})"
                                 "\n");
}

TEST_F(LoggingTest, CallerLocationsOfTheThreeWaysToLog) {
  init();
  InfoLog("from the info log");
  ErrorLog("from the error log");
  // Adds one because the logging call is on the next line; anything inserted between the two
  // breaks the check.
  const unsigned line = std::source_location::current().line() + 1;
  platform::log::Warn("from a structured call");

  const auto lines = consoleLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_FALSE(sourceOf(lines[1])) << "info-log records carry no source: " << lines[1];

  const auto errorSource = sourceOf(lines[2]);
  ASSERT_TRUE(errorSource) << lines[2];
  // ErrorLog goes through an intermediate writer, so its source names that writer in logger.cpp,
  // not the calling test.
  EXPECT_NE(errorSource->function.find("slogWriter"), std::string::npos) << errorSource->function;
  EXPECT_TRUE(errorSource->file.ends_with("observability/logging/logger.cpp")) << errorSource->file;

  const auto callSource = sourceOf(lines[3]);
  ASSERT_TRUE(callSource) << lines[3];
  EXPECT_EQ(callSource->file, __FILE__);
  EXPECT_EQ(callSource->line, line);
  EXPECT_NE(callSource->function.find("CallerLocationsOfTheThreeWaysToLog"), std::string::npos)
      << callSource->function;
}

TEST_F(LoggingTest, AttributeValuesAndMessageEscaping) {
  init();
  // Durations come out in nanoseconds, so 1500 ms becomes 1500000000. Quotes are escaped, but <, >
  // and & stay as they are.
  platform::log::Info("a <b> & \"c\"", {{"elapsed", 1500ms},
                                        {"error", platform::Error("connection refused")},
                                        {"client_id", std::int64_t{-1}},
                                        {"ok", true}});
  const auto lines = consoleLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(normalize(lines[1]),
            R"({"time":"T","level":"INFO","source":S,"msg":"a <b> & \"c\"",)"
            R"("elapsed":1500000000,"error":"connection refused","client_id":-1,"ok":true})"
            "\n");
}

TEST_F(LoggingTest, TraceKeysOnlyForAValidTraceInBothJsonBranches) {
  init();
  platform::log::Context zero;
  zero.spanId = {1, 2, 3, 4, 5, 6, 7, 8};
  platform::log::Error("no context");
  platform::log::Error(zero, "zero trace");
  platform::log::Error(tracedContext(), "traced", {{"k", "v"}});

  const std::string traced =
      R"({"time":"T","level":"ERROR","source":S,"msg":"traced","k":"v",)"
      R"("trace_id":"0102030405060708090a0b0c0d0e0f10","span_id":"a0a1a2a3a4a5a6a7"})"
      "\n";
  const std::vector<std::string> want = {
      R"({"time":"T","level":"ERROR","source":S,"msg":"no context"})"
      "\n",
      R"({"time":"T","level":"ERROR","source":S,"msg":"zero trace"})"
      "\n",
      traced};
  auto lines = normalized(consoleLines());
  ASSERT_EQ(lines.size(), 4u);
  // The start record is INFO and so missing from the error file; removing it lets one expected
  // list serve both outputs.
  lines.erase(lines.begin());
  EXPECT_EQ(lines, want);
  EXPECT_EQ(normalized(fileLines(errorPath)), want);
}

TEST_F(LoggingTest, ExportBranchReceivesEveryLevel) {
  // The variable limits the console and the files. The export branch goes by its own handler's
  // level, here Debug.
  env_.Set("LOG_LEVEL", "ERROR");
  auto exported = std::make_shared<CaptureHandler>(Level::Debug);
  bool shutDown = false;
  auto shutdown = init([&] {
    OTLPLogBranch b;
    b.handler = exported;
    // Captures shutDown by reference, so the shutdown function must run before the test returns.
    b.shutdown = [&](std::chrono::steady_clock::time_point) -> platform::Result<> {
      shutDown = true;
      return {};
    };
    return b;
  });
  // Info is enabled although the JSON branches start at ERROR, because one accepting branch is
  // enough.
  EXPECT_TRUE(InfoLogEnabled());
  InfoLog("info line\n");
  platform::log::Debug("debug record");
  platform::log::Error("error record");

  const auto records = exported->Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].message, "Structured logging initialized");
  ASSERT_EQ(records[0].attrs.size(), 3u);
  EXPECT_EQ(records[0].attrs[0].key, "level");
  EXPECT_EQ(records[0].attrs[0].value.Str(), "ERROR");
  EXPECT_EQ(records[0].attrs[1].key, "console_only");
  EXPECT_FALSE(records[0].attrs[1].value.Bool());
  EXPECT_EQ(records[0].attrs[2].key, "otlp_logs_enabled");
  EXPECT_TRUE(records[0].attrs[2].value.Bool());
  EXPECT_EQ(records[1].message, "info line");
  EXPECT_EQ(records[1].level, Level::Info);
  EXPECT_FALSE(records[1].source.has_value());
  EXPECT_EQ(records[2].level, Level::Debug);
  EXPECT_EQ(records[3].level, Level::Error);

  ASSERT_EQ(consoleLines().size(), 1u) << "only the ERROR record reaches the JSON branches";
  EXPECT_NE(consoleLines()[0].find(R"("msg":"error record")"), std::string::npos);

  ASSERT_TRUE(shutdown(std::chrono::steady_clock::now() + 1s).has_value());
  EXPECT_TRUE(shutDown);
}

TEST_F(LoggingTest, InfoLogDroppedWhenNoBranchTakesInfo) {
  env_.Set("LOG_LEVEL", "warn");
  init();
  EXPECT_FALSE(InfoLogEnabled());
  EXPECT_TRUE(ErrorLogEnabled());
  InfoLog("dropped {}", 1);
  platform::log::Warn("kept");
  const auto lines = consoleLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("msg":"kept")"), std::string::npos);
}

// A line the all-records file cannot take still reaches the console; the file is tried again.
TEST_F(LoggingTest, UnwritableLogDirectoryStillReachesTheConsole) {
  { std::ofstream blocker(dir + "/logs"); }  // a file where the directory should be
  init();
  platform::log::Info("first");
  ErrorLog("first error");
  // The files cannot be opened, yet the console has the start record and both messages.
  auto lines = normalized(consoleLines());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], StartLine);
  EXPECT_EQ(lines[1], R"({"time":"T","level":"INFO","source":S,"msg":"first"})"
                      "\n");

  fs::remove(dir + "/logs");
  // The files are tried again at most once a second: whatever comes after that reaches them.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  platform::log::Info("second");
  ErrorLog("second error");
  // Lines logged while the files were unavailable are not written later: the start record, "first"
  // and "first error" are absent.
  EXPECT_EQ(
      normalized(fileLines(allPath)),
      (std::vector<std::string>{R"({"time":"T","level":"INFO","source":S,"msg":"second"})"
                                "\n",
                                R"({"time":"T","level":"ERROR","source":S,"msg":"second error"})"
                                "\n"}));
  EXPECT_EQ(
      normalized(fileLines(errorPath)),
      std::vector<std::string>{R"({"time":"T","level":"ERROR","source":S,"msg":"second error"})"
                               "\n"});
  EXPECT_EQ(consoleLines().size(), 5u);
}

// Backups of `path` present in its directory, oldest first.
std::vector<std::string> backupsOf(const std::string& path) {
  const fs::path p(path);
  // For all.log the stem is "all-", and a backup name has 4 + 23 + 4 = 31 characters. A name such
  // as all-old.log, with 11, is passed over.
  const std::string stem = p.stem().string() + "-";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(p.parent_path())) {
    const std::string n = e.path().filename().string();
    // name-YYYY-MM-DDTHH-MM-SS.mmm.log
    if (n.starts_with(stem) && n.ends_with(".log") && n.size() == stem.size() + 23 + 4) {
      names.push_back(n);
    }
  }
  // Timestamps have a fixed width with the largest unit first, so sorting by text is sorting by
  // time; directory_iterator gives no order of its own.
  std::sort(names.begin(), names.end());
  return names;
}

// Waits for the background clean-up, which runs off the logging path.
bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // A last check after the deadline catches a result that arrived during the final sleep.
  return done();
}

// Asks the writer itself for the name, so the prepared backups follow the format that its clean-up
// recognises.
std::string backupName(const std::string& path, std::chrono::system_clock::time_point t) {
  platform::log::RotatingFileOptions o;
  o.path = path;
  return fs::path(platform::log::RotatingFileWriter(std::move(o)).BackupName(t))
      .filename()
      .string();
}

void sparseFile(const std::string& path, std::uintmax_t size) {
  { std::ofstream create(path); }
  // Sets the length without writing the data, so a file near 500 MiB is quick to make. resize_file
  // needs an existing file, hence the creation above.
  fs::resize_file(path, size);
}

TEST_F(LoggingTest, SizeLimitsAndRetentionOfBothFiles) {
  fs::create_directories(dir + "/logs");
  const auto now = std::chrono::system_clock::now();
  // All-records file: 10 bytes short of 500 MiB, two backups already there.
  sparseFile(allPath, 524'288'000 - 10);
  const std::string allOld = backupName(allPath, now - 2h);
  const std::string allNewer = backupName(allPath, now - 1h);
  sparseFile(dir + "/logs/" + allOld, 1);
  sparseFile(dir + "/logs/" + allNewer, 1);
  // Error-records file: 10 bytes short of 20 MiB; five recent backups and one a year old.
  sparseFile(errorPath, 20'971'520 - 10);
  // Filled from newest to oldest: front is one hour old and back five hours.
  std::vector<std::string> errorRecent;
  for (int i = 1; i <= 5; ++i) {
    errorRecent.push_back(backupName(errorPath, now - std::chrono::hours(i)));
    sparseFile(dir + "/logs/" + errorRecent.back(), 1);
  }
  const std::string errorYearOld = backupName(errorPath, now - std::chrono::days(366));
  sparseFile(dir + "/logs/" + errorYearOld, 1);
  // Not a backup name, so the clean-up must leave it alone.
  sparseFile(dir + "/logs/all-old.log", 1);

  init();  // the start record does not fit: the all-records file rotates first
  EXPECT_EQ(fileLines(allPath), consoleLines());
  // Two old backups plus the rotated file make three; one is removed, leaving the rotated file and
  // allNewer.
  EXPECT_TRUE(waitFor([&] { return backupsOf(allPath).size() == 2; })) << backupsOf(allPath).size();
  auto all = backupsOf(allPath);
  EXPECT_EQ(std::count(all.begin(), all.end(), allOld), 0) << "the oldest backup is removed";
  EXPECT_EQ(std::count(all.begin(), all.end(), allNewer), 1);
  EXPECT_TRUE(fs::exists(dir + "/logs/all-old.log"));

  // The file is 20,971,510 bytes long and the line is longer than the 10 bytes left, so the file
  // rotates before the write.
  platform::log::Error("rotates the error file");
  ASSERT_EQ(fileLines(errorPath).size(), 1u);
  // Six recent backups now: five are kept, and the year-old one goes by age as well.
  EXPECT_TRUE(waitFor([&] { return backupsOf(errorPath).size() == 5; }))
      << backupsOf(errorPath).size();
  auto errors = backupsOf(errorPath);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), errorYearOld), 0);
  // With the rotated file as the newest, the five-hour-old backup is sixth and goes by count.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), errorRecent.back()), 0);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), errorRecent.front()), 1);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(fs::file_size(dir + "/logs/" + errors.back()), 20'971'520u - 10)
      << "the newest backup is the rotated file";
}

TEST_F(LoggingTest, ConcurrentLoggersNeverInterleaveLines) {
  init();
  constexpr int threadCount = 4;
  constexpr int perThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < perThread; ++i) {
        switch (i % 3) {
          case 0:
            platform::log::Info("structured", {{"thread", t}, {"i", i}});
            break;
          case 1:
            InfoLog("info log {} {}", t, i);
            break;
          default:
            ErrorLog("error log {} {}", t, i);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto all = fileLines(allPath);
  // One start record plus 4 * 300 lines makes 1201.
  EXPECT_EQ(all.size(), 1u + threadCount * perThread);
  EXPECT_EQ(consoleLines().size(), all.size());
  // The part before msg may hold the source object, which InfoLog lines lack; after msg no brace
  // may come before the closing one.
  static const std::regex shape(
      R"re(\{"time":"[^"]+","level":"(INFO|ERROR)".*"msg":"[^"]+"[^{}]*\}\n)re");
  for (const auto& l : all) ASSERT_TRUE(std::regex_match(l, shape)) << l;
  // ErrorLog is called where i % 3 is 2, which is 100 of 300 rounds, so four threads give 400
  // lines.
  EXPECT_EQ(fileLines(errorPath).size(), static_cast<std::size_t>(threadCount * perThread / 3));
}

TEST_F(LoggingTest, BeforeInitLinesArePlainTextOnStandardError) {
  platform::log::SetDefault(nullptr);
  auto stderrCapture = std::make_shared<CaptureWriter>();
  // With no default logger, records fall through to the standard logger, whose output is
  // redirected here; TearDown resets it.
  platform::log::Standard().SetOutput(stderrCapture);
  InfoLog("hello {}", 1);
  ErrorLog("bad {}\n", 2);
  platform::log::Info("structured", {{"key", "a value"}});
  const auto lines = stderrCapture->Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string date = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(date + "hello 1\n"))) << lines[0];
  // ErrorLog adds the word ERROR here, while InfoLog adds no level. The trailing line feed in the
  // format is not doubled.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(date + "ERROR bad 2\n"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(date + "INFO structured key=\"a value\"\n")))
      << lines[2];
}

}  // namespace
}  // namespace slideshow::logging
