// What a request pays for tracing: starting a recorded span under an incoming trace, giving
// it the attributes an HTTP server span carries, and ending it, without export (a processor
// that discards, or the batch processor in front of an exporter that discards). The no-op
// provider and header extraction are there for comparison.
//
// What the hot paths pay for metrics: a counter increment (the fan-out counts every message)
// and a histogram record (every HTTP request), with and without attributes, on a provider
// whose reader never fires during the run; the no-op counter for comparison.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/otel/batch.h"
#include "platform/otel/meter_provider.h"
#include "platform/otel/propagation.h"
#include "platform/otel/tracer_provider.h"

namespace {

using namespace platform::otel;

// Times spans, header extraction and metric instruments while throwing the results away. The span
// benchmarks share runServerSpans and differ in the provider they hand it: makeProvider builds an
// SDK one around a chosen processor, and the no-op case passes its own. The SDK metric benchmarks
// take their instruments from one provider held by sharedMeterProvider, so their threads record
// into common state. Setup such as tracers, attribute sets and carriers stays outside the timed
// loops, and DoNotOptimize stops the compiler from removing work whose result is unused.
class DiscardingProcessor final : public SpanProcessor {
 public:
  void OnEnd(SpanData&& span) noexcept override { benchmark::DoNotOptimize(span.name.data()); }
  platform::Result<> ForceFlush(Deadline) override { return {}; }
  platform::Result<> Shutdown(Deadline) override { return {}; }
};

// Sits behind the batch processor. It receives the batch by value, so the spans are destroyed when
// Export returns, on the thread that called it.
class DiscardingExporter final : public SpanExporter {
 public:
  platform::Result<> Export(std::vector<SpanData> batch, Deadline) override {
    benchmark::DoNotOptimize(batch.data());
    return {};
  }
  platform::Result<> Shutdown(Deadline) override { return {}; }
};

// Builds the parent through the propagator, as a request's headers would, rather than by filling
// in a span context by hand. runServerSpans calls it once before its loop, so parsing is not part
// of the span figures.
Context incomingContext() {
  MapCarrier headers{{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}};
  return W3CPropagator()->Extract(headers, Context());
}

// Takes the provider by its base type, so that the SDK and no-op runs execute exactly the same
// calls and their figures can be compared.
void runServerSpans(benchmark::State& state, TracerProvider& provider) {
  auto tracer = provider.GetTracer("bench");
  const Context parent = incomingContext();
  for (auto _ : state) {
    // Two attributes are supplied at the start and three are set afterwards, so both ways of
    // attaching them are timed.
    auto span = tracer->StartSpan(
        "GET /slideshow/connect", parent,
        {.kind = SpanKind::Server,
         .attributes = {{"http.request.method", "GET"}, {"url.path", "/slideshow/connect"}}});
    span->SetAttribute("http.route", "/slideshow/connect");
    span->SetAttribute("client.address", "10.1.2.3");
    span->SetAttribute("http.response.status_code", 200);
    // Ending the span inside the loop puts the hand-over to the processor into the measured time.
    span->End();
  }
  state.SetItemsProcessed(state.iterations());
}

std::shared_ptr<SdkTracerProvider> makeProvider(std::shared_ptr<SpanProcessor> processor) {
  TracerProviderOptions options;
  options.resource = Resource(Attributes{{"service.name", "bench"}});
  // Sampling is fixed to on, so that the loop measures recorded spans and not a sampler's decision
  // to skip them.
  options.sampler = AlwaysOnSampler();
  // The processor is moved into the provider. A caller that needs it later must keep its own
  // pointer, as BM_RecordedSpanBatched does to read the drop count.
  options.processors.push_back(std::move(processor));
  return SdkTracerProvider::Create(std::move(options));
}

void BM_RecordedSpan(benchmark::State& state) {
  auto provider = makeProvider(std::make_shared<DiscardingProcessor>());
  runServerSpans(state, *provider);
}
BENCHMARK(BM_RecordedSpan);

void BM_RecordedSpanBatched(benchmark::State& state) {
  // The queue has room for four full batches (4 x 512 = 2048). The loop makes spans without pause,
  // so it can outrun the export.
  auto processor = std::make_shared<BatchSpanProcessor>(
      std::make_shared<DiscardingExporter>(),
      BatchOptions{.maxQueueSize = 2048, .maxExportBatchSize = 512});
  auto provider = makeProvider(processor);
  runServerSpans(state, *provider);
  // Read this next to the time per span: with a high count, many iterations paid for a dropped
  // span instead of a queued one.
  state.counters["dropped"] = static_cast<double>(processor->DroppedSpans());
  (void)provider->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}
BENCHMARK(BM_RecordedSpanBatched);

void BM_NoopSpan(benchmark::State& state) {
  runServerSpans(state, *NoopTracerProvider());
}
BENCHMARK(BM_NoopSpan);

// Each extraction starts from a fresh Context, so nothing builds up between iterations. The
// carrier holds three headers, against the single one in incomingContext.
void BM_ExtractW3CHeaders(benchmark::State& state) {
  auto propagator = W3CPropagator();
  MapCarrier headers{{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
                     {"tracestate", "vendor=abc,other=def"},
                     {"baggage", "user=alice,tier=gold"}};
  for (auto _ : state) {
    Context context = propagator->Extract(headers, Context());
    benchmark::DoNotOptimize(context.GetSpanContext().traceId.data());
  }
}
BENCHMARK(BM_ExtractW3CHeaders);

class DiscardingMetricExporter final : public MetricExporter {
 public:
  Temporality TemporalityFor(InstrumentKind) const override { return Temporality::Cumulative; }
  platform::Result<> Export(const ResourceMetrics& metrics, Deadline) override {
    benchmark::DoNotOptimize(metrics.scopes.data());
    return {};
  }
  platform::Result<> Shutdown(Deadline) override { return {}; }
};

std::shared_ptr<SdkMeterProvider> makeMeterProvider() {
  MeterProviderOptions options;
  options.resource = Resource(Attributes{{"service.name", "bench"}});
  options.exporter = std::make_shared<DiscardingMetricExporter>();
  // The interval is far longer than a run, which keeps collection out of the timed loops.
  options.reader = {.interval = std::chrono::hours(1), .timeout = std::chrono::seconds(5)};
  return SdkMeterProvider::Create(std::move(options));
}

// Shared by the threads of a multi-threaded run.
std::shared_ptr<SdkMeterProvider> sharedMeterProvider() {
  // Initialisation is guarded by the language, so benchmark threads arriving together get the same
  // provider. The static instruments below call this function while being built, so the provider
  // is complete before them and destroyed after them.
  static const auto provider = makeMeterProvider();
  return provider;
}

void BM_CounterAdd(benchmark::State& state) {
  // Static, so that the threads of the two-thread run add to the same instrument and the figure
  // includes their contention.
  static const auto counter =
      sharedMeterProvider()->GetMeter("bench")->CreateCounter("slideshow.messages.sent").instrument;
  for (auto _ : state) counter.Add(1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterAdd)->Threads(1)->Threads(2);

void BM_CounterAddWithAttribute(benchmark::State& state) {
  static const auto counter = sharedMeterProvider()
                                  ->GetMeter("bench")
                                  ->CreateCounter("slideshow.connections.closed")
                                  .instrument;
  // Built once per thread before the loop: the timing covers the lookup by attributes, not the
  // making of the set.
  const Attributes attributes{{"reason", "handler_returned"}};
  for (auto _ : state) counter.Add(1, attributes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterAddWithAttribute)->Threads(1)->Threads(2);

void BM_NoopCounterAdd(benchmark::State& state) {
  const auto counter =
      NoopMeterProvider()->GetMeter("bench")->CreateCounter("slideshow.messages.sent").instrument;
  for (auto _ : state) counter.Add(1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoopCounterAdd);

void BM_HistogramRecord(benchmark::State& state) {
  static const auto histogram =
      sharedMeterProvider()
          ->GetMeter("bench")
          ->CreateHistogram("http.server.request.duration",
                            {.unit = "s", .boundaries = HttpDurationBoundaries()})
          .instrument;
  double value = 0.001;
  for (auto _ : state) {
    // Recording comes before the reset test, so the values run 0.001, 0.0017 and so on to 4.87 and
    // 8.27, then return to 0.001. These 18 steps spread the records over the histogram's range
    // instead of hitting one bucket.
    histogram.Record(value);
    value = value > 8 ? 0.001 : value * 1.7;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramRecord)->Threads(1)->Threads(2);

// The HTTP request metric as the server instrumentation records it: seven attributes.
void BM_HistogramRecordHttpAttributes(benchmark::State& state) {
  // Has its own instrument name, so its series stay apart from those of BM_HistogramRecord on the
  // shared provider.
  static const auto histogram =
      sharedMeterProvider()
          ->GetMeter("bench")
          ->CreateHistogram("http.server.request.duration.attrs",
                            {.unit = "s", .boundaries = HttpDurationBoundaries()})
          .instrument;
  const Attributes attributes{{"http.request.method", "GET"},
                              {"url.scheme", "http"},
                              {"server.address", "slideshow.example"},
                              {"server.port", 80},
                              {"network.protocol.version", "1.1"},
                              {"http.response.status_code", 200},
                              {"http.route", "/"}};
  // The value is constant, so the bucket is the same each time and the attribute set is what sets
  // this case apart.
  for (auto _ : state) histogram.Record(0.012, attributes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramRecordHttpAttributes);

}  // namespace
