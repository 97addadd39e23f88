// Metrics: aggregation into sums, histograms and gauges; temporality; the periodic reader and
// its final collection; limits; the no-op and process-wide providers; OTLP/gRPC export to a
// real gRPC server speaking the collector's protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "platform/otel/meter_provider.h"
#include "platform/otel/metrics.h"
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
namespace pb_metrics = opentelemetry::proto::metrics::v1;
namespace pb_common = opentelemetry::proto::common::v1;

constexpr const char* SchemaURL = "https://opentelemetry.io/schemas/1.24.0";

// Keeps every collection it is given.
class MemoryExporter final : public MetricExporter {
 public:
  explicit MemoryExporter(Temporality temporality = Temporality::Cumulative)
      : temporality_(temporality) {}

  // Gauges are cumulative whatever the setting, since a gauge gives its latest value and has no
  // changes to add up; the other kinds follow temporality_.
  Temporality TemporalityFor(InstrumentKind kind) const override {
    return kind == InstrumentKind::ObservableGauge ? Temporality::Cumulative : temporality_;
  }
  // Keeps a copy, as the caller's object need not outlive the call.
  Result<> Export(const ResourceMetrics& metrics, Deadline) override {
    std::lock_guard lock(mu_);
    exports_.push_back(metrics);
    changed_.notify_all();
    return {};
  }
  Result<> Shutdown(Deadline) override {
    shutdowns_.fetch_add(1);
    return {};
  }

  // Returns a copy, so a reader thread can go on exporting. Pointers from findMetric lead into the
  // caller's copy, which a test must keep in a variable while it uses them.
  std::vector<ResourceMetrics> Exports() const {
    std::lock_guard lock(mu_);
    return exports_;
  }
  // Waits for at least n, because a periodic reader may already have exported more. Gives false at
  // the timeout, so a stalled reader fails the test instead of blocking it.
  bool WaitForExports(std::size_t n, std::chrono::milliseconds timeout = 20s) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return exports_.size() >= n; });
  }
  int Shutdowns() const { return shutdowns_.load(); }

 private:
  const Temporality temporality_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<ResourceMetrics> exports_;
  std::atomic<int> shutdowns_{0};
};

// A provider that collects only when told to.
std::shared_ptr<SdkMeterProvider> manualProvider(std::shared_ptr<MetricExporter> exporter,
                                                 std::size_t cardinalityLimit = 2000) {
  MeterProviderOptions options;
  options.resource = Resource({{"service.name", "metrics-test"}}, SchemaURL);
  options.exporter = std::move(exporter);
  // No test runs for an hour, so collections come only from ForceFlush and Shutdown, and tests can
  // count exports exactly.
  options.reader = {.interval = 1h, .timeout = 10s};
  options.cardinalityLimit = cardinalityLimit;
  return SdkMeterProvider::Create(std::move(options));
}

// Searches the scopes in order and returns the first match as a pointer into metrics. nullptr is a
// normal answer: tests use it to show that a metric was not exported.
const MetricData* findMetric(const ResourceMetrics& metrics, std::string_view name) {
  for (const auto& scope : metrics.scopes)
    for (const auto& metric : scope.metrics)
      if (metric.name == name) return &metric;
  return nullptr;
}

// The sum's points by attribute set (written "k=v,k=v"; "" for none).
std::map<std::string, std::int64_t> sumPoints(const ResourceMetrics& metrics,
                                              std::string_view name) {
  std::map<std::string, std::int64_t> out;
  const auto* metric = findMetric(metrics, name);
  // A metric that was not exported gives an empty map, so a comparison fails with a readable
  // difference instead of a crash.
  if (metric == nullptr) return out;
  for (const auto& p : std::get<SumData>(metric->data).points) {
    std::string key;
    for (const auto& kv : p.attributes) {
      if (!key.empty()) key += ",";
      key += kv.key + "=";
      // If yields null for a type the value does not hold, so at most one of these adds text. A
      // double would leave the bare key and its equals sign.
      if (const auto* s = kv.value.If<std::string>()) key += *s;
      if (const auto* i = kv.value.If<std::int64_t>()) key += std::to_string(*i);
      if (const auto* b = kv.value.If<bool>()) key += *b ? "true" : "false";
    }
    // Points are expected to have distinct keys: a repeated one would replace the earlier value.
    // The counters here hold integers; a double would make std::get throw.
    out[key] = std::get<std::int64_t>(p.value);
  }
  return out;
}

