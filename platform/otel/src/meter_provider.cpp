/*
 * Keeps instruments per meter and sends their points to a MetricExporter from one background
 * thread. Application threads create instruments, and identical ones share their storage or are
 * merged; the worker wakes when the interval ends, on a flush and at shutdown, then collects from
 * the meters and exports the result. The provider and the worker own State together, so a worker
 * left behind by a missed shutdown deadline still finds it alive. Collection copies lists under
 * short locks and runs gauge callbacks outside those locks.
 */
#include "platform/otel/meter_provider.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "env_settings.h"
#include "metric_storage.h"
#include "platform/otel/error_handler.h"
#include "platform/text.h"
#include "provider_common.h"

namespace platform::otel {
namespace {

// Past about 24 days a millisecond setting is surely a mistake.
constexpr std::int64_t LongestMillis = std::int64_t{1} << 31;

// Zero is refused here, unlike the delay and timeout of the batch settings: 60000 gives one
// minute, while 0, -1 or 2147483649 is reported and gives nothing, so the caller keeps its
// default.
std::optional<std::chrono::milliseconds> millisFromEnv(const char* name) {
  auto raw = detail::GetEnv(name);
  if (!raw) return std::nullopt;
  auto value = detail::ParseDecimal(text::TrimSpace(*raw));
  if (!value || *value <= 0 || *value > LongestMillis) {
    HandleError(Error(std::string("invalid ") + name + " \"" + *raw + "\": using the default",
                      ErrorKind::Config));
    return std::nullopt;
  }
  return std::chrono::milliseconds(*value);
}

// Explicit ASCII ranges keep the answer independent of the locale. For example,
// http.server.duration passes, while 2xx and _hits fail on their first character.
bool validInstrumentName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name.front())) return false;
  for (char c : name)
    if (!(letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '/'))
      return false;
  return true;
}

bool validBoundaries(const std::vector<double>& bounds) {
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    // A lone NaN or a trailing infinity would get past the order test below, so finiteness is
    // tested on its own.
    if (!std::isfinite(bounds[i])) return false;
    // Equal neighbours fail as well: 5, 10, 10 is refused.
    if (i > 0 && !(bounds[i - 1] < bounds[i])) return false;
  }
  return true;
}

// One instrument of a meter: what it is called and where its measurements are.
struct instrument {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind = InstrumentKind::Counter;
  std::shared_ptr<detail::SumStorage> sum;
  std::shared_ptr<detail::HistogramStorage> histogram;
  // Gauges registered again under the same identity add their callbacks here.
  std::vector<std::shared_ptr<detail::GaugeStorage>> gauges;

  // The name is left to add, which compares it without case. Testing kind first ensures that both
  // sides have a histogram before the boundaries are read. Gauge callbacks take no part, so gauges
  // with different callbacks can still match.
  bool sameIdentity(const instrument& other) const {
    return kind == other.kind && unit == other.unit && description == other.description &&
           (kind != InstrumentKind::Histogram ||
            histogram->Boundaries() == other.histogram->Boundaries());
  }
};

class sdkMeter final : public Meter {
 public:
  using Meter::CreateCounter;
  using Meter::CreateHistogram;
  using Meter::CreateObservableGauge;

  sdkMeter(std::shared_ptr<const InstrumentationScope> scope,
           std::shared_ptr<MetricExporter> exporter, std::size_t limit)
      : scope_(std::move(scope)), exporter_(std::move(exporter)), limit_(limit) {}

  Created<Counter> CreateCounter(std::string_view name, InstrumentOptions options) override {
    auto made = std::make_shared<instrument>();
    made->kind = InstrumentKind::Counter;
    fill(*made, name, std::move(options.description), std::move(options.unit));
    made->sum = std::make_shared<detail::SumStorage>(temporality(made->kind), limit_, now());
    // add may return an earlier identical instrument. The storage just made is then discarded and
    // the new handle records into the earlier one.
    auto [kept, error] = add(std::move(made));
    return {Counter(kept->sum), std::move(error)};
  }

