/*
 * Checks the service's metrics from the instruments through the meter provider to a local OTLP
 * receiver. A test sets the environment, calls Init to install the provider, calls initTelemetry
 * to create the instruments, and then counts through the global handles. A forced flush or a
 * shutdown triggers the export, and the helpers below pick single values out of the received
 * request. Provider and handles are shared by the whole process, so teardown shuts down, removes
 * the provider and empties the handles, in that order.
 */
#include "observability/metrics/init.h"

#include <gtest/gtest.h>

#include <atomic>

#include <map>
#include <optional>
#include <string>

#include "hub/hub_test_util.h"
#include "observability/instanceid/instanceid.h"
#include "platform/otel/meter_provider.h"
#include "support/otlp_receiver.h"
#include "telemetry.h"
#include "tracing/support.h"

namespace {

namespace otel = platform::otel;
namespace slog = platform::log;
namespace pb = opentelemetry::proto;
using namespace std::chrono_literals;
using slideshow::tracing::testing::RecordCapture;
using slideshow::tracing::testing::ScopedEnv;
using test_support::OtlpReceiver;

// Maps each variable to nullopt, which stands for unset and differs from an empty string. The
// fixture starts from this map, and tests then set single names on top of it.
std::map<std::string, std::optional<std::string>> cleanEnv() {
  std::map<std::string, std::optional<std::string>> vars;
  for (const char* name :
       {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT",
        "OTEL_EXPORTER_OTLP_INSECURE", "OTEL_EXPORTER_OTLP_HEADERS",
        "OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", "OTEL_METRIC_EXPORT_INTERVAL",
        "OTEL_METRIC_EXPORT_TIMEOUT", "OTEL_SERVICE_NAME", "OTEL_SERVICE_VERSION", "APP_ENV",
        "OTEL_RESOURCE_ATTRIBUTES"})
    vars[name] = std::nullopt;
  return vars;
}

// The marker makes a missing attribute visible in a failure message and keeps it apart from one
// that is present but empty.
std::string resourceString(const pb::resource::v1::Resource& resource, const std::string& key) {
  for (const auto& kv : resource.attributes())
    if (kv.key() == key) return kv.value().string_value();
  return "<absent>";
}

// The metrics of the meter "vantelo_slideshow_socket" in one export request, by name.
std::map<std::string, pb::metrics::v1::Metric> hubMetrics(const test_support::MetricsCall& call) {
  // If a name occurs twice in one request, the later metric replaces the earlier one.
  std::map<std::string, pb::metrics::v1::Metric> out;
  for (const auto& rm : call.request.resource_metrics())
    for (const auto& sm : rm.scope_metrics())
      if (sm.scope().name() == "vantelo_slideshow_socket")
        for (const auto& m : sm.metrics()) out[m.name()] = m;
  return out;
}

// The value of a sum's point whose attributes are exactly `attrs` (key, string value).
std::optional<std::int64_t> sumValue(const pb::metrics::v1::Metric& metric,
                                     const std::map<std::string, std::string>& attrs = {}) {
  // The whole attribute map must match, not a subset. A point with reason=handler_returned is
  // found with {{"reason", "handler_returned"}} but not with the default empty map. Without a
  // match the result is nullopt, so a missing point cannot pass for a count of 0.
  for (const auto& p : metric.sum().data_points()) {
    std::map<std::string, std::string> got;
    for (const auto& kv : p.attributes()) got[kv.key()] = kv.value().string_value();
    if (got == attrs) return p.as_int();
  }
  return std::nullopt;
}

// Members are destroyed in reverse order after TearDown, so `hub_` goes before the runner whose
// executor it uses, and `env_` goes last. Keep the declaration order when adding members.
class MetricsInit : public ::testing::Test {
 protected:
  void TearDown() override {
    (void)slideshow::metrics::shutdown(std::chrono::steady_clock::now() + 10s);
    // Follows the shutdown, so the last collection still runs on the installed provider. The
    // shutdown result is ignored because a test may have shut down already, or made the collector
    // fail on purpose.
    otel::SetMeterProvider(nullptr);
    // The instruments live on; empty the handles so later tests start without them.
    for (auto* handle :
         {&slideshow::connectionsOpened, &slideshow::connectionsClosed, &slideshow::messagesSent,
          &slideshow::messagesDropped, &slideshow::relayReceived})
      handle->store(nullptr);
  }