TEST(Metrics, CountersAreCumulativeAcrossCollections) {
  auto exporter = std::make_shared<MemoryExporter>();
  auto provider = manualProvider(exporter);
  auto meter = provider->GetMeter("vantelo_slideshow_socket");
  auto opened =
      meter->CreateCounter("slideshow.connections.opened", {.description = "Connections accepted"});
  auto closed = meter->CreateCounter("slideshow.connections.closed");
  ASSERT_FALSE(opened.error);
  ASSERT_TRUE(opened.instrument.Enabled());

  opened.instrument.Add(3);
  opened.instrument.Add(4);
  opened.instrument.Add(-5);  // not a counter's value: ignored
  closed.instrument.Add(1, {{"reason", "handler_returned"}});
  closed.instrument.Add(1, {{"reason", "handler_returned"}});
  closed.instrument.Add(1, {{"reason", "other"}, {"code", 7}});
  closed.instrument.Add(1, {{"code", 7}, {"reason", "other"}});  // same set, other order
  ASSERT_TRUE(provider->ForceFlush(In(10s)));
  opened.instrument.Add(1);
  closed.instrument.Add(1, {{"reason", "handler_returned"}});
  ASSERT_TRUE(provider->ForceFlush(In(10s)));

  const auto exports = exporter->Exports();
  ASSERT_EQ(exports.size(), 2u);
  EXPECT_EQ(exports[0].resource->SchemaUrl(), SchemaURL);
  ASSERT_EQ(exports[0].scopes.size(), 1u);
  EXPECT_EQ(exports[0].scopes[0].scope->name, "vantelo_slideshow_socket");

  // 3 + 4 = 7, with -5 left out; the single Add after the first flush makes it 8.
  EXPECT_EQ(sumPoints(exports[0], "slideshow.connections.opened"),
            (std::map<std::string, std::int64_t>{{"", 7}}));
  EXPECT_EQ(sumPoints(exports[1], "slideshow.connections.opened"),
            (std::map<std::string, std::int64_t>{{"", 8}}));
  // The two orders of reason and code meet in one series of 1 + 1 = 2, listed with its keys
  // sorted.
  EXPECT_EQ(sumPoints(exports[0], "slideshow.connections.closed"),
            (std::map<std::string, std::int64_t>{{"reason=handler_returned", 2},
                                                 {"code=7,reason=other", 2}}));
  // The series with the code got nothing new yet is exported again with its total of 2, as
  // cumulative points report the whole sum each time.
  EXPECT_EQ(sumPoints(exports[1], "slideshow.connections.closed"),
            (std::map<std::string, std::int64_t>{{"reason=handler_returned", 3},
                                                 {"code=7,reason=other", 2}}));

  const auto* first = findMetric(exports[0], "slideshow.connections.opened");
  const auto* second = findMetric(exports[1], "slideshow.connections.opened");
  EXPECT_EQ(first->description, "Connections accepted");
  const auto& a = std::get<SumData>(first->data);
  const auto& b = std::get<SumData>(second->data);
  EXPECT_EQ(a.temporality, Temporality::Cumulative);
  EXPECT_TRUE(a.monotonic);
  EXPECT_EQ(a.points[0].startTime, b.points[0].startTime);  // one series since creation
  EXPECT_GT(b.points[0].time, a.points[0].time);
}

TEST(Metrics, DeltaTemporalityReportsChangesSinceTheLastCollection) {
  auto exporter = std::make_shared<MemoryExporter>(Temporality::Delta);
  auto provider = manualProvider(exporter);
  auto meter = provider->GetMeter("m");
  auto counter = meter->CreateCounter("requests").instrument;
  // Two boundaries make three buckets: up to 1, above 1 to 2, and above 2.
  auto histogram = meter->CreateHistogram("latency", {.boundaries = {1, 2}}).instrument;

  counter.Add(5);
  counter.Add(2, {{"route", "/"}});
  histogram.Record(0.5);
  ASSERT_TRUE(provider->ForceFlush(In(10s)));
  counter.Add(3);
  histogram.Record(1.5);
  ASSERT_TRUE(provider->ForceFlush(In(10s)));
  ASSERT_TRUE(provider->ForceFlush(In(10s)));  // nothing new

  const auto exports = exporter->Exports();
  ASSERT_EQ(exports.size(), 2u);  // the empty third collection is not exported
  EXPECT_EQ(sumPoints(exports[0], "requests"),
            (std::map<std::string, std::int64_t>{{"", 5}, {"route=/", 2}}));
  // Only the change is left: 3, not 5 + 3 = 8. The route series had no Add in this interval, so it
  // is missing here.
  EXPECT_EQ(sumPoints(exports[1], "requests"), (std::map<std::string, std::int64_t>{{"", 3}}));
  const auto& s0 = std::get<SumData>(findMetric(exports[0], "requests")->data);
  const auto& s1 = std::get<SumData>(findMetric(exports[1], "requests")->data);
  EXPECT_EQ(s1.temporality, Temporality::Delta);
  EXPECT_EQ(s1.points[0].startTime, s0.points[0].time);  // intervals follow each other

  const auto& h1 = std::get<HistogramData>(findMetric(exports[1], "latency")->data);
  EXPECT_EQ(h1.temporality, Temporality::Delta);
  ASSERT_EQ(h1.points.size(), 1u);
  EXPECT_EQ(h1.points[0].count, 1u);
  // Only 1.5 falls in this interval, in the middle bucket; the 0.5 recorded before belongs to the
  // first export.
  EXPECT_EQ(h1.points[0].bucketCounts, (std::vector<std::uint64_t>{0, 1, 0}));
  // The minimum starts afresh too, or the earlier 0.5 would show up here.
  EXPECT_EQ(h1.points[0].min, 1.5);
}

