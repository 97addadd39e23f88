#include "observability/tracing/http_instrumentation.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "observability/metrics/init.h"
#include "observability/middleware/request_span.h"
#include "observability/tracing/init.h"
#include "platform/http/router.h"
#include "platform/otel/context.h"
#include "platform/otel/error_handler.h"
#include "platform/otel/meter_provider.h"
#include "platform/otel/propagation.h"
#include "platform/otel/trace.h"
#include "support.h"
#include "support/otlp_receiver.h"
#include "test_support.h"

namespace slideshow::tracing {
namespace {

namespace otel = platform::otel;
namespace http = platform::http;
namespace pb = opentelemetry::proto;
using namespace std::chrono_literals;
using testing::RecordCapture;
using testing::ScopedEnv;

std::map<std::string, std::optional<std::string>> cleanEnv() {
  std::map<std::string, std::optional<std::string>> vars;
  for (const char* name :
       {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
        "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "OTEL_TRACE_SUCCESS_SAMPLE_RATE",
        "OTEL_SERVICE_NAME", "OTEL_RESOURCE_ATTRIBUTES", "OTEL_BSP_SCHEDULE_DELAY",
        "OTEL_METRIC_EXPORT_INTERVAL", "OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE"})
    vars[name] = std::nullopt;
  return vars;
}

const pb::common::v1::AnyValue* attr(const pb::trace::v1::Span& span, const std::string& key) {
  for (const auto& kv : span.attributes())
    if (kv.key() == key) return &kv.value();
  return nullptr;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

class HTTPInstrumentationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    server_.reset();
    (void)tracing::shutdown(std::chrono::steady_clock::now() + 10s);
    (void)metrics::shutdown(std::chrono::steady_clock::now() + 10s);
    otel::SetTracerProvider(nullptr);
    otel::SetMeterProvider(nullptr);
    otel::SetTextMapPropagator(nullptr);
    otel::SetErrorHandler(nullptr);
  }

  void start(bool exportOn = true) {
    if (exportOn) env_.Set("OTEL_EXPORTER_OTLP_ENDPOINT", receiver_.Endpoint());
    env_.Set("OTEL_TRACE_SUCCESS_SAMPLE_RATE", "1");
    (void)tracing::Init();
    (void)metrics::Init();
    server_ = std::make_unique<http::testing::TestServer>([this](http::Router& r) {
      r.Use(HTTPInstrumentation("svc-under-test"));
      r.GET("/", [this](http::Context& c) -> boost::asio::awaitable<void> {
        {
          std::lock_guard lock(mu_);
          seen_ = middleware::RequestSpanContext(c);
        }
        c.String(200, "ok");
        co_return;
      });
      r.GET("/fail", [](http::Context& c) -> boost::asio::awaitable<void> {
        if (c.Req().Header("X-Collect") == "yes") c.AddError("directory unreachable");
        c.AbortWithStatus(500);
        co_return;
      });
    });
  }

  std::optional<http::testing::HttpResponse> send(const std::string& raw) {
    http::testing::RawClient client(server_->Port());
    return client.Request(raw);
  }

