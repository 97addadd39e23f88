#include "observability/tracing/init.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "observability/instanceid/instanceid.h"
#include "observability/tracing/identity.h"
#include "platform/otel/error_handler.h"
#include "platform/otel/propagation.h"
#include "platform/otel/trace.h"
#include "platform/testing/ports.h"
#include "support.h"
#include "support/otlp_receiver.h"

namespace slideshow::tracing {
namespace {

namespace otel = platform::otel;
namespace slog = platform::log;
using namespace std::chrono_literals;
using test_support::OtlpReceiver;
using testing::RecordCapture;
using testing::ScopedEnv;

constexpr const char* SchemaURL = "https://opentelemetry.io/schemas/1.24.0";
constexpr const char* Traceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// Every variable that changes what Init does, unset, so the tests see only what they set.
std::map<std::string, std::optional<std::string>> cleanEnv() {
  std::map<std::string, std::optional<std::string>> vars;
  for (const char* name :
       {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
        "OTEL_EXPORTER_OTLP_INSECURE", "OTEL_EXPORTER_OTLP_TIMEOUT",
        "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_HEADERS",
        "OTEL_EXPORTER_OTLP_CERTIFICATE", "OTEL_TRACE_SUCCESS_SAMPLE_RATE", "OTEL_SERVICE_NAME",
        "OTEL_SERVICE_VERSION", "APP_ENV", "OTEL_RESOURCE_ATTRIBUTES", "OTEL_BSP_SCHEDULE_DELAY",
        "OTEL_BSP_EXPORT_TIMEOUT", "OTEL_BSP_MAX_QUEUE_SIZE", "OTEL_BSP_MAX_EXPORT_BATCH_SIZE"})
    vars[name] = std::nullopt;
  return vars;
}

class TracingInit : public ::testing::Test {
 protected:
  void TearDown() override {
    (void)shutdown(std::chrono::steady_clock::now() + 10s);
    otel::SetTracerProvider(nullptr);
    otel::SetTextMapPropagator(nullptr);
    otel::SetErrorHandler(nullptr);
  }

  // A server span of the process-wide provider, ended with the given status.
  static void requestSpan(const std::string& name, otel::AttributeValue status) {
    auto tracer = otel::GetTracerProvider()->GetTracer("test");
    auto span = tracer->StartSpan(name, {}, {.kind = otel::SpanKind::Server});
    span->SetAttribute("http.response.status_code", std::move(status));
    span->End();
  }