TEST(Metrics, HistogramBucketsFollowTheBoundaries) {
  auto exporter = std::make_shared<MemoryExporter>();
  auto provider = manualProvider(exporter);
  auto created = provider->GetMeter("http")->CreateHistogram(
      "http.server.request.duration",
      {.description = "Duration", .unit = "s", .boundaries = HttpDurationBoundaries()});
  ASSERT_FALSE(created.error);
  auto& duration = created.instrument;
  // A value on a boundary belongs to the bucket that ends there.
  for (double v : {0.0, 0.005, 0.0051, 0.3, 10.0, 10.5, 99.0}) duration.Record(v);
  // NaN and infinity are left out altogether. Counted, they would raise the count of 7 and spoil
  // the sum for good.
  duration.Record(std::nan(""));
  duration.Record(INFINITY);
  duration.Record(0.2, {{"http.route", "/"}});
  ASSERT_TRUE(provider->ForceFlush(In(10s)));

  const auto exports = exporter->Exports();
  ASSERT_EQ(exports.size(), 1u);
  const auto* metric = findMetric(exports[0], "http.server.request.duration");
  ASSERT_NE(metric, nullptr);
  EXPECT_EQ(metric->unit, "s");
  const auto& data = std::get<HistogramData>(metric->data);
  ASSERT_EQ(data.points.size(), 2u);
  // The order of points is not relied on: the one without attributes is the plain series, the
  // other the routed one.
  const HistogramPoint* plain =
      data.points[0].attributes.empty() ? &data.points[0] : &data.points[1];
  const HistogramPoint* routed = plain == &data.points[0] ? &data.points[1] : &data.points[0];
  // 14 boundaries give 15 counts. 0.0 and 0.005 fall in the first, 0.0051 in the second, 0.3 in
  // (0.25, 0.5], 10.0 in the last bounded one, and 10.5 and 99.0 in the open one at the end.
  EXPECT_EQ(plain->boundaries, HttpDurationBoundaries());
  //                                     .005 .01 .025 .05 .075 .1 .25 .5 .75 1 2.5 5 7.5 10 +
  EXPECT_EQ(plain->bucketCounts,
            (std::vector<std::uint64_t>{2, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(plain->count, 7u);
  EXPECT_DOUBLE_EQ(plain->sum, 0.005 + 0.0051 + 0.3 + 10 + 10.5 + 99);
  EXPECT_EQ(plain->min, 0.0);
  EXPECT_EQ(plain->max, 99.0);
  EXPECT_EQ(routed->count, 1u);
  EXPECT_EQ(routed->bucketCounts[6], 1u);  // (0.1, 0.25]

  // Without boundaries of its own a histogram takes the default ones.
  auto plainHistogram =
      provider->GetMeter("http")->CreateHistogram("http.server.request.body.size");
  EXPECT_FALSE(plainHistogram.error);
  plainHistogram.instrument.Record(7);
  ASSERT_TRUE(provider->ForceFlush(In(10s)));
  // Copied out of the temporary list, as body and bodyPoint refer into it.
  const auto second = exporter->Exports().back();
  const auto* body = findMetric(second, "http.server.request.body.size");
  ASSERT_NE(body, nullptr);
  const auto& bodyPoint = std::get<HistogramData>(body->data).points.at(0);
  EXPECT_EQ(bodyPoint.boundaries, DefaultHistogramBoundaries());
  EXPECT_EQ(bodyPoint.bucketCounts[2], 1u);  // (5, 10]
}

TEST(Metrics, GaugesAskTheirCallbackAtEveryCollection) {
  ErrorCapture errors;
  auto exporter = std::make_shared<MemoryExporter>();
  auto provider = manualProvider(exporter);
  // Atomic because the callback may read it from another thread than the test's.
  std::atomic<std::int64_t> live{3};
  auto gauge = provider->GetMeter("m")->CreateObservableGauge(
      "slideshow.connections.live", [&](Observer& o) { o.Observe(live.load()); },
      {.description = "Live connections"});
  ASSERT_FALSE(gauge.error);
  auto perQueue = provider->GetMeter("m")->CreateObservableGauge("queue.fill", [](Observer& o) {
    o.Observe(0.5, {{"queue", "a"}});
    o.Observe(0.25, {{"queue", "b"}});
    o.Observe(0.75, {{"queue", "a"}});  // the last value of a set counts
  });
  // An exception from one callback must not stop the collection: the other gauges still have their
  // points, and only this metric is missing.
  auto failing = provider->GetMeter("m")->CreateObservableGauge(
      "broken", [](Observer&) { throw std::runtime_error("registry gone"); });

  ASSERT_TRUE(provider->ForceFlush(In(10s)));
  live = 5;
  ASSERT_TRUE(provider->ForceFlush(In(10s)));
  // Once unregistered the callback is not asked any more, so the 9 set next appears nowhere.
  gauge.instrument.Unregister();
  live = 9;
  ASSERT_TRUE(provider->ForceFlush(In(10s)));

  const auto exports = exporter->Exports();
  ASSERT_EQ(exports.size(), 3u);
  // Gives nullopt when the metric is absent, which is how the export after Unregister is told from
  // one with a value.
  auto liveValue = [&](const ResourceMetrics& m) -> std::optional<std::int64_t> {
    const auto* metric = findMetric(m, "slideshow.connections.live");
    if (metric == nullptr) return std::nullopt;
    const auto& points = std::get<GaugeData>(metric->data).points;
    EXPECT_EQ(points.size(), 1u);
    EXPECT_TRUE(points[0].attributes.empty());
    return std::get<std::int64_t>(points[0].value);
  };
  EXPECT_EQ(liveValue(exports[0]), 3);
  EXPECT_EQ(liveValue(exports[1]), 5);
  EXPECT_EQ(liveValue(exports[2]), std::nullopt);
  EXPECT_EQ(findMetric(exports[0], "slideshow.connections.live")->description, "Live connections");

  const auto& fill = std::get<GaugeData>(findMetric(exports[0], "queue.fill")->data).points;
  ASSERT_EQ(fill.size(), 2u);
  // Three observations make two points. Set a saw 0.5 and then 0.75, and the later value replaced
  // the earlier.
  EXPECT_EQ(std::get<double>(fill[0].value), 0.75);
  EXPECT_EQ(std::get<double>(fill[1].value), 0.25);
  EXPECT_EQ(findMetric(exports[0], "broken"), nullptr);
  ASSERT_FALSE(errors.Messages().empty());
  // The callback throws at each of the three collections, so the test compares only the first
  // message and not their number.
  EXPECT_EQ(errors.Messages()[0], "gauge callback failed: registry gone");
}

TEST(Metrics, InstrumentErrorsStillGiveWorkingInstruments) {
  auto exporter = std::make_shared<MemoryExporter>();
  auto provider = manualProvider(exporter);
  auto meter = provider->GetMeter("m");

  // A name may not begin with a digit. The error is reported beside the instrument, which still
  // counts under the name it was given, so a caller may ignore the error without losing data.
  auto invalid = meter->CreateCounter("1st counter");
  ASSERT_TRUE(invalid.error);
  EXPECT_NE(invalid.error->message.find("invalid instrument name"), std::string::npos);
  invalid.instrument.Add(2);

  // The same identity again shares the series; a different one conflicts.
  auto first = meter->CreateCounter("shared", {.description = "d"});
  // Names are compared without regard to case, so both handles add to one series: 1 + 1 = 2,
  // exported under the first spelling.
  auto again = meter->CreateCounter("Shared", {.description = "d"});
  EXPECT_FALSE(again.error);
  first.instrument.Add(1);
  again.instrument.Add(1);
  // Same name but another kind, hence the conflict. The test records nothing into it, and the
  // counter's sum must still be found under the shared name.
  auto conflicting = meter->CreateHistogram("shared", {.description = "d"});
  ASSERT_TRUE(conflicting.error);
  EXPECT_NE(conflicting.error->message.find("conflicts"), std::string::npos);

  // Boundaries have to rise strictly, and 1 occurs twice. The list is discarded and the default
  // boundaries take its place, as checked below.
  auto badBounds = meter->CreateHistogram("h", {.boundaries = {1, 1, 2}});
  ASSERT_TRUE(badBounds.error);
  badBounds.instrument.Record(3);

  ASSERT_TRUE(provider->ForceFlush(In(10s)));
  const auto m = exporter->Exports().at(0);
  EXPECT_EQ(sumPoints(m, "1st counter"), (std::map<std::string, std::int64_t>{{"", 2}}));
  EXPECT_EQ(sumPoints(m, "shared"), (std::map<std::string, std::int64_t>{{"", 2}}));
  EXPECT_EQ(std::get<HistogramData>(findMetric(m, "h")->data).points.at(0).boundaries,
            DefaultHistogramBoundaries());
}

TEST(Metrics, AttributeSetsAreBoundedByTheCardinalityLimit) {
  auto exporter = std::make_shared<MemoryExporter>();
  auto provider = manualProvider(exporter, 5);
  auto counter = provider->GetMeter("m")->CreateCounter("c").instrument;
  for (int i = 0; i < 100; ++i) counter.Add(1, {{"client", i}});
  ASSERT_TRUE(provider->ForceFlush(In(10s)));
  const auto points = sumPoints(exporter->Exports().at(0), "c");
  // The limit includes the overflow series: 4 sets keep a point of their own and the other 96
  // share one, 4 + 96 = 100.
  ASSERT_EQ(points.size(), 5u);
  EXPECT_EQ(points.at("otel.metric.overflow=true"), 96);
  std::int64_t total = 0;
  for (const auto& [key, value] : points) total += value;
  // The limit costs detail, not counts: the total over the points still matches the 100 calls.
  EXPECT_EQ(total, 100);
}

TEST(Metrics, CountersAreSafeFromManyThreads) {
  auto exporter = std::make_shared<MemoryExporter>();
  auto provider = manualProvider(exporter);
  auto counter = provider->GetMeter("m")->CreateCounter("c").instrument;
  auto histogram = provider->GetMeter("m")->CreateHistogram("h").instrument;
  constexpr int threadCount = 4;
  constexpr int addCount = 20000;
  std::vector<std::thread> threads;
  // t is captured by value because the loop variable changes while the threads run.
  for (int t = 0; t < threadCount; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < addCount; ++i) {
        counter.Add(1);
        // Two threads share each set, so they compete for the same series. Each thread adds 20000,
        // giving 2 * 20000 = 40000 per set and 4 * 20000 = 80000 for the series without
        // attributes.
        counter.Add(1, {{"thread", t % 2}});
        histogram.Record(1);
      }
    });
  // Collections while the adds run lose nothing.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(provider->ForceFlush(In(10s)));
  for (auto& t : threads) t.join();
  // Earlier exports may have caught the threads half-way. This one comes after the joins, and as
  // sums are cumulative it alone has to hold the full totals.
  ASSERT_TRUE(provider->ForceFlush(In(10s)));
  const auto last = exporter->Exports().back();
  EXPECT_EQ(sumPoints(last, "c"),
            (std::map<std::string, std::int64_t>{{"", threadCount * addCount},
                                                 {"thread=0", threadCount * addCount / 2},
                                                 {"thread=1", threadCount * addCount / 2}}));
  EXPECT_EQ(std::get<HistogramData>(findMetric(last, "h")->data).points.at(0).count,
            static_cast<std::uint64_t>(threadCount * addCount));
}

TEST(Metrics, PeriodicReaderCollectsOnItsOwnAndOnceMoreAtShutdown) {
  auto exporter = std::make_shared<MemoryExporter>();
  MeterProviderOptions options;
  options.exporter = exporter;
  options.reader = {.interval = 50ms, .timeout = 10s};
  auto provider = SdkMeterProvider::Create(std::move(options));
  auto counter = provider->GetMeter("m")->CreateCounter("c").instrument;
  counter.Add(1);
  // Two exports show that the timer repeats. The second needs no new value, since cumulative
  // points are reported at every collection.
  ASSERT_TRUE(exporter->WaitForExports(2));

  // Whether a timed collection or the final one picks this up, the last export reads 1 + 41 = 42.
  counter.Add(41);
  ASSERT_TRUE(provider->Shutdown(In(10s)));
  EXPECT_EQ(exporter->Shutdowns(), 1);
  const auto exports = exporter->Exports();
  EXPECT_EQ(sumPoints(exports.back(), "c"), (std::map<std::string, std::int64_t>{{"", 42}}));

  // After shutdown instruments still take values, but nothing is exported.
  const std::size_t count = exports.size();
  counter.Add(1);
  // Both calls succeed after the shutdown without exporting; a caller need not know whether the
  // provider is still running.
  EXPECT_TRUE(provider->ForceFlush(In(1s)));
  EXPECT_TRUE(provider->Shutdown(In(1s)));
  std::this_thread::sleep_for(150ms);  // several intervals: a stray collection would show up
  EXPECT_EQ(exporter->Exports().size(), count);
}

TEST(Metrics, ReaderAndTemporalitySettingsFromTheEnvironment) {
  {
    ScopedEnv env({{"OTEL_METRIC_EXPORT_INTERVAL", std::nullopt},
                   {"OTEL_METRIC_EXPORT_TIMEOUT", std::nullopt}});
    const auto options = PeriodicReaderOptions::FromEnv();
    EXPECT_EQ(options.interval, 60000ms);
    EXPECT_EQ(options.timeout, 30000ms);
  }
  {
    ScopedEnv env({{"OTEL_METRIC_EXPORT_INTERVAL", "1500"}, {"OTEL_METRIC_EXPORT_TIMEOUT", "250"}});
    const auto options = PeriodicReaderOptions::FromEnv();
    EXPECT_EQ(options.interval, 1500ms);
    EXPECT_EQ(options.timeout, 250ms);
  }
  {
    ErrorCapture errors;
    // An interval of 0 is refused, unlike a schedule delay of 0 for spans, and a word is not a
    // number. Each gives its default and one error.
    ScopedEnv env({{"OTEL_METRIC_EXPORT_INTERVAL", "0"}, {"OTEL_METRIC_EXPORT_TIMEOUT", "soon"}});
    const auto options = PeriodicReaderOptions::FromEnv();
    EXPECT_EQ(options.interval, 60000ms);
    EXPECT_EQ(options.timeout, 30000ms);
    EXPECT_EQ(errors.Errors().size(), 2u);
  }

  // Case is ignored, and an unknown word falls back to cumulative with one reported error.
  const std::vector<std::pair<std::optional<std::string>, TemporalityPreference>> cases = {
      {std::nullopt, TemporalityPreference::Cumulative},
      {"cumulative", TemporalityPreference::Cumulative},
      {"Delta", TemporalityPreference::Delta},
      {"LOWMEMORY", TemporalityPreference::LowMemory},
      {"sometimes", TemporalityPreference::Cumulative},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.value_or("unset"));
    ErrorCapture errors;
    ScopedEnv env({{"OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", text}});
    EXPECT_EQ(TemporalityPreferenceFromEnv(), expected);
    // An unset optional compares unequal to the string, so only the row with the unknown word
    // expects an error.
    EXPECT_EQ(errors.Errors().size(), text == "sometimes" ? 1u : 0u);
  }
  EXPECT_EQ(TemporalityFor(TemporalityPreference::Cumulative, InstrumentKind::Counter),
            Temporality::Cumulative);
  EXPECT_EQ(TemporalityFor(TemporalityPreference::Delta, InstrumentKind::Histogram),
            Temporality::Delta);
  EXPECT_EQ(TemporalityFor(TemporalityPreference::LowMemory, InstrumentKind::Counter),
            Temporality::Delta);
}

