// Logs: values with nested maps, the logger provider, the batching processor's limits and
// OTLP/gRPC export to a real gRPC server speaking the collector's protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "platform/otel/logger_provider.h"
#include "platform/otel/logs.h"
#include "platform/otel/otlp_exporter.h"
#include "support/otlp_receiver.h"
#include "test_helpers.h"

namespace platform::otel {
namespace {

using namespace std::chrono_literals;
using platform::otel::testing::ErrorCapture;
using platform::otel::testing::In;
using platform::otel::testing::ScopedEnv;
using test_support::OtlpReceiver;
namespace pb_logs = opentelemetry::proto::logs::v1;
namespace pb_common = opentelemetry::proto::common::v1;

constexpr const char* SchemaURL = "https://opentelemetry.io/schemas/1.24.0";

// Blocks every export until released; counts what it got.
class GateExporter final : public LogRecordExporter {
 public:
  // entered_ stays true once set, so WaitEntered also succeeds after the first export has left.
  // received_ grows only past the gate, which keeps a held batch out of Received.
  Result<> Export(std::vector<LogData> batch, Deadline) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    received_ += batch.size();
    return {};
  }
  // Opens the gate so that a shutdown is not held up by an export still waiting in it. The gate
  // opens for good: later exports pass straight through.
  Result<> Shutdown(Deadline) override {
    Open();
    return {};
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return entered_; });
  }
  std::size_t Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  bool entered_ = false;
  std::size_t received_ = 0;
};

// Gives the first match as a pointer into attrs, so the message must outlive it; nullptr means the
// key is missing.
const pb_common::AnyValue* attribute(
    const google::protobuf::RepeatedPtrField<pb_common::KeyValue>& attrs, const std::string& key) {
  for (const auto& kv : attrs)
    if (kv.key() == key) return &kv.value();
  return nullptr;
}