  ScopedEnv env_{cleanEnv()};
  RecordCapture records_;
};

const slog::Attr* findAttr(const slog::Record& record, std::string_view key) {
  for (const auto& a : record.attrs)
    if (a.key == key) return &a;
  return nullptr;
}

std::vector<std::string> keys(const slog::Record& record) {
  std::vector<std::string> out;
  for (const auto& a : record.attrs) out.push_back(a.key);
  return out;
}

const opentelemetry::proto::common::v1::AnyValue* resourceAttr(
    const opentelemetry::proto::resource::v1::Resource& resource, const std::string& key) {
  for (const auto& kv : resource.attributes())
    if (kv.key() == key) return &kv.value();
  return nullptr;
}

TEST_F(TracingInit, DisabledInstallsOnlyThePropagator) {
  for (std::optional<std::string> endpoint :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(endpoint ? "empty endpoint" : "unset endpoint");
    records_.Clear();
    ScopedEnv env({{"OTEL_EXPORTER_OTLP_ENDPOINT", endpoint},
                   // A signal's own endpoint never turns export on.
                   {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://127.0.0.1:1"}});
    auto stop = Init();

    const auto records = records_.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, slog::Level::Info);
    EXPECT_EQ(records[0].message,
              "OpenTelemetry tracing disabled (OTEL_EXPORTER_OTLP_ENDPOINT not set)");
    EXPECT_TRUE(records[0].attrs.empty());

    // The incoming trace still flows through the request's context.
    otel::MapCarrier headers{{"traceparent", Traceparent}};
    const auto context = otel::GetTextMapPropagator()->Extract(headers, {});
    EXPECT_EQ(otel::ToHex(context.GetSpanContext().traceId), "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_EQ(otel::GetTracerProvider(), otel::NoopTracerProvider());
    auto span = otel::GetTracerProvider()->GetTracer("test")->StartSpan("GET /", context);
    EXPECT_FALSE(span->IsRecording());
    EXPECT_EQ(span->GetContext().traceId, context.GetSpanContext().traceId);

    // No error handler of ours: errors do not become records.
    otel::HandleError(platform::Error("not for the log"));
    EXPECT_EQ(records_.Records().size(), 1u);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop(started + 10s));
    EXPECT_TRUE(shutdown(started + 10s));
  }
}

TEST_F(TracingInit, ErrorHandlerLogsEveryError) {
  InstallErrorHandler();
  otel::HandleError(platform::Error("metrics export: UNAVAILABLE: connection refused"));
  const auto records = records_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, slog::Level::Error);
  EXPECT_EQ(records[0].message, "OpenTelemetry tracing error");
  ASSERT_EQ(keys(records[0]), std::vector<std::string>{"error"});
  EXPECT_EQ(records[0].attrs[0].value.Str(), "metrics export: UNAVAILABLE: connection refused");
}

TEST_F(TracingInit, ExporterFailureLeavesExportOffButTheErrorHandlerOn) {
  ScopedEnv env({{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://localhost:4317"},
                 {"OTEL_EXPORTER_OTLP_CERTIFICATE", "/nonexistent/ca.pem"}});
  auto stop = Init();

  const auto records = records_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, slog::Level::Error);
  EXPECT_EQ(records[0].message, "OpenTelemetry tracing disabled: failed to create OTLP exporter");
  EXPECT_EQ(keys(records[0]), (std::vector<std::string>{"endpoint", "error"}));
  EXPECT_EQ(findAttr(records[0], "endpoint")->value.Str(), "https://localhost:4317");
  EXPECT_NE(findAttr(records[0], "error")->value.Str().find("/nonexistent/ca.pem"),
            std::string::npos);
  EXPECT_EQ(otel::GetTracerProvider(), otel::NoopTracerProvider());
  EXPECT_TRUE(stop(std::chrono::steady_clock::now() + 10s));

  otel::HandleError(platform::Error("later failure"));
  auto later = records_.Records();
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[1].message, "OpenTelemetry tracing error");
}

TEST_F(TracingInit, ActiveExportsFilteredSpansWithTheServiceResource) {
  OtlpReceiver receiver;
  ScopedEnv env({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.Endpoint()},
                 {"OTEL_SERVICE_NAME", "slideshow-test"},
                 {"OTEL_SERVICE_VERSION", "1.2.3"},
                 {"APP_ENV", "staging"},
                 {"OTEL_RESOURCE_ATTRIBUTES", "host.kind=test,service.version=overridden"},
                 {"OTEL_TRACE_SUCCESS_SAMPLE_RATE", "0"},
                 {"OTEL_BSP_SCHEDULE_DELAY", "50"}});
  auto stop = Init();

  const auto records = records_.Records();
  ASSERT_EQ(records.size(), 1u) << records.back().message;
  const auto& active = records[0];
  EXPECT_EQ(active.level, slog::Level::Info);
  EXPECT_EQ(active.message, "OpenTelemetry tracing active");
  EXPECT_EQ(keys(active), (std::vector<std::string>{"endpoint", "service", "version", "environment",
                                                    "instance_id", "success_sample_rate"}));
  EXPECT_EQ(findAttr(active, "endpoint")->value.Str(), receiver.Endpoint());
  EXPECT_EQ(findAttr(active, "service")->value.Str(), "slideshow-test");
  EXPECT_EQ(findAttr(active, "version")->value.Str(), "1.2.3");
  EXPECT_EQ(findAttr(active, "environment")->value.Str(), "staging");
  EXPECT_EQ(findAttr(active, "instance_id")->value.Str(), instanceid::Get());
  EXPECT_EQ(findAttr(active, "success_sample_rate")->value.kind(), slog::Value::Kind::Double);
  EXPECT_EQ(findAttr(active, "success_sample_rate")->value.Double(), 0.0);