TEST(Metrics, NoopProviderRecordsNothingAndNeverFails) {
  // The provider is shared by the whole process, so the test sets the no-op one first and puts it
  // back at the end.
  SetMeterProvider(nullptr);
  auto provider = GetMeterProvider();
  EXPECT_EQ(provider, NoopMeterProvider());
  auto meter = provider->GetMeter("vantelo_slideshow_socket");
  auto counter = meter->CreateCounter("slideshow.connections.opened");
  // Boundaries in falling order bring no error here: the no-op meter has no buckets to build from
  // them.
  auto histogram = meter->CreateHistogram("h", {.boundaries = {3, 2, 1}});
  bool called = false;
  // Captured by reference and checked at the end, to show that no call comes, not even on
  // Unregister.
  auto gauge = meter->CreateObservableGauge("g", [&](Observer&) { called = true; });
  EXPECT_FALSE(counter.error);
  EXPECT_FALSE(histogram.error);
  EXPECT_FALSE(gauge.error);
  EXPECT_FALSE(counter.instrument.Enabled());
  counter.instrument.Add(1);
  counter.instrument.Add(1, {{"reason", "handler_returned"}});
  histogram.instrument.Record(1.5);
  gauge.instrument.Unregister();
  EXPECT_FALSE(called);

  // A default-constructed instrument is the same no-op.
  Counter unset;
  unset.Add(1);
  EXPECT_FALSE(unset.Enabled());

  auto sdk = manualProvider(std::make_shared<MemoryExporter>());
  SetMeterProvider(sdk);
  EXPECT_EQ(GetMeterProvider(), sdk);
  EXPECT_TRUE(GetMeterProvider()->GetMeter("m")->CreateCounter("c").instrument.Enabled());
  SetMeterProvider(nullptr);
  EXPECT_EQ(GetMeterProvider(), NoopMeterProvider());
}

