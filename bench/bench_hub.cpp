// The cost of one fan-out to every session of a food bank with 10,000 registered sessions,
// per matched session: with no writer waiting (the queue work alone) and with every writer
// parked and woken (the wake-up included). Counts the allocations the fan-out makes on its
// own thread: one message per event, none per session. The queue-only case also runs with the
// service's metrics on (an SDK meter provider whose exporter discards), to show what counting
// adds to a fan-out.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "platform/otel/meter_provider.h"
#include "telemetry.h"
#include "websocketHandler.h"

namespace {

// The service always runs several threads. A process that never started one lets the C++
// library count shared_ptr references without atomic instructions, which would flatter every
// fan-out here and make the first benchmark that starts a thread look slower.
[[maybe_unused]] const bool startedAThread = [] {
  std::thread([] {}).join();
  return true;
}();
thread_local std::size_t allocationsOnThisThread = 0;
}  // namespace

// g++ pairs the inlined malloc and free below with the wrong allocation functions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++allocationsOnThisThread;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

namespace asio = boost::asio;
using slideshow::Clock;

constexpr std::int64_t foodbank = 7;
const std::string body = R"({"slideshow":{"id":12,"slides":["a.png","b.png","c.png"]}})";

class NullConnection final : public slideshow::ClientConnection {
 public:
  asio::awaitable<platform::Result<>> WriteText(slideshow::EncodedMessage) override {
    co_return platform::Result<>{};
  }
  asio::awaitable<platform::Result<>> Ping() override { co_return platform::Result<>{}; }
  void Close() noexcept override {}
};

// `count` sessions of clients 1..count, spread round-robin over `foodbanks` food banks
// (foodbank, foodbank + 1, ...).
void registerSessions(const asio::any_io_executor& executor, int count, int foodbanks = 1) {
  slideshow::clearRegistry();
  for (int i = 0; i < count; ++i) {
    auto client = std::make_shared<database::SlideshowClient>();
    client->ID = i + 1;
    client->FoodbankID = foodbank + i % foodbanks;
    slideshow::registerSession(std::make_shared<slideshow::SlideshowConnection>(
        executor, std::move(client), std::make_unique<NullConnection>()));
  }
}

void drainAll() {
  std::shared_lock lock(slideshow::connectedClientLock);
  for (const auto& s : slideshow::connectedClients) {
    while (s->WriteThread.TryPop()) {
    }
  }
}

// Collects into nothing: the metrics pipeline without the network.
class NullMetricExporter final : public platform::otel::MetricExporter {
 public:
  platform::otel::Temporality TemporalityFor(platform::otel::InstrumentKind) const override {
    return platform::otel::Temporality::Cumulative;
  }
  platform::Result<> Export(const platform::otel::ResourceMetrics&,
                            platform::otel::Deadline) override {
    return {};
  }
  platform::Result<> Shutdown(platform::otel::Deadline) override { return {}; }
};

struct ServiceCounters {
  slideshow::Counter* sent;
  slideshow::Counter* dropped;
};

// The service's instruments, created once as the service creates them, on a meter provider
// that collects only once an hour.
const ServiceCounters& serviceCounters() {
  static const ServiceCounters counters = [] {
    platform::otel::MeterProviderOptions options;
    options.exporter = std::make_shared<NullMetricExporter>();
    options.reader.interval = std::chrono::hours(1);
    platform::otel::SetMeterProvider(platform::otel::SdkMeterProvider::Create(std::move(options)));
    slideshow::initTelemetry();
    ServiceCounters plugged{slideshow::messagesSent.load(), slideshow::messagesDropped.load()};
    slideshow::messagesSent.store(nullptr);
    slideshow::messagesDropped.store(nullptr);
    return plugged;
  }();
  return counters;
}

// Plugs the fan-out's counters in for one benchmark; the others run with metrics off.
class MetricsOn {
 public:
  MetricsOn() {
    const auto& counters = serviceCounters();
    slideshow::messagesSent.store(counters.sent);
    slideshow::messagesDropped.store(counters.dropped);
  }
  ~MetricsOn() {
    slideshow::messagesSent.store(nullptr);
    slideshow::messagesDropped.store(nullptr);
  }
  MetricsOn(const MetricsOn&) = delete;
  MetricsOn& operator=(const MetricsOn&) = delete;
};