  Created<Histogram> CreateHistogram(std::string_view name, HistogramOptions options) override {
    std::optional<Error> boundsError;
    std::vector<double> bounds = std::move(options.boundaries);
    // Empty means that the caller chose no boundaries, which is not an error.
    if (bounds.empty()) {
      bounds = DefaultHistogramBoundaries();
    } else if (!validBoundaries(bounds)) {
      boundsError = Error("histogram " + std::string(name) +
                              ": bucket boundaries must be finite and strictly increasing; using "
                              "the defaults",
                          ErrorKind::Config);
      bounds = DefaultHistogramBoundaries();
    }
    auto made = std::make_shared<instrument>();
    made->kind = InstrumentKind::Histogram;
    fill(*made, name, std::move(options.description), std::move(options.unit));
    made->histogram = std::make_shared<detail::HistogramStorage>(temporality(made->kind),
                                                                 std::move(bounds), limit_, now());
    auto [kept, error] = add(std::move(made));
    // At most one error is returned, and one from registration takes precedence over bad
    // boundaries.
    return {Histogram(kept->histogram), error ? std::move(error) : std::move(boundsError)};
  }

  Created<ObservableGauge> CreateObservableGauge(std::string_view name, GaugeCallback callback,
                                                 InstrumentOptions options) override {
    auto storage = std::make_shared<detail::GaugeStorage>(std::move(callback), limit_);
    auto made = std::make_shared<instrument>();
    made->kind = InstrumentKind::ObservableGauge;
    fill(*made, name, std::move(options.description), std::move(options.unit));
    made->gauges.push_back(storage);
    auto [kept, error] = add(std::move(made), storage);
    // The handle refers to its own storage even when add merged the instrument into an earlier
    // one, because each registration brings its own callback.
    return {ObservableGauge(storage), std::move(error)};
  }

  // The scope's metrics as of now; instruments without points are left out.
  ScopeMetrics Collect(Timestamp now) {
    std::vector<std::shared_ptr<instrument>> instruments;
    {
      std::lock_guard lock(mu_);
      // Copied so that mu_ is free while points are gathered: a gauge callback can then create
      // instruments on this meter without deadlock. Whatever is added meanwhile waits for the next
      // collection.
      instruments = instruments_;
    }
    ScopeMetrics out;
    out.scope = scope_;
    for (const auto& i : instruments) {
      MetricData metric;
      metric.name = i->name;
      metric.description = i->description;
      metric.unit = i->unit;
      switch (i->kind) {
        case InstrumentKind::Counter: {
          SumData data;
          data.temporality = i->sum->GetTemporality();
          data.monotonic = true;
          i->sum->Collect(now, data.points);
          // This continue belongs to the loop over instruments, not to the switch, so the whole
          // metric is skipped.
          if (data.points.empty()) continue;
          metric.data = std::move(data);
          break;
        }
        case InstrumentKind::Histogram: {
          HistogramData data;
          data.temporality = i->histogram->GetTemporality();
          i->histogram->Collect(now, data.points);
          if (data.points.empty()) continue;
          metric.data = std::move(data);
          break;
        }
        case InstrumentKind::ObservableGauge: {
          GaugeData data;
          std::vector<std::shared_ptr<detail::GaugeStorage>> gauges;
          {
            // Unlike the other fields of an instrument, gauges can grow after registration, when
            // add merges another one in. It is copied under the lock and the callbacks run after
            // its release.
            std::lock_guard lock(mu_);
            gauges = i->gauges;
          }
          // Callbacks under the same identity append to one list of points and so come out as one
          // metric.
          for (const auto& g : gauges) g->Collect(now, data.points);
          if (data.points.empty()) continue;
          metric.data = std::move(data);
          break;
        }
      }
      out.metrics.push_back(std::move(metric));
    }
    return out;
  }

 private:
  static Timestamp now() { return std::chrono::system_clock::now(); }

  // Asked when a counter or histogram is created; Collect later takes the answer from the storage
  // instead of asking the exporter again.
  Temporality temporality(InstrumentKind kind) const {
    return exporter_ ? exporter_->TemporalityFor(kind) : Temporality::Cumulative;
  }

  static void fill(instrument& i, std::string_view name, std::string description,
                   std::string unit) {
    i.name = std::string(name);
    i.description = std::move(description);
    i.unit = std::move(unit);
  }