  // Declared first, so the variables are cleared before any other member is built.
  ScopedEnv env_{cleanEnv()};
  RecordCapture records_;
  slideshow::testing::Runner runner_;
  // Sessions on it never run their writers: what is offered to them stays queued.
  boost::asio::io_context paused_;
  // Observed by the gauge; destroyed only after TearDown has shut the meter provider down.
  slideshow::Hub hub_{runner_.Executor()};
};

// Takes two collections with known changes between them, then compares both with a table of
// expected values. Counters must go on from their earlier totals, while gauges show the state at
// the moment of collection.
TEST_F(MetricsInit, ExportsCountersAndGaugeCumulativelyWithServiceResource) {
  OtlpReceiver receiver;
  env_.Set("OTEL_EXPORTER_OTLP_ENDPOINT", receiver.Endpoint());
  env_.Set("OTEL_SERVICE_NAME", "metrics-under-test");
  env_.Set("OTEL_SERVICE_VERSION", "9.8.7");
  env_.Set("APP_ENV", "staging");

  auto shutdown = slideshow::metrics::Init();
  ASSERT_TRUE(shutdown);
  // Init must announce the active export with exactly three attributes in this order, so the test
  // compares them by index.
  auto active = records_.WaitFor(
      [](const slog::Record& r) { return r.message == "OpenTelemetry metrics active"; }, 1s);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->level, slog::Level::Info);
  ASSERT_EQ(active->attrs.size(), 3u);
  EXPECT_EQ(active->attrs[0].key, "endpoint");
  EXPECT_EQ(active->attrs[0].value.Str(), receiver.Endpoint());
  EXPECT_EQ(active->attrs[1].key, "service");
  EXPECT_EQ(active->attrs[1].value.Str(), "metrics-under-test");
  EXPECT_EQ(active->attrs[2].key, "instance_id");
  EXPECT_EQ(active->attrs[2].value.Str(), slideshow::instanceid::Get());

  // Atomic because a collection may read it from another thread. The callback holds a reference,
  // so this variable must outlive the last collection.
  std::atomic<std::int64_t> subscribed{1};
  // Comes after Init, so that the instruments are created on the provider Init has installed.
  slideshow::initTelemetry([this] { return hub_.RegisteredSessionCount(); },
                           [&subscribed] { return subscribed.load(); });
  // rfind with position 0 only matches at the start of the text, so npos means that the message
  // does not begin with "Failed to create".
  for (const auto& r : records_.Records())
    EXPECT_EQ(r.message.rfind("Failed to create", 0), std::string::npos) << r.message;

  // ForceFlush is called on the SDK type, hence the cast. It lets the test decide when a
  // collection happens instead of waiting for the export interval.
  auto provider = std::dynamic_pointer_cast<otel::SdkMeterProvider>(otel::GetMeterProvider());
  ASSERT_TRUE(provider) << "Init installs its provider process-wide";

  // Three sessions in the registry, one of them ended but not yet swept.
  auto a = slideshow::testing::MakeSession(paused_.get_executor(), 1, 10);
  auto b = slideshow::testing::MakeSession(paused_.get_executor(), 2, 10);
  auto c = slideshow::testing::MakeSession(paused_.get_executor(), 3, 20);
  // Ended before it is registered, yet it still counts as live and still takes messages until
  // cleanDeadClients runs. The first collection therefore reports 3 live sessions.
  c.session->MarkEnded();
  for (auto* s : {&a, &b, &c}) hub_.RegisterSession(s->session);

  slideshow::AddTo(slideshow::connectionsOpened);
  slideshow::AddTo(slideshow::connectionsOpened);
  slideshow::recordConnectionClosed("handler_returned");
  slideshow::AddTo(slideshow::relayReceived);
  // Client 3's queue takes 19 messages; the 20th is dropped and not counted as sent.
  for (int i = 0; i < 20; ++i) hub_.sendWSMessage(3, 20, 2, "{}");

  // Marks the boundary between the two collections: what is counted above belongs to the first,
  // what follows shows up only in the second.
  ASSERT_TRUE(provider->ForceFlush(std::chrono::steady_clock::now() + 20s));
  ASSERT_TRUE(receiver.WaitForMetricsCalls(1));

  // Raises the opened total from 2 to 3. Closed, dropped and relay are left alone, to show that an
  // idle counter is still exported with its old total.
  slideshow::AddTo(slideshow::connectionsOpened);
  subscribed.store(0);                 // the relay subscription lost
  hub_.sendWSMessage(1, 10, 2, "{}");  // one message to client 1's session
  hub_.cleanDeadClients();             // the ended session leaves the registry
  ASSERT_TRUE(provider->ForceFlush(std::chrono::steady_clock::now() + 20s));
  ASSERT_TRUE(receiver.WaitForMetricsCalls(2));

  const auto calls = receiver.MetricsCalls();
  ASSERT_GE(calls.size(), 2u);
  ASSERT_EQ(calls[0].request.resource_metrics_size(), 1);
  const auto& resource = calls[0].request.resource_metrics(0).resource();
  EXPECT_EQ(resourceString(resource, "service.name"), "metrics-under-test");
  EXPECT_EQ(resourceString(resource, "service.version"), "9.8.7");
  EXPECT_EQ(resourceString(resource, "deployment.environment"), "staging");
  EXPECT_EQ(resourceString(resource, "service.instance.id"), slideshow::instanceid::Get());

