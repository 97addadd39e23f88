// The metrics API: meters and their instruments (counters, histograms, asynchronous gauges),
// a no-op implementation and the process-wide meter provider. Code that records measurements
// depends on this header only.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/otel/attributes.h"

namespace platform::otel {

namespace detail {
class SumStorage;
class HistogramStorage;
class GaugeStorage;
}  // namespace detail

struct InstrumentOptions {
  std::string description;
  std::string unit;
};

struct HistogramOptions {
  std::string description;
  std::string unit;
  // Upper bounds of the buckets, strictly increasing; DefaultHistogramBoundaries() when empty.
  std::vector<double> boundaries;
};

// 0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000.
const std::vector<double>& DefaultHistogramBoundaries();
// The HTTP conventions' advice for http.server.request.duration (seconds): 0.005, 0.01, 0.025,
// 0.05, 0.075, 0.1, 0.25, 0.5, 0.75, 1, 2.5, 5, 7.5, 10.
const std::vector<double>& HttpDurationBoundaries();

// A monotonic int64 sum. A default-constructed counter (and every counter of the no-op
// provider) records nothing. Cheap to copy; safe to use from any thread.
class Counter {
 public:
  Counter() = default;
  explicit Counter(std::shared_ptr<detail::SumStorage> storage);

  // Negative values are ignored. Without attributes this is one relaxed atomic add.
  void Add(std::int64_t value) const noexcept;
  void Add(std::int64_t value, const Attributes& attributes) const noexcept;

  // Whether measurements go anywhere.
  bool Enabled() const noexcept { return storage_ != nullptr; }

 private:
  std::shared_ptr<detail::SumStorage> storage_;
};

// An explicit-bucket histogram of double values (count, sum, min, max and bucket counts).
class Histogram {
 public:
  Histogram() = default;
  explicit Histogram(std::shared_ptr<detail::HistogramStorage> storage);

  // NaN and infinite values are ignored.
  void Record(double value) const noexcept;
  void Record(double value, const Attributes& attributes) const noexcept;

  bool Enabled() const noexcept { return storage_ != nullptr; }

 private:
  std::shared_ptr<detail::HistogramStorage> storage_;
};

// What a gauge's callback reports its current values to. For one attribute set the last value
// observed in a collection counts.
template <class T>
concept IntegerValue = std::integral<T> && !std::same_as<T, bool>;

class Observer {
 public:
  template <IntegerValue T>
  void Observe(T value, const Attributes& attributes = {}) {
    observeInt(static_cast<std::int64_t>(value), attributes);
  }
  template <std::floating_point T>
  void Observe(T value, const Attributes& attributes = {}) {
    observeDouble(static_cast<double>(value), attributes);
  }

 protected:
  ~Observer() = default;
  virtual void observeInt(std::int64_t value, const Attributes& attributes) = 0;
  virtual void observeDouble(double value, const Attributes& attributes) = 0;
};

// Runs on the metric reader's thread at every collection; it must not block for long. What it
// throws is reported to the error handler.
using GaugeCallback = std::function<void(Observer&)>;

// An asynchronous gauge: its callback is asked for the current values at each collection.
class ObservableGauge {
 public:
  ObservableGauge() = default;
  explicit ObservableGauge(std::shared_ptr<detail::GaugeStorage> storage);

  // The callback is not run again after this returns (nor while it runs).
  void Unregister() const noexcept;
  bool Enabled() const noexcept { return storage_ != nullptr; }

 private:
  std::shared_ptr<detail::GaugeStorage> storage_;
};

// An instrument with what its meter had to say about it. The instrument works even when there
// is an error (an invalid name, a conflicting earlier registration, bad bucket boundaries).
template <class T>
struct Created {
  T instrument;
  std::optional<Error> error;
};

class Meter {
 public:
  virtual ~Meter() = default;

  // Names follow the instrument name rules: a letter, then up to 254 letters, digits and
  // '_', '.', '-', '/'. An identical earlier instrument of the meter is returned again.
  virtual Created<Counter> CreateCounter(std::string_view name, InstrumentOptions options) = 0;
  virtual Created<Histogram> CreateHistogram(std::string_view name, HistogramOptions options) = 0;
  virtual Created<ObservableGauge> CreateObservableGauge(std::string_view name,
                                                         GaugeCallback callback,
                                                         InstrumentOptions options) = 0;

  Created<Counter> CreateCounter(std::string_view name) { return CreateCounter(name, {}); }
  Created<Histogram> CreateHistogram(std::string_view name) { return CreateHistogram(name, {}); }
  Created<ObservableGauge> CreateObservableGauge(std::string_view name, GaugeCallback callback) {
    return CreateObservableGauge(name, std::move(callback), {});
  }
};

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  virtual std::shared_ptr<Meter> GetMeter(std::string_view name, std::string_view version = {},
                                          std::string_view schemaUrl = {}) = 0;
};

// Its instruments record nothing and never fail.
std::shared_ptr<MeterProvider> NoopMeterProvider();

// The process-wide provider; the no-op provider until one is set. Setting null restores it.
void SetMeterProvider(std::shared_ptr<MeterProvider> provider);
std::shared_ptr<MeterProvider> GetMeterProvider();

}  // namespace platform::otel
