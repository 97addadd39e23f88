// The subscription's delivery queue on its own: order and exactly-once delivery with producers
// and consumers on several threads, waiting for room, closing under waiters, the backlog and
// the push hook. Run it under the tsan preset too.
#include "delivery_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <thread>
#include <vector>

#include "io_threads.h"

namespace platform::redis::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::redis::testing::IoThreads;
using Queue = DeliveryQueue<int>;
using Clock = Queue::Clock;

// One producer pushing in order (waiting for room, as the subscription does) and one consumer
// coroutine mixing Receive and TryReceive, on two io threads, for every capacity from a
// rendezvous-like 1 up: everything arrives once and in order.
TEST(DeliveryQueue, OneProducerOneConsumerKeepOrderAndLoseNothing) {
  for (std::size_t capacity : {1u, 2u, 200u}) {
    IoThreads io;
    Queue queue(capacity);
    constexpr int itemCount = 20000;
    auto producer = asio::co_spawn(
        asio::make_strand(io.Executor()),
        [&]() -> asio::awaitable<int> {
          int dropped = 0;
          for (int i = 0; i < itemCount; ++i) {
            int item = i;
            if (queue.TryPush(item)) continue;
            if (!co_await queue.Push(i, Clock::now() + 20s)) ++dropped;
          }
          co_return dropped;
        },
        asio::use_future);
    std::vector<int> got = io.Run([&]() -> asio::awaitable<std::vector<int>> {
      std::vector<int> out;
      while (out.size() < itemCount) {
        if (out.size() % 3 == 0) {
          if (auto v = queue.TryReceive()) {
            out.push_back(*v);
            continue;
          }
        }
        auto v = co_await queue.Receive();
        if (!v) break;
        out.push_back(*v);
      }
      co_return out;
    }());
    ASSERT_EQ(producer.get(), 0) << capacity;
    ASSERT_EQ(got.size(), static_cast<std::size_t>(itemCount)) << capacity;
    for (int i = 0; i < itemCount; ++i) ASSERT_EQ(got[i], i) << capacity;
    EXPECT_FALSE(queue.TryReceive());
    EXPECT_EQ(queue.Pending().items, 0u);
  }
}

// Several plain threads push while several coroutines receive: each item is taken exactly once.
TEST(DeliveryQueue, ManyProducersManyConsumersTakeEachItemOnce) {
  IoThreads io;
  Queue queue(8);
  constexpr int producerCount = 4;
  constexpr int perProducer = 5000;
  constexpr int consumerCount = 3;
  std::vector<std::atomic<int>> seen(producerCount * perProducer);
  std::atomic<int> taken{0};
  std::vector<std::future<void>> consumers;
  for (int c = 0; c < consumerCount; ++c) {
    consumers.push_back(asio::co_spawn(
        io.Executor(),
        [&]() -> asio::awaitable<void> {
          while (auto v = co_await queue.Receive()) {
            seen[*v].fetch_add(1);
            taken.fetch_add(1);
          }
        },
        asio::use_future));
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < producerCount; ++p) {
    producers.emplace_back([&, p] {
      const auto giveUp = Clock::now() + 20s;  // consumers gone: fail below, do not spin
      for (int i = 0; i < perProducer; ++i) {
        int item = p * perProducer + i;
        while (!queue.TryPush(item)) {
          if (Clock::now() > giveUp) return;
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(platform::redis::testing::WaitFor([&] { return taken.load() == producerCount * perProducer; }))
      << taken.load();
  queue.Close();  // ends the consumers
  for (auto& c : consumers) ASSERT_EQ(c.wait_for(20s), std::future_status::ready);
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

TEST(DeliveryQueue, PushGivesUpAtTheDeadlineAndWhenClosed) {
  IoThreads io;
  Queue queue(1);
  int first = 1;
  ASSERT_TRUE(queue.TryPush(first));
  int second = 2;
  EXPECT_FALSE(queue.TryPush(second));
  EXPECT_EQ(second, 2);  // a refused item is left as it was
  io.Run([&]() -> asio::awaitable<void> {
    const auto start = Clock::now();
    EXPECT_FALSE(co_await queue.Push(3, start + 100ms));
    EXPECT_GE(Clock::now() - start, 100ms);
    // A waiting push is ended by close, long before its deadline.
    auto waiting = asio::co_spawn(co_await asio::this_coro::executor,
                                  queue.Push(4, Clock::now() + 60s), asio::use_awaitable);
    queue.Close();
    EXPECT_FALSE(co_await std::move(waiting));
    EXPECT_FALSE(co_await queue.Receive());
  }());
  int late = 5;
  EXPECT_FALSE(queue.TryPush(late));
}

TEST(DeliveryQueue, BacklogAndPushHook) {
  Queue queue(4);
  EXPECT_EQ(queue.Pending().items, 0u);
  std::atomic<int> hooks{0};
  queue.OnPush([&] { hooks.fetch_add(1); });
  const auto before = Clock::now();
  for (int i = 0; i < 3; ++i) {
    int item = i;
    ASSERT_TRUE(queue.TryPush(item));
  }
  auto backlog = queue.Pending();
  EXPECT_EQ(backlog.items, 3u);
  EXPECT_GE(backlog.oldest, before);
  EXPECT_LE(backlog.oldest, Clock::now());
  EXPECT_EQ(hooks.load(), 3);
  EXPECT_EQ(queue.TryReceive(), 0);
  EXPECT_EQ(queue.Pending().items, 2u);
  queue.OnPush(nullptr);
  int item = 9;
  ASSERT_TRUE(queue.TryPush(item));
  EXPECT_EQ(hooks.load(), 3);
}

}  // namespace
}  // namespace platform::redis::detail