  // Registers the instrument, or finds the identical one registered before (whose storage is
  // then shared). A gauge that matches adds its storage to the earlier one.
  std::pair<std::shared_ptr<instrument>, std::optional<Error>> add(
      std::shared_ptr<instrument> made, std::shared_ptr<detail::GaugeStorage> gauge = nullptr) {
    std::optional<Error> error;
    // An invalid name is reported, but the instrument is still registered and the caller gets a
    // working handle.
    if (!validInstrumentName(made->name))
      error = Error("invalid instrument name \"" + made->name +
                        "\": a letter, then up to 254 letters, digits, '_', '.', '-' or '/'",
                    ErrorKind::Config);
    // Requests and requests count as the same name. If the rest matches too, the spelling
    // registered first is the one exported.
    const std::string folded = text::AsciiLower(made->name);
    // Held from the search to the insertion, so two threads creating the same instrument can't
    // both add it.
    std::lock_guard lock(mu_);
    for (const auto& existing : instruments_) {
      if (text::AsciiLower(existing->name) != folded) continue;
      if (existing->sameIdentity(*made)) {
        if (gauge) existing->gauges.push_back(std::move(gauge));
        return {existing, std::move(error)};
      }
      // The search goes on after a conflict, because an identical instrument may still follow in
      // the list. An error found earlier is kept.
      if (!error)
        error = Error("instrument \"" + made->name +
                          "\" conflicts with an earlier instrument of that name (another kind, "
                          "unit or description); both are exported",
                      ErrorKind::Config);
    }
    instruments_.push_back(made);
    return {std::move(made), std::move(error)};
  }

  const std::shared_ptr<const InstrumentationScope> scope_;
  const std::shared_ptr<MetricExporter> exporter_;
  const std::size_t limit_;
  // Guards instruments_ and the gauges list inside its elements.
  std::mutex mu_;
  // In order of registration, which is also the order of export. Nothing is removed, so an
  // instrument lasts as long as its meter.
  std::vector<std::shared_ptr<instrument>> instruments_;
};

}  // namespace

TemporalityPreference TemporalityPreferenceFromEnv() {
  constexpr const char* name = "OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE";
  auto raw = detail::GetEnv(name);
  if (!raw) return TemporalityPreference::Cumulative;
  // Case is ignored, so DELTA works like delta; the error message quotes the text as it was set.
  const auto value = text::AsciiLower(text::TrimSpace(*raw));
  if (value == "cumulative") return TemporalityPreference::Cumulative;
  if (value == "delta") return TemporalityPreference::Delta;
  if (value == "lowmemory") return TemporalityPreference::LowMemory;
  HandleError(Error(std::string("invalid ") + name + " \"" + *raw + "\": using cumulative",
                    ErrorKind::Config));
  return TemporalityPreference::Cumulative;
}

Temporality TemporalityFor(TemporalityPreference preference, InstrumentKind kind) noexcept {
  switch (preference) {
    case TemporalityPreference::Cumulative:
      return Temporality::Cumulative;
    case TemporalityPreference::Delta:
    case TemporalityPreference::LowMemory:
      // Both prefer delta for the synchronous counters and histograms; gauges have none.
      return kind == InstrumentKind::ObservableGauge ? Temporality::Cumulative : Temporality::Delta;
  }
  // Catches a preference that matches no case, so that the function returns on every path.
  return Temporality::Cumulative;
}

PeriodicReaderOptions PeriodicReaderOptions::FromEnv() {
  PeriodicReaderOptions options;
  // A variable that is unset or refused leaves the default in options untouched.
  if (auto v = millisFromEnv("OTEL_METRIC_EXPORT_INTERVAL")) options.interval = *v;
  if (auto v = millisFromEnv("OTEL_METRIC_EXPORT_TIMEOUT")) options.timeout = *v;
  return options;
}

// What the worker uses lives here and not in the provider. The thread holds its own shared_ptr to
// it, so destruction has to wait until Run has returned.
struct SdkMeterProvider::State {
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<MetricExporter> exporter;
  PeriodicReaderOptions reader;
  std::size_t limit = 2000;

  // Guards meters and meterOrder, which hold the same objects: the map finds one by name, version
  // and schema URL, the vector keeps the order of creation for export.
  std::mutex metersMutex;
  std::map<std::tuple<std::string, std::string, std::string>, std::shared_ptr<sdkMeter>,
           std::less<>>
      meters;
  std::vector<std::shared_ptr<sdkMeter>> meterOrder;

  std::mutex collectMutex;  // one collection at a time: delta state is per collection