  struct Expected {
    std::int64_t opened, closed, sent, dropped, relay, live, subscribed;
  };
  // One row per collection. Sent is 20 - 1 = 19 at first and 19 + 1 = 20 afterwards, a running
  // total and not the difference of 1. Live falls from 3 to 2 with the sweep, and subscribed from
  // 1 to 0.
  const Expected expected[] = {{2, 1, 19, 1, 1, 3, 1}, {3, 1, 20, 1, 1, 2, 0}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("collection " + std::to_string(i + 1));
    auto m = hubMetrics(calls[i]);
    // The presence checks must come before the lookups: operator[] on a map inserts an empty
    // metric for an unknown name, which would hide that it was never exported.
    ASSERT_TRUE(m.count("slideshow.connections.opened"));
    ASSERT_TRUE(m.count("slideshow.connections.closed"));
    ASSERT_TRUE(m.count("slideshow.messages.sent"));
    ASSERT_TRUE(m.count("slideshow.messages.dropped"));
    ASSERT_TRUE(m.count("slideshow.relay.received"));
    ASSERT_TRUE(m.count("slideshow.connections.live"));
    const auto& opened = m["slideshow.connections.opened"];
    EXPECT_EQ(opened.description(), "Slideshow client WebSocket connections accepted");
    EXPECT_EQ(opened.unit(), "");
    EXPECT_TRUE(opened.sum().is_monotonic());
    EXPECT_EQ(opened.sum().aggregation_temporality(),
              pb::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
    // Comparing the optional with a number also fails when the point is missing.
    EXPECT_EQ(sumValue(opened), expected[i].opened);
    EXPECT_EQ(m["slideshow.connections.closed"].description(),
              "Slideshow client WebSocket connections closed, by reason");
    EXPECT_EQ(sumValue(m["slideshow.connections.closed"], {{"reason", "handler_returned"}}),
              expected[i].closed);
    EXPECT_EQ(m["slideshow.messages.sent"].description(), "Messages queued to a slideshow client");
    EXPECT_EQ(sumValue(m["slideshow.messages.sent"]), expected[i].sent);
    EXPECT_EQ(m["slideshow.messages.dropped"].description(),
              "Messages dropped because a client's write buffer was full");
    EXPECT_EQ(sumValue(m["slideshow.messages.dropped"]), expected[i].dropped);
    EXPECT_EQ(m["slideshow.relay.received"].description(),
              "Messages received from the monolith over the Redis relay");
    EXPECT_EQ(sumValue(m["slideshow.relay.received"]), expected[i].relay);
    const auto& live = m["slideshow.connections.live"];
    EXPECT_EQ(live.description(),
              "Slideshow client WebSocket connections currently held by this instance");
    ASSERT_TRUE(live.has_gauge());
    ASSERT_EQ(live.gauge().data_points_size(), 1);
    // The gauge has a single point without attributes, one value for the whole instance.
    EXPECT_EQ(live.gauge().data_points(0).attributes_size(), 0);
    EXPECT_EQ(live.gauge().data_points(0).as_int(), expected[i].live);
    ASSERT_TRUE(m.count("slideshow.relay.subscribed"));
    const auto& held = m["slideshow.relay.subscribed"];
    EXPECT_EQ(held.description(),
              "1 while this instance's relay subscription is confirmed by a Redis server");
    ASSERT_TRUE(held.has_gauge());
    ASSERT_EQ(held.gauge().data_points_size(), 1);
    EXPECT_EQ(held.gauge().data_points(0).as_int(), expected[i].subscribed);
  }
  // Cumulative: both collections count from the same start.
  auto first = hubMetrics(calls[0])["slideshow.connections.opened"].sum().data_points(0);
  auto second = hubMetrics(calls[1])["slideshow.connections.opened"].sum().data_points(0);
  // With delta temporality the second start time would move up to the end of the first collection,
  // so equal start times confirm that the totals are cumulative.
  EXPECT_EQ(first.start_time_unix_nano(), second.start_time_unix_nano());

  // Must succeed here with a working receiver; TearDown then shuts down a second time.
  ASSERT_TRUE(shutdown(std::chrono::steady_clock::now() + 10s));
}

// With export off, the same calls must still work: Init returns a usable shutdown function, the
// handles are filled and counting through them is harmless.
TEST_F(MetricsInit, ExportOffRecordsNothingAndNeverFails) {
  // Only the metrics-specific endpoint set: export stays off, as with nothing set or empty.
  const std::optional<std::string> settings[] = {std::nullopt, std::string()};
  // Both passes run in one fixture, so the second Init also shows that metrics can be initialised
  // again after a shutdown.
  for (const auto& endpoint : settings) {
    SCOPED_TRACE(endpoint ? "empty endpoint" : "unset endpoint");
    OtlpReceiver receiver;
    env_.Set("OTEL_EXPORTER_OTLP_ENDPOINT", endpoint);
    env_.Set("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", receiver.Endpoint());
    // At 50 ms, an export that was wrongly on would run several times within the 300 ms wait
    // below.
    env_.Set("OTEL_METRIC_EXPORT_INTERVAL", "50");
    // Drops the records of the previous pass, so that the exact count of one below holds in both.
    records_.Clear();

    auto shutdown = slideshow::metrics::Init();
    ASSERT_TRUE(shutdown);
    auto records = records_.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, slog::Level::Info);
    EXPECT_EQ(records[0].message,
              "OpenTelemetry metrics disabled (OTEL_EXPORTER_OTLP_ENDPOINT not set)");
    EXPECT_TRUE(records[0].attrs.empty());
    // The failed cast shows that no exporting provider is installed.
    EXPECT_FALSE(std::dynamic_pointer_cast<otel::SdkMeterProvider>(otel::GetMeterProvider()));

    slideshow::initTelemetry();
    EXPECT_EQ(records_.Records().size(), 1u) << "creating no-op instruments logs nothing";
    // The handles are set even with export off, so the AddTo calls below go through an instrument
    // and not through an empty handle.
    ASSERT_NE(slideshow::connectionsOpened.load(), nullptr);
    slideshow::AddTo(slideshow::connectionsOpened);
    slideshow::recordConnectionClosed("handler_returned");
    slideshow::AddTo(slideshow::messagesSent);
    slideshow::AddTo(slideshow::messagesDropped);
    slideshow::AddTo(slideshow::relayReceived);

    EXPECT_TRUE(shutdown(std::chrono::steady_clock::now() + 1s));
    EXPECT_TRUE(slideshow::metrics::shutdown(std::chrono::steady_clock::now() + 1s));
    // A new receiver is made in each pass, so any call at all would come from this pass. Success
    // takes the full 300 ms.
    EXPECT_FALSE(receiver.WaitForCalls(1, 300ms)) << "nothing reaches any collector";
  }
}

