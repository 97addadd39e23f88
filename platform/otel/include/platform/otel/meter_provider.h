// The metrics SDK: aggregation of measurements into sums, gauges and histograms, the collected
// data as exporters see it, and the meter provider that collects and exports periodically.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/otel/attributes.h"
#include "platform/otel/metrics.h"
#include "platform/otel/resource.h"

namespace platform::otel {

enum class InstrumentKind : std::uint8_t { Counter, Histogram, ObservableGauge };

// Cumulative points carry everything since the series started; delta points what changed
// since the previous collection.
enum class Temporality : std::uint8_t { Cumulative, Delta };

// OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE: cumulative (the default), delta
// (counters and histograms delta) or lowmemory (the synchronous counters and histograms
// delta); case-insensitive. Another value keeps the default and is reported to the error
// handler.
enum class TemporalityPreference : std::uint8_t { Cumulative, Delta, LowMemory };
TemporalityPreference TemporalityPreferenceFromEnv();
Temporality TemporalityFor(TemporalityPreference preference, InstrumentKind kind) noexcept;

struct NumberPoint {
  Attributes attributes;  // sorted by key
  Timestamp startTime{};  // zero for gauges
  Timestamp time{};
  std::variant<std::int64_t, double> value;
};

struct HistogramPoint {
  Attributes attributes;  // sorted by key
  Timestamp startTime{};
  Timestamp time{};
  std::uint64_t count = 0;
  double sum = 0;
  double min = 0;  // meaningful when count > 0
  double max = 0;
  std::vector<double> boundaries;
  std::vector<std::uint64_t> bucketCounts;  // boundaries.size() + 1
};

struct SumData {
  std::vector<NumberPoint> points;
  Temporality temporality = Temporality::Cumulative;
  bool monotonic = true;
};
struct GaugeData {
  std::vector<NumberPoint> points;
};
struct HistogramData {
  std::vector<HistogramPoint> points;
  Temporality temporality = Temporality::Cumulative;
};

struct MetricData {
  std::string name;
  std::string description;
  std::string unit;
  std::variant<SumData, GaugeData, HistogramData> data;
};

struct ScopeMetrics {
  std::shared_ptr<const InstrumentationScope> scope;
  std::vector<MetricData> metrics;
};

// One collection: every instrument that has points, grouped by meter.
struct ResourceMetrics {
  std::shared_ptr<const Resource> resource;
  std::vector<ScopeMetrics> scopes;
};

// Sends collected metrics somewhere. Export is never called concurrently with itself;
// Shutdown may be called while an Export is in progress and should make it end soon.
class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  // Asked once per instrument when it is created.
  virtual Temporality TemporalityFor(InstrumentKind kind) const = 0;
  virtual Result<> Export(const ResourceMetrics& metrics, Deadline deadline) = 0;
  virtual Result<> Shutdown(Deadline deadline) = 0;
};

// When the periodic reader collects and how long an export may take.
struct PeriodicReaderOptions {
  std::chrono::milliseconds interval{60000};
  std::chrono::milliseconds timeout{30000};

  // OTEL_METRIC_EXPORT_INTERVAL and OTEL_METRIC_EXPORT_TIMEOUT (milliseconds, above 0) over
  // the defaults; a malformed value keeps its default and is reported to the error handler.
  static PeriodicReaderOptions FromEnv();
};

struct MeterProviderOptions {
  // Merged over the environment resource (see ProviderResource); the default resource when
  // absent.
  std::optional<Resource> resource;
  // The periodic reader's exporter; without one nothing is ever collected.
  std::shared_ptr<MetricExporter> exporter;
  PeriodicReaderOptions reader = PeriodicReaderOptions::FromEnv();
  // Attribute sets kept per instrument; measurements beyond go to the set
  // {otel.metric.overflow=true}, so memory stays bounded.
  std::size_t cardinalityLimit = 2000;
};

// Collects every interval on its own thread and exports through the exporter.
class SdkMeterProvider final : public MeterProvider {
 public:
  static std::shared_ptr<SdkMeterProvider> Create(MeterProviderOptions options);
  // Shuts down (bounded by the export timeout) when that has not been done.
  ~SdkMeterProvider() override;

  // Meters and their instruments stay usable after the provider is gone or shut down; what
  // they record then is not exported.
  std::shared_ptr<Meter> GetMeter(std::string_view name, std::string_view version = {},
                                  std::string_view schemaUrl = {}) override;

  // Collects and exports now; the export's error, or a Timeout error at the deadline.
  Result<> ForceFlush(Deadline deadline);
  // Collects and exports a last time, then shuts the exporter down, within the deadline. Past
  // it, an export in progress is abandoned and the result is a Timeout error. Only the first
  // call does work; later calls succeed at once.
  Result<> Shutdown(Deadline deadline);

  const Resource& GetResource() const noexcept;

  struct State;

 private:
  explicit SdkMeterProvider(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform::otel
