/*
 * Sends records through the logging pipeline to a local OTLP receiver and compares what arrives
 * there with what a capture writer in place of the console gets. The fixture clears the relevant
 * environment variables, and each test sets the ones it needs before it builds the pipeline or the
 * export branch. Exported requests are flattened into a list of records and looked up by message
 * text. The default logger, the logger provider and the environment are shared by the whole
 * process, so teardown resets them after each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "observability/logging/logger.h"
#include "platform/log/log.h"
#include "platform/otel/logs.h"
#include "platform/testing/scoped_env.h"
#include "support/otlp_receiver.h"

namespace slideshow::logging {
namespace {

namespace fs = std::filesystem;
namespace slog = platform::log;
namespace pb = opentelemetry::proto;
using namespace std::chrono_literals;

// SetUp unsets these, so values from the developer's shell or the build machine cannot switch
// export on or change the level behind a test's back.
const char* const LogEnvNames[] = {"LOG_LEVEL",
                                   "LOG_TO_CONSOLE_ONLY",
                                   "OTEL_EXPORTER_OTLP_ENDPOINT",
                                   "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT",
                                   "OTEL_EXPORTER_OTLP_INSECURE",
                                   "OTEL_BLRP_SCHEDULE_DELAY",
                                   "OTEL_SERVICE_NAME",
                                   "OTEL_RESOURCE_ATTRIBUTES"};

// Copies the records out of every request, whatever batches they came in. `scope`, if given, ends
// up with the scope name of the last record visited and stays untouched when there are none.
std::vector<pb::logs::v1::LogRecord> exported(const test_support::OtlpReceiver& receiver,
                                              std::string* scope = nullptr) {
  std::vector<pb::logs::v1::LogRecord> out;
  for (const auto& call : receiver.LogsCalls())
    for (const auto& rl : call.request.resource_logs())
      for (const auto& sl : rl.scope_logs())
        for (const auto& r : sl.log_records()) {
          out.push_back(r);
          if (scope) *scope = sl.scope().name();
        }
  return out;
}

// The pointer refers into `records`, so it is valid only while that vector lives unchanged. The
// first match wins; null means no record has this body.
const pb::logs::v1::LogRecord* withBody(const std::vector<pb::logs::v1::LogRecord>& records,
                                        const std::string& body) {
  for (const auto& r : records)
    if (r.body().string_value() == body) return &r;
  return nullptr;
}

class OTLPLogExport : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : LogEnvNames) env_.Unset(name);
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/logging_otlp_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Process-wide logging is reset before the directory of its log files is removed.
    slog::SetDefault(nullptr);
    slog::ResetStandardLogger();
    platform::otel::SetLoggerProvider(nullptr);
    env_.Restore();
    std::error_code ec;
    // The error_code overload does not throw on a filesystem error, so a failed cleanup does not
    // fail the test.
    fs::remove_all(dir_, ec);
  }

  platform::ShutdownFunc init() {
    return InitWith({dir_ + "/all.log", dir_ + "/error.log", console_, nullptr});
  }

  std::string dir_;
  std::shared_ptr<testing::CaptureWriter> console_ = std::make_shared<testing::CaptureWriter>();
  platform::testing::ScopedEnv env_;
};

// LOG_LEVEL=ERROR limits the console but not the export: four records reach the receiver while the
// console gets one line.
TEST_F(OTLPLogExport, ExportsEveryLevelWithTraceContextUntilShutdown) {
  test_support::OtlpReceiver receiver;
  env_.Set("OTEL_EXPORTER_OTLP_ENDPOINT", receiver.Endpoint());
  env_.Set("LOG_LEVEL", "ERROR");
  // A short batch delay lets the records arrive soon, without a flush or shutdown.
  env_.Set("OTEL_BLRP_SCHEDULE_DELAY", "50");

  ::testing::internal::CaptureStderr();
  auto shutdown = init();
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  // Set up before the JSON pipeline: its own record is a plain line on standard error.
  EXPECT_NE(
      stderrText.find(" INFO OpenTelemetry log export active endpoint=" + receiver.Endpoint()),
      std::string::npos)
      << stderrText;

  slog::Context ctx;
  // The ids become the bytes 10 to 1f and a0 to a7, all different, so a swapped or truncated id
  // would fail the comparisons below.
  for (int i = 0; i < 16; ++i) ctx.traceId[i] = static_cast<std::uint8_t>(0x10 + i);
  for (int i = 0; i < 8; ++i) ctx.spanId[i] = static_cast<std::uint8_t>(0xa0 + i);
  ctx.traceFlags = 1;
  slog::Info(ctx, "below the console level",
             {{"user", "ada"}, {"count", 3}, slog::Group("req", {{"path", "/x"}, {"ok", true}})});
  slog::Warn("a warning");
  slog::Error("an error");

  ASSERT_TRUE(receiver.WaitForLogRecords(4));  // the start record and the three above
  std::string scope;
  const auto records = exported(receiver, &scope);
  EXPECT_EQ(scope, "slideshowSocket");

  const auto* start = withBody(records, "Structured logging initialized");
  ASSERT_NE(start, nullptr) << "the start record is exported whatever LOG_LEVEL says";
  // OTLP severity numbers: 9 is INFO, 13 is WARN and 17 is ERROR.
  EXPECT_EQ(start->severity_number(), 9);

  const auto* info = withBody(records, "below the console level");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->severity_number(), 9);
  EXPECT_EQ(info->severity_text(), "INFO");
  EXPECT_EQ(info->trace_id(), std::string("\x10\x11\x12\x13\x14\x15\x16\x17"
                                          "\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
                                          16));
  EXPECT_EQ(info->span_id(), std::string("\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7", 8));
  EXPECT_GT(info->time_unix_nano(), 0u);
  ASSERT_EQ(info->attributes_size(), 3);
  EXPECT_EQ(info->attributes(0).key(), "user");
  EXPECT_EQ(info->attributes(0).value().string_value(), "ada");
  EXPECT_EQ(info->attributes(1).key(), "count");
  EXPECT_EQ(info->attributes(1).value().int_value(), 3);
  EXPECT_EQ(info->attributes(2).key(), "req");
  const auto& group = info->attributes(2).value().kvlist_value();
  ASSERT_EQ(group.values_size(), 2);
  EXPECT_EQ(group.values(0).key(), "path");
  EXPECT_EQ(group.values(0).value().string_value(), "/x");
  EXPECT_EQ(group.values(1).key(), "ok");
  EXPECT_TRUE(group.values(1).value().bool_value());

  const auto* warn = withBody(records, "a warning");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->severity_number(), 13);
  EXPECT_EQ(warn->severity_text(), "WARN");
  // The warning was logged without a context. An absent trace id and one of sixteen zero bytes
  // both count as none.
  EXPECT_TRUE(warn->trace_id().empty() || warn->trace_id() == std::string(16, '\0'));
  const auto* error = withBody(records, "an error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->severity_number(), 17);
  EXPECT_EQ(error->severity_text(), "ERROR");

  // Only the ERROR record reached the console at level ERROR.
  const auto lines = console_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"an error\""), std::string::npos);

  ASSERT_TRUE(shutdown(std::chrono::steady_clock::now() + 10s));
  // Counted after shutdown, so records that shutdown itself delivers are already in `before` and
  // cannot pass for a new one.
  const auto before = exported(receiver).size();
  slog::Error("after shutdown");
  // When the test passes, this waits out the full 500 ms.
  EXPECT_FALSE(receiver.WaitForLogRecords(before + 1, 500ms));
  EXPECT_EQ(withBody(exported(receiver), "after shutdown"), nullptr);
  // The two lines are "an error" and "after shutdown".
  EXPECT_EQ(console_->Lines().size(), 2u) << "the JSON branches still write";
}

// Only the general endpoint switches log export on: with it empty, a logs-specific endpoint that
// points at a live receiver is not enough.
TEST_F(OTLPLogExport, NoEndpointNoBranch) {
  test_support::OtlpReceiver receiver;
  env_.Set("OTEL_EXPORTER_OTLP_ENDPOINT", "");
  env_.Set("OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", receiver.Endpoint());
  ::testing::internal::CaptureStderr();
  auto branch = initOTLPLogHandler();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing is logged";
  EXPECT_EQ(branch.handler, nullptr);
  // The shutdown function is set even without a handler, so a caller can run it without checking
  // whether export is on.
  ASSERT_TRUE(branch.shutdown);
  EXPECT_TRUE(branch.shutdown(std::chrono::steady_clock::now() + 1s));
}

}  // namespace
}  // namespace slideshow::logging