// Nothing asks for a flush here, so the count of 5 reaches the receiver through the collection
// that shutdown makes.
TEST_F(MetricsInit, ShutdownSendsTheLastCollectionAndMeterNameIgnoresServiceName) {
  OtlpReceiver receiver;
  env_.Set("OTEL_EXPORTER_OTLP_ENDPOINT", receiver.Endpoint());
  env_.Set("OTEL_SERVICE_NAME", "renamed-service");

  auto shutdown = slideshow::metrics::Init();
  slideshow::initTelemetry();
  slideshow::AddTo(slideshow::relayReceived, 5);
  ASSERT_TRUE(shutdown(std::chrono::steady_clock::now() + 10s));

  ASSERT_TRUE(receiver.WaitForMetricsCalls(1));
  // Takes the last request, which holds the final totals even if an earlier export also took
  // place.
  auto m = hubMetrics(receiver.MetricsCalls().back());
  ASSERT_TRUE(m.count("slideshow.relay.received")) << "the meter keeps its fixed name";
  EXPECT_EQ(sumValue(m["slideshow.relay.received"]), 5);
  EXPECT_EQ(resourceString(receiver.MetricsCalls().back().request.resource_metrics(0).resource(),
                           "service.name"),
            "renamed-service");

  // After shutdown nothing more goes out, and a second shutdown succeeds at once.
  const auto before = receiver.CallCount();
  // The handle is still set after shutdown, so late counting is allowed; it just leads to no
  // further request.
  slideshow::AddTo(slideshow::relayReceived);
  EXPECT_TRUE(slideshow::metrics::shutdown(std::chrono::steady_clock::now() + 1s));
  EXPECT_FALSE(receiver.WaitForCalls(before + 1, 300ms));
}

TEST_F(MetricsInit, UnreachableCollectorNeverFailsTheService) {
  OtlpReceiver receiver;
  env_.Set("OTEL_EXPORTER_OTLP_ENDPOINT", receiver.Endpoint());
  // Set before Init, so that the first export already meets the error.
  receiver.Fail(14, "collector down");

  auto shutdown = slideshow::metrics::Init();
  slideshow::initTelemetry();
  slideshow::AddTo(slideshow::connectionsOpened);
  // The export error is the provider's to report; the shutdown operation returns it or not,
  // but the process goes on and the handles stay usable.
  (void)shutdown(std::chrono::steady_clock::now() + 10s);
  // The receiver counts a call that it answers with an error, so this shows that an export was
  // attempted and not skipped.
  EXPECT_TRUE(receiver.WaitForMetricsCalls(1));
  slideshow::AddTo(slideshow::connectionsOpened);
}

}  // namespace