// Protobuf carries ids as raw bytes, not hex, so an id is compared through a string of its bytes.
std::string bytes(const auto& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

std::vector<pb_logs::LogRecord> allRecords(const OtlpReceiver& receiver) {
  std::vector<pb_logs::LogRecord> out;
  for (const auto& call : receiver.LogsCalls())
    for (const auto& rl : call.request.resource_logs())
      for (const auto& sl : rl.scope_logs())
        for (const auto& r : sl.log_records()) out.push_back(r);
  return out;
}

// Points the exporter at the test's receiver and unsets the other variables that could redirect or
// alter it. MakeOtlpLogExporter takes no arguments, so a ScopedEnv with this map must be in place
// before the Pipeline is built.
std::map<std::string, std::optional<std::string>> exporterEnv(const OtlpReceiver& receiver) {
  return {{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.Endpoint()},
          {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", std::nullopt},
          {"OTEL_EXPORTER_OTLP_INSECURE", std::nullopt},
          {"OTEL_EXPORTER_OTLP_HEADERS", std::nullopt},
          {"OTEL_EXPORTER_OTLP_TIMEOUT", std::nullopt},
          {"OTEL_EXPORTER_OTLP_LOGS_TIMEOUT", std::nullopt},
          {"OTEL_EXPORTER_OTLP_COMPRESSION", std::nullopt},
          {"OTEL_RESOURCE_ATTRIBUTES", std::nullopt},
          {"OTEL_SERVICE_NAME", std::nullopt}};
}

// Joins exporter, processor, provider and logger as an application would. The default delay of 1 h
// leaves sending to a flush, a full batch or a shutdown, so a test decides when records go out.
struct Pipeline {
  explicit Pipeline(BatchOptions options = BatchOptions{.scheduleDelay = 1h}) {
    auto exporter = MakeOtlpLogExporter();
    // Throws because GoogleTest's ASSERT macros cannot be used in a constructor.
    if (!exporter) throw std::runtime_error(exporter.error().message);
    processor = std::make_shared<BatchLogRecordProcessor>(*exporter, options);
    provider = SdkLoggerProvider::Create(
        {.resource = Resource({{"service.instance.id", "host-1"}}, SchemaURL),
         .processors = {processor}});
    logger = provider->GetLogger("slideshowSocket");
  }
  // Bounded and with its result ignored, as a test may already have shut the provider down or left
  // the collector hanging.
  ~Pipeline() { (void)provider->Shutdown(In(5s)); }

  std::shared_ptr<BatchLogRecordProcessor> processor;
  std::shared_ptr<SdkLoggerProvider> provider;
  std::shared_ptr<Logger> logger;
};

TEST(Logs, ValuesKeepTheirShape) {
  LogValue fromAttribute(AttributeValue(std::vector<std::int64_t>{1, 2}));
  ASSERT_EQ(fromAttribute.Items().size(), 2u);
  EXPECT_EQ(*fromAttribute.Items()[1].If<std::int64_t>(), 2);
  EXPECT_EQ(*LogValue(AttributeValue("text")).If<std::string>(), "text");
  // 2^63 is one more than INT64_MAX; the value is clamped to the maximum instead of wrapping to a
  // negative number.
  EXPECT_EQ(*LogValue(std::uint64_t{1} << 63).If<std::int64_t>(), INT64_MAX);

  auto map = LogValue::MakeMap({{"a", 1}, {"inner", LogValue::MakeMap({{"b", true}})}});
  ASSERT_EQ(map.Members().size(), 2u);
  EXPECT_EQ(map.Members()[1].key, "inner");
  EXPECT_TRUE(*map.Members()[1].value.Members()[0].value.If<bool>());
  const LogValue copy = map;  // copies share the members
  // Equal addresses prove the sharing; a deep copy would have equal contents at another address.
  EXPECT_EQ(&copy.Members(), &map.Members());
  EXPECT_TRUE(LogValue().Empty());
  // Asking a number for members gives an empty list, so callers need not check the kind first.
  EXPECT_TRUE(LogValue(5).Members().empty());
}

TEST(Logs, BatchSettingsFromTheEnvironment) {
  {
    // The inner scope ends this ScopedEnv before the second one is made, so the two sets of
    // variables do not overlap.
    ScopedEnv env({{"OTEL_BLRP_SCHEDULE_DELAY", std::nullopt},
                   {"OTEL_BLRP_EXPORT_TIMEOUT", std::nullopt},
                   {"OTEL_BLRP_MAX_QUEUE_SIZE", std::nullopt},
                   {"OTEL_BLRP_MAX_EXPORT_BATCH_SIZE", std::nullopt}});
    const auto options = LogBatchOptionsFromEnv();
    EXPECT_EQ(options.maxQueueSize, 2048u);
    EXPECT_EQ(options.maxExportBatchSize, 512u);
    EXPECT_EQ(options.scheduleDelay, 1000ms);
    EXPECT_EQ(options.exportTimeout, 30000ms);
  }
  ScopedEnv env({{"OTEL_BLRP_SCHEDULE_DELAY", "200"},
                 {"OTEL_BLRP_EXPORT_TIMEOUT", "5000"},
                 {"OTEL_BLRP_MAX_QUEUE_SIZE", "100"},
                 {"OTEL_BLRP_MAX_EXPORT_BATCH_SIZE", "10"},
                 {"OTEL_BSP_MAX_QUEUE_SIZE", "7"}});  // the span processor's, not ours
  const auto options = LogBatchOptionsFromEnv();
  EXPECT_EQ(options.maxQueueSize, 100u);
  EXPECT_EQ(options.maxExportBatchSize, 10u);
  EXPECT_EQ(options.scheduleDelay, 200ms);
  EXPECT_EQ(options.exportTimeout, 5000ms);
}

TEST(Logs, NoopAndShutDownProvidersDropRecords) {
  // The provider is process-wide, so the test starts from the no-op one and puts it back at the
  // end; nullptr stands for it.
  SetLoggerProvider(nullptr);
  EXPECT_EQ(GetLoggerProvider(), NoopLoggerProvider());
  auto noop = GetLoggerProvider()->GetLogger("slideshowSocket");
  EXPECT_FALSE(noop->Enabled());
  noop->Emit(LogRecord{});

  auto gate = std::make_shared<GateExporter>();
  gate->Open();
  auto processor = std::make_shared<BatchLogRecordProcessor>(gate, BatchOptions{});
  auto provider = SdkLoggerProvider::Create({.processors = {processor}});
  SetLoggerProvider(provider);
  EXPECT_EQ(GetLoggerProvider(), provider);
  auto logger = GetLoggerProvider()->GetLogger("slideshowSocket");
  EXPECT_TRUE(logger->Enabled());
  logger->Emit(LogRecord{.body = "kept"});
  // Shutdown has to drain the queue before it returns, as Received is read straight after without
  // a wait.
  ASSERT_TRUE(provider->Shutdown(In(10s)));
  EXPECT_EQ(gate->Received(), 1u);
  // The logger was fetched before the shutdown, so it must follow the provider's state rather than
  // keep what it saw at creation.
  EXPECT_FALSE(logger->Enabled());
  logger->Emit(LogRecord{.body = "after shutdown"});
  EXPECT_EQ(processor->DroppedRecords(), 0u);  // never reached the processor
  SetLoggerProvider(nullptr);
}

TEST(Logs, QueueIsBoundedAndDropsWhatDoesNotFit) {
  auto gate = std::make_shared<GateExporter>();
  auto processor = std::make_shared<BatchLogRecordProcessor>(
      gate, BatchOptions{.maxQueueSize = 8, .maxExportBatchSize = 4, .scheduleDelay = 1ms});
  auto provider = SdkLoggerProvider::Create({.processors = {processor}});
  auto logger = provider->GetLogger("l");

  logger->Emit(LogRecord{.body = "first"});
  // Without this wait the first record could still fill one of the 8 slots, leaving room for 7
  // more and 93 drops.
  ASSERT_TRUE(gate->WaitEntered());  // the worker is stuck in an export
  for (int i = 0; i < 100; ++i) logger->Emit(LogRecord{.body = "more"});
  EXPECT_EQ(processor->DroppedRecords(), 92u);  // only the queue's 8 were kept

  gate->Open();
  ASSERT_TRUE(provider->Shutdown(In(10s)));
  // One record was held in the export and 8 were queued, and the shutdown sends them all: 1 + 8 =
  // 9.
  EXPECT_EQ(gate->Received(), 9u);
}

TEST(Logs, ExportsRecordsWithSeverityBodyAttributesAndTraceContext) {
  // The order of these three matters: the environment needs the receiver's endpoint and the
  // pipeline needs the environment. Destruction runs backwards, so the pipeline shuts down while
  // its receiver still exists.
  OtlpReceiver receiver;
  ScopedEnv env(exporterEnv(receiver));
  Pipeline pipeline;

  // One second back, so the observed time, which the test does not set, must come out later than
  // the timestamp.
  const auto when = std::chrono::system_clock::now() - 1s;
  LogRecord traced;
  traced.timestamp = when;
  traced.severityNumber = static_cast<std::uint8_t>(Severity::Error);
  traced.severityText = "ERROR";
  traced.body = "Telemetry shutdown failed";
  traced.attributes = {
      {"error", "deadline exceeded"},
      {"count", 3},
      {"ratio", 0.5},
      {"ok", false},
      {"request",
       LogValue::MakeMap({{"method", "GET"}, {"headers", LogValue::MakeMap({{"agent", "curl"}})}})},
      {"ids", LogValue::MakeList({1, "two"})},
      {"raw", LogValue::Bytes{std::string("\x00\xff", 2)}},
  };
  traced.traceId = *TraceIdFromHex("4bf92f3577b34da6a3ce929d0e0e4736");
  traced.spanId = *SpanIdFromHex("00f067aa0ba902b7");
  traced.traceFlags = TraceFlagSampled;
  pipeline.logger->Emit(std::move(traced));

  LogRecord plain;
  plain.timestamp = when;
  plain.severityNumber = static_cast<std::uint8_t>(Severity::Debug);
  plain.severityText = "DEBUG";
  plain.body = "no trace here";
  pipeline.logger->Emit(std::move(plain));

  ASSERT_TRUE(pipeline.provider->ForceFlush(In(20s)));
  ASSERT_TRUE(receiver.WaitForLogRecords(2));

  const auto calls = receiver.LogsCalls();
  // Two records fit in one batch and nothing but the flush sends them, so they share one call.
  ASSERT_EQ(calls.size(), 1u);
  const auto& rl = calls[0].request.resource_logs(0);
  EXPECT_EQ(rl.schema_url(), SchemaURL);
  EXPECT_EQ(attribute(rl.resource().attributes(), "service.instance.id")->string_value(), "host-1");
  ASSERT_EQ(rl.scope_logs_size(), 1);
  EXPECT_EQ(rl.scope_logs(0).scope().name(), "slideshowSocket");
  EXPECT_EQ(rl.scope_logs(0).scope().version(), "");

  const auto records = allRecords(receiver);
  ASSERT_EQ(records.size(), 2u);
  const auto& r = records[0];
  const auto nanos = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
  EXPECT_EQ(r.time_unix_nano(), nanos);
  EXPECT_GT(r.observed_time_unix_nano(), r.time_unix_nano());
  EXPECT_EQ(r.severity_number(), pb_logs::SEVERITY_NUMBER_ERROR);
  EXPECT_EQ(r.severity_text(), "ERROR");
  EXPECT_EQ(r.body().string_value(), "Telemetry shutdown failed");
  EXPECT_EQ(r.trace_id(), bytes(*TraceIdFromHex("4bf92f3577b34da6a3ce929d0e0e4736")));
  EXPECT_EQ(r.span_id(), bytes(*SpanIdFromHex("00f067aa0ba902b7")));
  EXPECT_EQ(r.flags(), 1u);
  ASSERT_EQ(r.attributes_size(), 7);
  EXPECT_EQ(r.attributes(0).key(), "error");  // in order
  EXPECT_EQ(attribute(r.attributes(), "error")->string_value(), "deadline exceeded");
  EXPECT_EQ(attribute(r.attributes(), "count")->int_value(), 3);
  EXPECT_EQ(attribute(r.attributes(), "ratio")->double_value(), 0.5);
  // false is also what bool_value() gives for a missing or differently typed value, so the test
  // checks the kind that is set.
  EXPECT_EQ(attribute(r.attributes(), "ok")->value_case(), pb_common::AnyValue::kBoolValue);
  const auto& request = attribute(r.attributes(), "request")->kvlist_value();
  ASSERT_EQ(request.values_size(), 2);
  EXPECT_EQ(request.values(0).key(), "method");
  EXPECT_EQ(request.values(0).value().string_value(), "GET");
  EXPECT_EQ(request.values(1).value().kvlist_value().values(0).value().string_value(), "curl");
  const auto& ids = attribute(r.attributes(), "ids")->array_value();
  ASSERT_EQ(ids.values_size(), 2);
  EXPECT_EQ(ids.values(0).int_value(), 1);
  EXPECT_EQ(ids.values(1).string_value(), "two");
  // The length is given because a string built from the plain literal would end at the leading
  // zero byte.
  EXPECT_EQ(attribute(r.attributes(), "raw")->bytes_value(), std::string("\x00\xff", 2));

  const auto& p = records[1];
  EXPECT_EQ(p.severity_number(), pb_logs::SEVERITY_NUMBER_DEBUG);
  EXPECT_EQ(p.severity_text(), "DEBUG");
  // A record without a trace leaves the ids empty instead of sending zero bytes of the full
  // length.
  EXPECT_TRUE(p.trace_id().empty());
  EXPECT_TRUE(p.span_id().empty());
  EXPECT_EQ(p.flags(), 0u);
}

TEST(Logs, RecordsGoOutOnTheScheduleDelay) {
  OtlpReceiver receiver;
  ScopedEnv env(exporterEnv(receiver));
  Pipeline pipeline(BatchOptions{.scheduleDelay = 50ms});
  pipeline.logger->Emit(LogRecord{.severityNumber = 9, .severityText = "INFO", .body = "hello"});
  ASSERT_TRUE(receiver.WaitForLogRecords(1));  // no flush asked for
  EXPECT_EQ(allRecords(receiver).at(0).body().string_value(), "hello");
}

TEST(Logs, ShutdownKeepsToItsDeadlineWhenTheCollectorHangs) {
  ErrorCapture errors;
  OtlpReceiver receiver;
  receiver.Hang();
  auto vars = exporterEnv(receiver);
  // The exporter's own limit is 60 s, so within the 5 s checked below only the shutdown's deadline
  // can end the call.
  vars["OTEL_EXPORTER_OTLP_TIMEOUT"] = "60000";
  ScopedEnv env(vars);
  Pipeline pipeline(BatchOptions{.scheduleDelay = 10ms});
  pipeline.logger->Emit(LogRecord{.body = "stuck"});
  // Shutdown starts only once the export has reached the hung collector; otherwise the record
  // might still be queued.
  ASSERT_TRUE(receiver.WaitForCalls(1));

  const auto started = std::chrono::steady_clock::now();
  auto result = pipeline.provider->Shutdown(started + 1s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrorKind::Timeout)) << result.error().message;
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace platform::otel