  // The periodic reader.
  std::mutex mu;
  std::condition_variable wake;  // the worker waits here
  std::condition_variable done;  // flush and shutdown callers wait here
  bool stopping = false;
  bool shutdownCalled = false;
  bool finished = false;
  Deadline shutdownDeadline{};
  // ForceFlush takes the next number as its ticket, and flushDone is the highest ticket served.
  // With 3 requested and 1 done, a single round serves both 2 and 3.
  std::uint64_t flushRequested = 0;
  std::uint64_t flushDone = 0;
  Result<> flushResult;
  Result<> shutdownResult;
  // Atomic because the worker and a timed-out Shutdown may both try to shut the exporter down,
  // neither holding mu. Whoever sets it first makes the call.
  std::atomic<bool> exporterShutDown{false};
  std::thread worker;

  ~State() {
    if (worker.joinable()) worker.detach();  // only reached from the worker itself
  }

  ResourceMetrics Collect() {
    std::vector<std::shared_ptr<sdkMeter>> all;
    {
      std::lock_guard lock(metersMutex);
      // Copied so that GetMeter is not blocked while callbacks run, and a callback may call
      // GetMeter itself.
      all = meterOrder;
    }
    ResourceMetrics out;
    out.resource = resource;
    // One timestamp is passed to all meters, so a round describes a single moment.
    const Timestamp now = std::chrono::system_clock::now();
    for (const auto& meter : all) {
      auto scope = meter->Collect(now);
      if (!scope.metrics.empty()) out.scopes.push_back(std::move(scope));
    }
    return out;
  }

  // Turns exceptions, from the exporter for instance, into an error result, as one leaving the
  // worker thread would end the process. The exporter is used without a null test because the
  // worker is started only when there is one.
  Result<> CollectAndExport(Deadline deadline) noexcept {
    try {
      std::lock_guard lock(collectMutex);
      ResourceMetrics metrics = Collect();
      // With no points at all the round succeeds without calling the exporter.
      if (metrics.scopes.empty()) return {};
      return exporter->Export(metrics, deadline);
    } catch (const std::exception& e) {
      return Fail(std::string("metric export failed: ") + e.what());
    } catch (...) {
      return Fail("metric export failed");
    }
  }

  Result<> ShutdownExporter(Deadline deadline) noexcept {
    // The later caller gets success at once and does not wait for the first call to return.
    if (exporterShutDown.exchange(true)) return {};
    try {
      return exporter->Shutdown(deadline);
    } catch (...) {
      return Fail("metric exporter shutdown failed");
    }
  }

  Deadline exportDeadline() const { return std::chrono::steady_clock::now() + reader.timeout; }

  // The worker's body. It holds mu except while collecting, exporting and shutting the exporter
  // down, so callers can leave requests during a slow export.
  void Run() {
    std::unique_lock lock(mu);
    auto next = std::chrono::steady_clock::now() + reader.interval;
    for (;;) {
      // The condition is tested before sleeping, so a flush or stop that arrived during an export
      // is noticed although its notification found nobody waiting.
      wake.wait_until(lock, next, [&] { return stopping || flushRequested > flushDone; });
      if (stopping) break;
      const bool flushing = flushRequested > flushDone;
      // Read before the lock is released. A flush requested during this export gets a higher
      // ticket and thus another round, since its measurements may have come too late for this one.
      const std::uint64_t ticket = flushRequested;
      const auto now = std::chrono::steady_clock::now();
      // An early flush leaves the schedule alone. A due round counts on from now, so missed
      // intervals are not made up: with an interval of 60 s and an export of 130 s, one round
      // follows at once, not two.
      if (now >= next) next = now + reader.interval;
      lock.unlock();
      Result<> result = CollectAndExport(exportDeadline());
      // Reported while mu is free, so a slow handler doesn't block callers, and before result is
      // moved into flushResult.
      if (!result) HandleError(result.error());
      lock.lock();
      if (flushing) {
        flushDone = ticket;
        flushResult = std::move(result);
        done.notify_all();
      }
    }
    // The last collection, then the exporter goes.
    const Deadline deadline = std::min(shutdownDeadline, exportDeadline());
    lock.unlock();
    Result<> result;
    // Past the deadline the last collection is skipped, but the exporter is still shut down.
    // shutdownDeadline can be read without the lock because only the first Shutdown sets it,
    // before the loop ends.
    if (std::chrono::steady_clock::now() < deadline) result = CollectAndExport(deadline);
    result = detail::JoinErrors(std::move(result), ShutdownExporter(shutdownDeadline));
    lock.lock();
    shutdownResult = std::move(result);
    // Shutdown and ForceFlush both test this, so callers of either kind are released here.
    finished = true;
    done.notify_all();
  }
};