  ScopedEnv env_{cleanEnv()};
  RecordCapture records_;
  test_support::OtlpReceiver receiver_;
  std::unique_ptr<http::testing::TestServer> server_;
  std::mutex mu_;
  platform::log::Context seen_;
};

TEST_F(HTTPInstrumentationTest, RecordsServerSpansMetricsAndIncomingParent) {
  start();
  auto ok = send(http::testing::Get("/",
                                    "User-Agent: probe/1\r\n"
                                    "traceparent: "
                                    "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  platform::log::Context seen;
  {
    std::lock_guard lock(mu_);
    seen = seen_;
  }
  auto fail = send("GET /fail HTTP/1.1\r\nHost: test:8080\r\n\r\n");
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->status, 500);
  auto collected = send("GET /fail HTTP/1.1\r\nHost: test\r\nX-Collect: yes\r\n\r\n");
  ASSERT_TRUE(collected);
  auto missing = send("POST /nowhere HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  ASSERT_TRUE(tracing::shutdown(std::chrono::steady_clock::now() + 10s));
  ASSERT_TRUE(metrics::shutdown(std::chrono::steady_clock::now() + 10s));
  ASSERT_TRUE(receiver_.WaitForSpans(4));

  std::map<std::string, pb::trace::v1::Span> byName;
  std::optional<pb::trace::v1::Span> withErrors;
  for (const auto& s : receiver_.Spans()) {
    if (s.name() == "GET /fail" && s.events_size() > 0) {
      withErrors = s;
      continue;
    }
    byName[s.name()] = s;
  }
  ASSERT_TRUE(byName.count("GET /"));
  ASSERT_TRUE(byName.count("GET /fail"));
  ASSERT_TRUE(byName.count("POST")) << "no route: the method alone";

  const auto& root = byName["GET /"];
  EXPECT_EQ(root.kind(), pb::trace::v1::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(hex(root.trace_id()), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(hex(root.parent_span_id()), "00f067aa0ba902b7");
  // The handlers saw this span in the request context.
  EXPECT_EQ(platform::log::TraceIdHex(seen.traceId), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(platform::log::SpanIdHex(seen.spanId), hex(root.span_id()));
  ASSERT_TRUE(attr(root, "http.response.status_code"));
  EXPECT_EQ(attr(root, "http.response.status_code")->int_value(), 200);
  EXPECT_EQ(attr(root, "http.status_code"), nullptr);
  EXPECT_EQ(attr(root, "server.address")->string_value(), "svc-under-test");
  EXPECT_EQ(attr(root, "server.port"), nullptr);
  EXPECT_EQ(attr(root, "http.request.method")->string_value(), "GET");
  EXPECT_EQ(attr(root, "url.scheme")->string_value(), "http");
  EXPECT_EQ(attr(root, "url.path")->string_value(), "/");
  EXPECT_EQ(attr(root, "http.route")->string_value(), "/");
  EXPECT_EQ(attr(root, "network.peer.address")->string_value(), "127.0.0.1");
  EXPECT_EQ(attr(root, "client.address")->string_value(), "127.0.0.1");
  EXPECT_EQ(attr(root, "user_agent.original")->string_value(), "probe/1");
  EXPECT_EQ(attr(root, "network.protocol.version")->string_value(), "1.1");
  EXPECT_EQ(attr(root, "http.response.body.size")->int_value(), 2);
  EXPECT_EQ(root.status().code(), pb::trace::v1::Status::STATUS_CODE_UNSET);

  const auto& failed = byName["GET /fail"];
  EXPECT_EQ(attr(failed, "http.response.status_code")->int_value(), 500);
  EXPECT_EQ(attr(failed, "server.port")->int_value(), 8080);
  EXPECT_EQ(failed.status().code(), pb::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(failed.status().message(), "");
  EXPECT_TRUE(failed.parent_span_id().empty()) << "no traceparent: a root span";

  // Errors collected on the request decide the status text and become exception events.
  ASSERT_TRUE(withErrors);
  EXPECT_EQ(withErrors->status().code(), pb::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(withErrors->status().message(), "Error #01: directory unreachable\n");
  ASSERT_EQ(withErrors->events_size(), 1);
  EXPECT_EQ(withErrors->events(0).name(), "exception");

  const auto& none = byName["POST"];
  EXPECT_EQ(attr(none, "http.response.status_code")->int_value(), 404);
  EXPECT_EQ(attr(none, "http.route")->string_value(), "");

  // The request metrics, with their names, units and the duration buckets.
  std::map<std::string, pb::metrics::v1::Metric> metrics;
  for (const auto& call : receiver_.MetricsCalls())
    for (const auto& rm : call.request.resource_metrics())
      for (const auto& sm : rm.scope_metrics())
        for (const auto& m : sm.metrics()) metrics[m.name()] = m;
  ASSERT_TRUE(metrics.count("http.server.request.duration"));
  ASSERT_TRUE(metrics.count("http.server.request.body.size"));
  ASSERT_TRUE(metrics.count("http.server.response.body.size"));
  const auto& duration = metrics["http.server.request.duration"];
  EXPECT_EQ(duration.unit(), "s");
  EXPECT_EQ(metrics["http.server.request.body.size"].unit(), "By");
  EXPECT_EQ(metrics["http.server.response.body.size"].unit(), "By");
  ASSERT_GT(duration.histogram().data_points_size(), 0);
  const auto& bounds = duration.histogram().data_points(0).explicit_bounds();
  const std::vector<double> want{0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25,
                                 0.5,   0.75, 1,     2.5,  5,     7.5, 10};
  EXPECT_EQ(std::vector<double>(bounds.begin(), bounds.end()), want);
  std::uint64_t count = 0;
  for (const auto& p : duration.histogram().data_points()) count += p.count();
  EXPECT_EQ(count, 4u);
}

TEST_F(HTTPInstrumentationTest, WithoutExportTheIncomingTraceStillReachesTheHandlers) {
  start(/*exportOn=*/false);
  auto ok = send(http::testing::Get(
      "/", "traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(platform::log::TraceIdHex(seen_.traceId), "4bf92f3577b34da6a3ce929d0e0e4736");
  }
  EXPECT_TRUE(tracing::shutdown(std::chrono::steady_clock::now() + 1s));
  EXPECT_TRUE(metrics::shutdown(std::chrono::steady_clock::now() + 1s));
  EXPECT_FALSE(receiver_.WaitForCalls(1, 300ms)) << "nothing is recorded or exported";
}

}  // namespace
}  // namespace slideshow::tracing