// Fan-out to sessions whose writers are busy elsewhere: lock, room test, add, note the wake-up.
void fanOutQueueOnly(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  asio::io_context io;
  registerSessions(io.get_executor(), sessions);
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = allocationsOnThisThread;
    slideshow::sendWSMessage(0, foodbank, 2, body);
    allocations += allocationsOnThisThread - before;
    state.PauseTiming();
    drainAll();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * sessions);
  state.counters["time_per_session"] =
      benchmark::Counter(static_cast<double>(sessions) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_event"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  slideshow::clearRegistry();
}

void BM_FanOutQueueOnly(benchmark::State& state) {
  fanOutQueueOnly(state);
}
BENCHMARK(BM_FanOutQueueOnly)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_FanOutQueueOnlyMetricsOn(benchmark::State& state) {
  MetricsOn metrics;
  fanOutQueueOnly(state);
}
BENCHMARK(BM_FanOutQueueOnlyMetricsOn)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Every session's writer is parked waiting for its next message; the fan-out wakes each one.
// The timed part is the fan-out itself; the writers drain on another thread between runs.
void BM_FanOutWakingParkedWriters(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  registerSessions(io.get_executor(), sessions);
  std::atomic<std::int64_t> delivered{0};
  {
    std::shared_lock lock(slideshow::connectedClientLock);
    for (const auto& s : slideshow::connectedClients) {
      asio::co_spawn(
          io,
          [](std::shared_ptr<slideshow::SlideshowConnection> s,
             std::atomic<std::int64_t>& delivered) -> asio::awaitable<void> {
            for (;;) {
              auto wake = co_await s->NextWriterEvent(Clock::time_point::max());
              if (wake.event != slideshow::WriterEvent::Message) co_return;
              delivered.fetch_add(1, std::memory_order_relaxed);
            }
          }(s, delivered),
          asio::detached);
    }
  }
  std::thread runner([&] { io.run(); });

  std::int64_t expected = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    while (delivered.load() != expected) std::this_thread::yield();
    state.ResumeTiming();
    const std::size_t before = allocationsOnThisThread;
    slideshow::sendWSMessage(0, foodbank, 2, body);
    allocations += allocationsOnThisThread - before;
    expected += sessions;
  }
  while (delivered.load() != expected) std::this_thread::yield();

  {
    std::shared_lock lock(slideshow::connectedClientLock);
    for (const auto& s : slideshow::connectedClients) s->ReadClosed.Raise();
  }
  work.reset();
  runner.join();
  state.SetItemsProcessed(state.iterations() * sessions);
  state.counters["time_per_session"] =
      benchmark::Counter(static_cast<double>(sessions) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_event"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  slideshow::clearRegistry();
}
BENCHMARK(BM_FanOutWakingParkedWriters)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// An event for one food bank of 50 among 10,000 sessions: what it costs should follow the
// food bank's 200 sessions, not the registry's size.
void BM_FanOutToOneFoodbankOfFifty(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  asio::io_context io;
  registerSessions(io.get_executor(), sessions, 50);
  for (auto _ : state) {
    slideshow::sendWSMessage(0, foodbank + 7, 2, body);
    state.PauseTiming();
    drainAll();
    state.ResumeTiming();
  }
  state.counters["reached"] = static_cast<double>(sessions / 50);
  slideshow::clearRegistry();
}
BENCHMARK(BM_FanOutToOneFoodbankOfFifty)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A message for one client among 10,000 sessions.
void BM_FanOutToOneClient(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  asio::io_context io;
  registerSessions(io.get_executor(), sessions);
  for (auto _ : state) {
    slideshow::sendWSMessage(sessions / 2, 0, 2, body);
    state.PauseTiming();
    drainAll();
    state.ResumeTiming();
  }
  slideshow::clearRegistry();
}
BENCHMARK(BM_FanOutToOneClient)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