std::shared_ptr<SdkMeterProvider> SdkMeterProvider::Create(MeterProviderOptions options) {
  auto state = std::make_shared<State>();
  state->resource = std::make_shared<const Resource>(ProviderResource(options.resource));
  state->exporter = std::move(options.exporter);
  state->reader = options.reader;
  // Keeps the waits' arithmetic far from overflow whatever the caller passes.
  constexpr std::chrono::milliseconds longest(LongestMillis);
  // With an interval of zero each round would be due at once and the worker would spin, hence the
  // floor of 1 ms.
  state->reader.interval =
      std::clamp(state->reader.interval, std::chrono::milliseconds(1), longest);
  state->reader.timeout = std::clamp(state->reader.timeout, std::chrono::milliseconds(1), longest);
  state->limit = std::max<std::size_t>(options.cardinalityLimit, 2);
  // Started last, because Run reads reader and exporter without a lock. Without an exporter there
  // is no thread: instruments can still be created, but nothing is collected.
  if (state->exporter) state->worker = std::thread([self = state] { self->Run(); });
  return std::shared_ptr<SdkMeterProvider>(new SdkMeterProvider(std::move(state)));
}

SdkMeterProvider::SdkMeterProvider(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Waits at most about one export timeout for the worker, and returns at once after an earlier
// Shutdown.
SdkMeterProvider::~SdkMeterProvider() {
  (void)Shutdown(std::chrono::steady_clock::now() + state_->reader.timeout);
}

std::shared_ptr<Meter> SdkMeterProvider::GetMeter(std::string_view name, std::string_view version,
                                                  std::string_view schemaUrl) {
  // Covers both the search and the insertion, so equal names, versions and schema URLs give one
  // meter even when two threads ask together. Two meters would split the instruments and miss
  // duplicates.
  std::lock_guard lock(state_->metersMutex);
  auto key = std::make_tuple(std::string(name), std::string(version), std::string(schemaUrl));
  auto it = state_->meters.find(key);
  if (it != state_->meters.end()) return it->second;
  auto scope = std::make_shared<const InstrumentationScope>(
      InstrumentationScope{std::string(name), std::string(version), std::string(schemaUrl), {}});
  auto meter = std::make_shared<sdkMeter>(std::move(scope), state_->exporter, state_->limit);
  state_->meters.emplace(std::move(key), meter);
  state_->meterOrder.push_back(meter);
  return meter;
}

Result<> SdkMeterProvider::ForceFlush(Deadline deadline) {
  if (!state_->exporter) return {};
  std::unique_lock lock(state_->mu);
  // Shutdown makes a last collection of its own if time allows, so no new round is requested.
  if (state_->stopping) return {};
  // Incrementing first makes the first ticket 1, above the initial flushDone of 0; otherwise the
  // wait would end before any round had run.
  const std::uint64_t ticket = ++state_->flushRequested;
  state_->wake.notify_one();
  if (!state_->done.wait_until(lock, deadline,
                               [&] { return state_->flushDone >= ticket || state_->finished; }))
    return Fail("meter provider: flush deadline exceeded", ErrorKind::Timeout);
  return state_->flushResult;
}

Result<> SdkMeterProvider::Shutdown(Deadline deadline) {
  bool finished = false;
  {
    std::unique_lock lock(state_->mu);
    // Later calls, the destructor's included, report success without waiting for the first to
    // finish.
    if (state_->shutdownCalled) return {};
    state_->shutdownCalled = true;
    if (!state_->exporter) return {};
    state_->stopping = true;
    state_->shutdownDeadline = deadline;
    state_->wake.notify_one();
    finished = state_->done.wait_until(lock, deadline, [&] { return state_->finished; });
  }
  if (finished) {
    // Once finished is set the worker has only to return, so this join is short.
    if (state_->worker.joinable()) state_->worker.join();
    std::lock_guard lock(state_->mu);
    return state_->shutdownResult;
  }
  // An export overran the deadline: tell the exporter to give up and leave the worker to end
  // on its own.
  (void)state_->ShutdownExporter(deadline);
  if (state_->worker.joinable()) state_->worker.detach();
  return Fail("meter provider: shutdown deadline exceeded", ErrorKind::Timeout);
}

// The resource is set in Create and not replaced, so the reference holds at least as long as the
// provider.
const Resource& SdkMeterProvider::GetResource() const noexcept {
  return *state_->resource;
}

}  // namespace platform::otel