// --- OTLP/gRPC ---

const pb_common::AnyValue* attribute(
    const google::protobuf::RepeatedPtrField<pb_common::KeyValue>& attrs, const std::string& key) {
  for (const auto& kv : attrs)
    if (kv.key() == key) return &kv.value();
  return nullptr;
}

// Overload for the received protobuf message. The pointer leads into call, so the test keeps the
// list of calls in a variable.
const pb_metrics::Metric* findMetric(const test_support::MetricsCall& call, std::string_view name) {
  for (const auto& rm : call.request.resource_metrics())
    for (const auto& sm : rm.scope_metrics())
      for (const auto& m : sm.metrics())
        if (m.name() == name) return &m;
  return nullptr;
}

// The temporality preference is unset too, so that sums are cumulative unless a test asks for
// delta. The map has to be in force through ScopedEnv before otlpProvider runs.
std::map<std::string, std::optional<std::string>> exporterEnv(const OtlpReceiver& receiver) {
  return {{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.Endpoint()},
          {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", std::nullopt},
          {"OTEL_EXPORTER_OTLP_INSECURE", std::nullopt},
          {"OTEL_EXPORTER_OTLP_HEADERS", std::nullopt},
          {"OTEL_EXPORTER_OTLP_TIMEOUT", std::nullopt},
          {"OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", std::nullopt},
          {"OTEL_EXPORTER_OTLP_COMPRESSION", std::nullopt},
          {"OTEL_RESOURCE_ATTRIBUTES", std::nullopt},
          {"OTEL_SERVICE_NAME", std::nullopt},
          {"OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", std::nullopt}};
}

std::shared_ptr<SdkMeterProvider> otlpProvider() {
  auto exporter = MakeOtlpMetricExporter();
  // Throws because GoogleTest's ASSERT macros only work in functions that return void.
  if (!exporter) throw std::runtime_error(exporter.error().message);
  return manualProvider(*exporter);
}

TEST(OtlpMetrics, SendsCumulativeSumsHistogramsAndGauges) {
  OtlpReceiver receiver;
  ScopedEnv env(exporterEnv(receiver));
  auto provider = otlpProvider();
  auto meter = provider->GetMeter("vantelo_slideshow_socket");
  auto closed =
      meter->CreateCounter("slideshow.connections.closed", {.description = "Closed, by reason"})
          .instrument;
  auto duration = meter
                      ->CreateHistogram("http.server.request.duration",
                                        {.unit = "s", .boundaries = HttpDurationBoundaries()})
                      .instrument;
  auto live =
      meter->CreateObservableGauge("slideshow.connections.live", [](Observer& o) { o.Observe(3); });

  closed.Add(2, {{"reason", "handler_returned"}});
  // This point has attributes and the later 4 has none, so the second export carries two histogram
  // points with a count of 1 each.
  duration.Record(0.02, {{"http.route", "/"}});
  ASSERT_TRUE(provider->ForceFlush(In(20s)));
  closed.Add(3, {{"reason", "handler_returned"}});
  duration.Record(4);
  ASSERT_TRUE(provider->ForceFlush(In(20s)));
  ASSERT_TRUE(receiver.WaitForMetricsCalls(2));

  const auto calls = receiver.MetricsCalls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& rm = calls[0].request.resource_metrics(0);
  EXPECT_EQ(rm.schema_url(), SchemaURL);
  EXPECT_EQ(attribute(rm.resource().attributes(), "service.name")->string_value(), "metrics-test");
  EXPECT_EQ(rm.scope_metrics(0).scope().name(), "vantelo_slideshow_socket");

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto* sum = findMetric(calls[i], "slideshow.connections.closed");
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->description(), "Closed, by reason");
    ASSERT_TRUE(sum->has_sum());
    EXPECT_EQ(sum->sum().aggregation_temporality(), pb_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
    EXPECT_TRUE(sum->sum().is_monotonic());
    ASSERT_EQ(sum->sum().data_points_size(), 1);
    const auto& point = sum->sum().data_points(0);
    // Cumulative over the wire as well: 2 in the first call, 2 + 3 = 5 in the second.
    EXPECT_EQ(point.as_int(), i == 0 ? 2 : 5);
    EXPECT_EQ(attribute(point.attributes(), "reason")->string_value(), "handler_returned");
    EXPECT_GT(point.start_time_unix_nano(), 0u);
    EXPECT_GE(point.time_unix_nano(), point.start_time_unix_nano());

    const auto* gauge = findMetric(calls[i], "slideshow.connections.live");
    ASSERT_NE(gauge, nullptr);
    ASSERT_TRUE(gauge->has_gauge());
    EXPECT_EQ(gauge->gauge().data_points(0).as_int(), 3);
  }

  const auto* histogram = findMetric(calls[1], "http.server.request.duration");
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ(histogram->unit(), "s");
  ASSERT_TRUE(histogram->has_histogram());
  EXPECT_EQ(histogram->histogram().aggregation_temporality(),
            pb_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  ASSERT_EQ(histogram->histogram().data_points_size(), 2);
  // Bucket i covers values above bound i - 1 up to bound i. Bounds 10 and 11 are 2.5 and 5, so 4
  // lands in bucket 11; bounds 1 and 2 are 0.01 and 0.025, so 0.02 lands in bucket 2.
  for (const auto& point : histogram->histogram().data_points()) {
    EXPECT_EQ(point.explicit_bounds_size(), 14);
    EXPECT_EQ(point.explicit_bounds(0), 0.005);
    EXPECT_EQ(point.explicit_bounds(13), 10.0);
    ASSERT_EQ(point.bucket_counts_size(), 15);
    EXPECT_EQ(point.count(), 1u);
    if (point.attributes_size() == 0) {
      EXPECT_EQ(point.bucket_counts(11), 1u);  // (2.5, 5]
      EXPECT_EQ(point.sum(), 4.0);
      EXPECT_EQ(point.min(), 4.0);
      EXPECT_EQ(point.max(), 4.0);
    } else {
      EXPECT_EQ(point.bucket_counts(2), 1u);  // (0.01, 0.025]
    }
  }
  ASSERT_TRUE(provider->Shutdown(In(20s)));
}

TEST(OtlpMetrics, DeltaWhenThePreferenceAsksForIt) {
  OtlpReceiver receiver;
  auto vars = exporterEnv(receiver);
  // Set before the provider is built, since the exporter is made from the environment at that
  // point.
  vars["OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE"] = "delta";
  ScopedEnv env(vars);
  auto provider = otlpProvider();
  auto counter = provider->GetMeter("m")->CreateCounter("slideshow.messages.sent").instrument;
  counter.Add(5);
  ASSERT_TRUE(provider->ForceFlush(In(20s)));
  counter.Add(3);
  ASSERT_TRUE(provider->Shutdown(In(20s)));  // the final collection carries the second delta
  ASSERT_TRUE(receiver.WaitForMetricsCalls(2));

  const auto calls = receiver.MetricsCalls();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::int64_t> values;
  for (const auto& call : calls) {
    const auto* metric = findMetric(call, "slideshow.messages.sent");
    ASSERT_NE(metric, nullptr);
    EXPECT_EQ(metric->sum().aggregation_temporality(), pb_metrics::AGGREGATION_TEMPORALITY_DELTA);
    values.push_back(metric->sum().data_points(0).as_int());
  }
  // Each call holds only its own change: 5, then 3 and not the running total of 8.
  EXPECT_EQ(values, (std::vector<std::int64_t>{5, 3}));
}

TEST(OtlpMetrics, ExportFailuresReachTheErrorHandler) {
  ErrorCapture errors;
  OtlpReceiver receiver;
  ScopedEnv env(exporterEnv(receiver));
  auto exporter = MakeOtlpMetricExporter();
  ASSERT_TRUE(exporter);
  MeterProviderOptions options;
  options.exporter = *exporter;
  // No flush is asked for here: the 100 ms timer makes the exports, so failures can reach only the
  // error handler, with no caller to return them to.
  options.reader = {.interval = 100ms, .timeout = 5s};
  auto provider = SdkMeterProvider::Create(std::move(options));
  provider->GetMeter("m")->CreateCounter("c").instrument.Add(1);

  receiver.Fail(14, "collector restarting");  // UNAVAILABLE
  // An export may have succeeded before Fail took effect, so the test waits for the first error
  // instead of expecting one at once.
  ASSERT_TRUE(errors.WaitFor(1));
  EXPECT_NE(errors.Messages()[0].find("metrics export: UNAVAILABLE"), std::string::npos)
      << errors.Messages()[0];

  // The next interval exports again once the collector is back.
  receiver.Accept();
  // Read after Accept, so the call waited for is one that arrives later.
  const std::size_t before = receiver.MetricsCalls().size();
  ASSERT_TRUE(receiver.WaitForMetricsCalls(before + 1));
  (void)provider->Shutdown(In(10s));
}

TEST(OtlpMetrics, ShutdownKeepsToItsDeadlineWhenTheCollectorHangs) {
  OtlpReceiver receiver;
  receiver.Hang();
  auto vars = exporterEnv(receiver);
  // With 60 s allowed for the call itself, only the shutdown's deadline of 1 s can end it within
  // the 5 s checked below.
  vars["OTEL_EXPORTER_OTLP_TIMEOUT"] = "60000";
  ScopedEnv env(vars);
  auto provider = otlpProvider();
  provider->GetMeter("m")->CreateCounter("c").instrument.Add(1);

  const auto started = std::chrono::steady_clock::now();
  // Nothing was flushed before and the timer is set to 1 h, so the shutdown's own final collection
  // makes the first export and runs into the hung collector.
  auto result = provider->Shutdown(started + 1s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrorKind::Timeout)) << result.error().message;
  EXPECT_LT(took, 5s);
  EXPECT_GE(receiver.MetricsCalls().size(), 1u);  // the final collection was on its way
}

}  // namespace
}  // namespace platform::otel
