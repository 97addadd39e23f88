// Throughput of the Redis client against a local redis-server: pipelined PUBLISH from many
// coroutines on two threads, and messages per second through a subscription.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/client.h"
#include "support/redis_server.h"

namespace {

namespace asio = boost::asio;
namespace redis = platform::redis;
using namespace std::chrono_literals;

// Drives Redis clients from the two threads of an Io while the benchmark thread blocks on futures.
// PublishBatch is the load in both benchmarks: alone on a channel without a subscriber, or next to
// a coroutine that counts what arrives. Both connect to the one server that Server() holds for the
// process. The subscription must be confirmed before the first publish, because Redis does not
// keep messages for subscribers that come later.
constexpr int Batch = 2000;           // publishes per benchmark iteration
const std::string Payload(200, 'x');  // about the size of a relay envelope

test_support::RedisServer& Server() {
  static test_support::RedisServer server;
  return server;
}

// One io_context, one thread per core, as the service runs it.
class Io {
 public:
  // The work guard keeps run() from returning while no coroutine is pending; without it the
  // threads could exit before the first task.
  Io() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Io() {
    work_.reset();
    // Makes run() return even if operations are still pending. The threads are then joined before
    // io_ is destroyed.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  template <class T>
  T Run(asio::awaitable<T> task) {
    // Blocks the caller until the task ends and rethrows its exception, so call it from outside
    // the Io's own threads.
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

std::shared_ptr<redis::Client> Connect(Io& io) {
  redis::Options o;
  o.addresses = {Server().Address()};
  return *redis::NewClient(io.Executor(), o);
}

// `Batch` publishes shared out among `workers` coroutines; returns the failures.
asio::awaitable<int> PublishBatch(redis::Client& client, const std::string& channel, int workers) {
  auto ex = co_await asio::this_coro::executor;
  std::atomic<int> failed{0}, done{0};
  auto finished = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  for (int w = 0; w < workers; ++w) {
    asio::co_spawn(
        ex,
        [&, w]() -> asio::awaitable<void> {
          // Workers take turns by index: with 16, worker 1 sends 1, 17, 33 and so on. The total is
          // 2000 even when the division is uneven: of 256 workers, the first 208 send 8 and the
          // other 48 send 7.
          for (int i = w; i < Batch; i += workers)
            if (!co_await client.Publish(channel, Payload)) ++failed;
          if (++done == workers)
            asio::post(finished->get_executor(), [finished] { finished->cancel(); });
        },
        asio::detached);
  }
  co_await finished->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return failed.load();
}

void BM_PipelinedPublish(benchmark::State& state) {
  Io io;
  auto client = Connect(io);
  // Each worker awaits its reply before publishing again, so this is also the limit on publishes
  // in flight.
  const int workers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int failed = io.Run(PublishBatch(*client, "bench-nobody", workers));
    if (failed) state.SkipWithError("publish failed");
  }
  state.SetItemsProcessed(state.iterations() * Batch);
}
BENCHMARK(BM_PipelinedPublish)
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SubscriberMessages(benchmark::State& state) {
  Io io;
  auto publisher = Connect(io);
  auto subscriber = Connect(io);
  auto sub = subscriber->Subscribe("bench-relay", 200);
  if (!io.Run(sub->WaitConfirmed(1, 10000ms))) {
    state.SkipWithError("not subscribed");
    return;
  }
  for (auto _ : state) {
    // The consumer takes every message of the batch while the publishers send it.
    auto received = asio::co_spawn(
        io.Executor(),
        [&]() -> asio::awaitable<int> {
          int n = 0;
          while (n < Batch) {
            auto m = co_await sub->Receive();
            // An empty result ends the count early, and the comparison with Batch below then
            // reports the loss.
            if (!m) break;
            ++n;
          }
          co_return n;
        },
        asio::use_future);
    int failed = io.Run(PublishBatch(*publisher, "bench-relay", 64));
    // Waiting for the consumer inside the loop makes the time cover delivery, not just publishing.
    if (failed || received.get() != Batch) state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * Batch);
}
BENCHMARK(BM_SubscriberMessages)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