  // Recorded and sampled whatever the incoming header says.
  otel::MapCarrier headers{
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00"}};
  const auto parent = otel::GetTextMapPropagator()->Extract(headers, {});
  auto span =
      otel::GetTracerProvider()->GetTracer("test")->StartSpan("GET /slideshow/connect", parent);
  EXPECT_TRUE(span->IsRecording());
  EXPECT_TRUE(span->GetContext().IsSampled());
  span->SetAttribute("http.response.status_code", 401);
  span->End();
  requestSpan("GET /", 200);  // success at rate 0: filtered out
  requestSpan("GET / failing", 500);

  ASSERT_TRUE(receiver.WaitForSpans(2));
  EXPECT_TRUE(stop(std::chrono::steady_clock::now() + 10s));

  const auto spans = receiver.Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name(), "GET /slideshow/connect");
  EXPECT_EQ(spans[1].name(), "GET / failing");

  const auto calls = receiver.TraceCalls();
  ASSERT_FALSE(calls.empty());
  const auto& resourceSpans = calls[0].request.resource_spans(0);
  EXPECT_EQ(resourceSpans.schema_url(), SchemaURL);
  const auto& resource = resourceSpans.resource();
  ASSERT_NE(resourceAttr(resource, "service.name"), nullptr);
  EXPECT_EQ(resourceAttr(resource, "service.name")->string_value(), "slideshow-test");
  // The service resource wins over the environment's entries for its own keys.
  EXPECT_EQ(resourceAttr(resource, "service.version")->string_value(), "1.2.3");
  EXPECT_EQ(resourceAttr(resource, "deployment.environment")->string_value(), "staging");
  EXPECT_EQ(resourceAttr(resource, "service.instance.id")->string_value(), instanceid::Get());
  // The SDK's own attributes and the environment's other entries stay.
  ASSERT_NE(resourceAttr(resource, "telemetry.sdk.name"), nullptr);
  ASSERT_NE(resourceAttr(resource, "host.kind"), nullptr);
  EXPECT_EQ(resourceAttr(resource, "host.kind")->string_value(), "test");

