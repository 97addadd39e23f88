// The cost of one fan-out to every session of a food bank with 10,000 registered sessions,
// per matched session: with every writer busy in a write (the queue work alone) and with every
// writer idle, so that the fan-out starts each one's turn (the wake-up included). Counts the
// allocations the fan-out makes on its own thread. The queue-only case also runs with the
// service's metrics on (an SDK meter provider whose exporter discards), to show what counting
// adds to a fan-out.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "hub.h"
#include "platform/otel/meter_provider.h"
#include "session.h"
#include "telemetry.h"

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

constexpr std::int64_t Foodbank = 7;
const std::string Body = R"({"slideshow":{"id":12,"slides":["a.png","b.png","c.png"]}})";

// Holds the writes of every HeldSocket until Release. A session whose writer is held in a
// write is busy elsewhere: a fan-out to it only queues.
class WriteGate {
 public:
  explicit WriteGate(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> Pass() {
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // The held writes complete; each writer takes what was queued meanwhile and is held again in
  // its next write, or ends its turn when nothing was.
  void Release() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;  // never expires
};

class HeldSocket final : public slideshow::SessionSocket {
 public:
  explicit HeldSocket(WriteGate& gate) : gate_(gate) {}
  asio::awaitable<platform::Result<>> WriteText(slideshow::EncodedMessage) override {
    co_await gate_.Pass();
    co_return platform::Result<>{};
  }
  asio::awaitable<platform::Result<>> Ping() override { co_return platform::Result<>{}; }
  void Close() noexcept override {}

 private:
  WriteGate& gate_;
};

// Counts what its writer sends; never takes a write at once, so that every message to an idle
// session starts the session's writer.
class CountingSocket final : public slideshow::SessionSocket {
 public:
  explicit CountingSocket(std::atomic<std::int64_t>& delivered) : delivered_(delivered) {}
  asio::awaitable<platform::Result<>> WriteText(slideshow::EncodedMessage) override {
    delivered_.fetch_add(1, std::memory_order_relaxed);
    co_return platform::Result<>{};
  }
  asio::awaitable<platform::Result<>> Ping() override { co_return platform::Result<>{}; }
  void Close() noexcept override {}

 private:
  std::atomic<std::int64_t>& delivered_;
};

// `count` sessions of clients 1..count on `executor`, spread round-robin over `foodbanks` food
// banks (foodbank, foodbank + 1, ...).
void registerSessions(slideshow::Hub& hub, const asio::any_io_executor& executor, int count,
                      const std::function<std::unique_ptr<slideshow::SessionSocket>()>& connect,
                      int foodbanks = 1) {
  hub.ClearRegistry();
  for (int i = 0; i < count; ++i) {
    auto client = std::make_shared<slideshow::database::SlideshowClient>();
    client->ID = i + 1;
    client->FoodbankID = Foodbank + i % foodbanks;
    hub.RegisterSession(
        std::make_shared<slideshow::SlideshowConnection>(executor, std::move(client), connect()));
  }
}

// `count` sessions on `io`, which only the benchmark's thread runs, each with its writer held in
// a write and nothing queued.
class BusyWriters {
 public:
  BusyWriters(int count, int foodbanks = 1) {
    registerSessions(hub_, io_.get_executor(), count,
                     [this] { return std::make_unique<HeldSocket>(gate_); }, foodbanks);
    const auto first = std::make_shared<const std::string>(Body);
    for (const auto& s : hub_.connectedClients()) s->Offer(first);
    run();
  }
  ~BusyWriters() {
    // Every writer ends at its next step.
    for (const auto& s : hub_.connectedClients()) s->MarkEnded();
    Drain();
    hub_.ClearRegistry();
  }
  BusyWriters(const BusyWriters&) = delete;
  BusyWriters& operator=(const BusyWriters&) = delete;

  slideshow::Hub& Hub() { return hub_; }
  // The writers take what the fan-out queued and are held again.
  void Drain() {
    gate_.Release();
    run();
  }

 private:
  void run() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  WriteGate gate_{io_};
  slideshow::Hub hub_{io_.get_executor()};
};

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

// Fan-out to sessions whose writers are busy elsewhere: lock, room test, add; no writer turn to
// start.
void fanOutQueueOnly(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  BusyWriters writers(sessions);
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = allocationsOnThisThread;
    writers.Hub().sendWSMessage(0, Foodbank, 2, Body);
    allocations += allocationsOnThisThread - before;
    state.PauseTiming();
    writers.Drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * sessions);
  state.counters["time_per_session"] =
      benchmark::Counter(static_cast<double>(sessions) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_event"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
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

// Every session's writer is idle, with no turn running; the fan-out queues each message and
// starts the session's writer turn, which is what waking a parked writer became (the name is
// kept so that the figures compare across runs). The timed part is the fan-out itself; the
// writers drain on another thread between runs.
void BM_FanOutWakingParkedWriters(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  slideshow::Hub hub(io.get_executor());
  std::atomic<std::int64_t> delivered{0};
  registerSessions(hub, io.get_executor(), sessions,
                   [&] { return std::make_unique<CountingSocket>(delivered); });
  std::thread runner([&] { io.run(); });
  // Every writer turn started so far has ended: the one thread runs them in order, and each
  // delivers its message before it ends.
  auto waitForWriters = [&](std::int64_t expected) {
    while (delivered.load() != expected) std::this_thread::yield();
    std::atomic<bool> passed{false};
    asio::post(io, [&] { passed.store(true); });
    while (!passed.load()) std::this_thread::yield();
  };

  std::int64_t expected = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    waitForWriters(expected);
    state.ResumeTiming();
    const std::size_t before = allocationsOnThisThread;
    hub.sendWSMessage(0, Foodbank, 2, Body);
    allocations += allocationsOnThisThread - before;
    expected += sessions;
  }
  waitForWriters(expected);

  // Each writer ends, silently, at its next step.
  for (const auto& s : hub.connectedClients()) s->MarkEnded();
  work.reset();
  runner.join();
  state.SetItemsProcessed(state.iterations() * sessions);
  state.counters["time_per_session"] =
      benchmark::Counter(static_cast<double>(sessions) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_event"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  hub.ClearRegistry();
}
BENCHMARK(BM_FanOutWakingParkedWriters)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// An event for one food bank of 50 among 10,000 sessions: what it costs should follow the
// food bank's 200 sessions, not the registry's size.
void BM_FanOutToOneFoodbankOfFifty(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  BusyWriters writers(sessions, 50);
  for (auto _ : state) {
    writers.Hub().sendWSMessage(0, Foodbank + 7, 2, Body);
    state.PauseTiming();
    writers.Drain();
    state.ResumeTiming();
  }
  state.counters["reached"] = static_cast<double>(sessions / 50);
}
BENCHMARK(BM_FanOutToOneFoodbankOfFifty)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A message for one client among 10,000 sessions.
void BM_FanOutToOneClient(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  BusyWriters writers(sessions);
  for (auto _ : state) {
    writers.Hub().sendWSMessage(sessions / 2, 0, 2, Body);
    state.PauseTiming();
    writers.Drain();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FanOutToOneClient)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