  // After shutdown nothing more is exported.
  requestSpan("late", 500);
  EXPECT_FALSE(receiver.WaitForSpans(3, 300ms));
}

TEST(OTLPEndpoint, LogsShowNoCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://collector:4317", "http://collector:4317"},
      {"https://user:secret@collector:4317", "https://collector:4317"},
      {"http://user@collector:4317/v1?x=@y", "http://collector:4317/v1?x=@y"},
      {"us:er:p@ss@[::1]:4317", "[::1]:4317"},
      {"collector:4317", "collector:4317"},
      {"https://collector/path@x", "https://collector/path@x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tracing::WithoutCredentials(in), want) << in;
}

TEST_F(TracingInit, ResourceRecipe) {
  ScopedEnv env({{"OTEL_SERVICE_NAME", std::nullopt}, {"APP_ENV", "qa"}});
  const std::string warning = "OpenTelemetry: failed to create resource, using defaults";

  // Same schema URL: the four service attributes replace the defaults', the rest stays.
  const otel::Resource defaults({{"service.name", "unknown_service:tracing_test"},
                                 {"telemetry.sdk.language", "cpp"},
                                 {"service.version", "9"}},
                                SchemaURL);
  auto merged = BuildResourceOver(defaults, ResourceKind::Service, warning);
  EXPECT_EQ(merged.SchemaUrl(), SchemaURL);
  EXPECT_EQ(*merged.Find("service.name"), otel::AttributeValue("vantelo_slideshow_socket"));
  EXPECT_EQ(*merged.Find("service.version"), otel::AttributeValue("unknown"));
  EXPECT_EQ(*merged.Find("deployment.environment"), otel::AttributeValue("qa"));
  EXPECT_EQ(*merged.Find("service.instance.id"), otel::AttributeValue(instanceid::Get()));
  EXPECT_EQ(*merged.Find("telemetry.sdk.language"), otel::AttributeValue("cpp"));

  // No schema URL on the defaults: the service resource's is taken.
  auto bare = BuildResourceOver(otel::Resource(otel::Attributes{{"a", "b"}}),
                                ResourceKind::Instance, warning);
  EXPECT_EQ(bare.SchemaUrl(), SchemaURL);
  EXPECT_EQ(bare.Attrs().size(), 2u);
  EXPECT_EQ(*bare.Find("service.instance.id"), otel::AttributeValue(instanceid::Get()));
  EXPECT_EQ(bare.Find("service.name"), nullptr);
  EXPECT_TRUE(records_.Records().empty());

  // Another schema URL: WARN with the merge error, and the defaults unchanged.
  const otel::Resource conflicting({{"service.name", "unknown_service:tracing_test"}},
                                   "https://opentelemetry.io/schemas/1.40.0");
  auto fallback = BuildResourceOver(conflicting, ResourceKind::Service, warning);
  EXPECT_EQ(fallback, conflicting);
  const auto records = records_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, slog::Level::Warn);
  EXPECT_EQ(records[0].message, warning);
  ASSERT_EQ(keys(records[0]), std::vector<std::string>{"error"});
  EXPECT_EQ(records[0].attrs[0].value.Str(),
            "conflicting Schema URL: https://opentelemetry.io/schemas/1.40.0 and " +
                std::string(SchemaURL));

  // The SDK's own default resource merges cleanly.
  records_.Clear();
  auto real = BuildResource(ResourceKind::Service, warning);
  EXPECT_EQ(real.SchemaUrl(), SchemaURL);
  EXPECT_EQ(*real.Find("service.name"), otel::AttributeValue("vantelo_slideshow_socket"));
  EXPECT_TRUE(records_.Records().empty());
}

TEST_F(TracingInit, CollectorDownIsLoggedThroughTheErrorHandler) {
  ScopedEnv env({{"OTEL_EXPORTER_OTLP_ENDPOINT",
                  "http://127.0.0.1:" + std::to_string(platform::testing::FreeLoopbackPort())},
                 {"OTEL_EXPORTER_OTLP_TIMEOUT", "3000"},
                 {"OTEL_BSP_SCHEDULE_DELAY", "50"}});
  auto stop = Init();
  requestSpan("GET /", 503);

  auto failure = records_.WaitFor([](const slog::Record& r) {
    return r.level == slog::Level::Error && r.message == "OpenTelemetry tracing error";
  });
  ASSERT_TRUE(failure);
  ASSERT_EQ(keys(*failure), std::vector<std::string>{"error"});
  EXPECT_NE(failure->attrs[0].value.Str().find("traces export"), std::string::npos)
      << failure->attrs[0].value.Str();
  (void)stop(std::chrono::steady_clock::now() + 10s);
}

TEST_F(TracingInit, ShutdownKeepsToTheCallersDeadline) {
  OtlpReceiver receiver;
  receiver.Hang();
  ScopedEnv env({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.Endpoint()},
                 {"OTEL_EXPORTER_OTLP_TIMEOUT", "60000"},
                 {"OTEL_BSP_SCHEDULE_DELAY", "50"}});
  auto stop = Init();
  requestSpan("GET /", 500);
  ASSERT_TRUE(receiver.WaitForCalls(1));  // the export now hangs

  const auto started = std::chrono::steady_clock::now();
  auto result = stop(started + 1s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(platform::ErrorKind::Timeout)) << result.error().message;
  EXPECT_LT(took, 4s);
}

TEST_F(TracingInit, ShutdownTakesAtMostFiveSeconds) {
  OtlpReceiver receiver;
  receiver.Hang();
  ScopedEnv env({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.Endpoint()},
                 {"OTEL_EXPORTER_OTLP_TIMEOUT", "60000"},
                 {"OTEL_BSP_SCHEDULE_DELAY", "50"}});
  auto stop = Init();
  requestSpan("GET /", 500);
  ASSERT_TRUE(receiver.WaitForCalls(1));

  const auto started = std::chrono::steady_clock::now();
  auto result = stop(started + 60s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_GE(took, shutdownTimeout - 100ms);
  EXPECT_LT(took, shutdownTimeout + 10s);
}

}  // namespace
}  // namespace slideshow::tracing
