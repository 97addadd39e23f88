// An io_context run by two threads for a test, as the service runs one thread per core, and
// a way to run a coroutine on it from the test body.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/redis/client.h"

// ASSERT_* returns from the function, which a coroutine cannot do; this co_returns.
#define CO_ASSERT(cond, ...)                                                       \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      ADD_FAILURE() << "CO_ASSERT(" #cond ") failed. " __VA_OPT__(<< __VA_ARGS__); \
      co_return;                                                                   \
    }                                                                              \
  } while (0)

namespace platform::redis::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class IoThreads {
 public:
  explicit IoThreads(int threads = 2) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::any_io_executor Executor() { return io_.get_executor(); }

  // Runs `task` to its end. A hang fails the test and stops the process: whatever the task
  // still references would otherwise be destroyed under it.
  template <class T>
  T Run(asio::awaitable<T> task, std::chrono::seconds timeout = 60s) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish within " << timeout.count() << " s";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The next message within `timeout`, or none: a lost message must not hang the test.
inline asio::awaitable<std::optional<Message>> ReceiveWithin(Subscription& s,
                                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto m = s.TryReceive()) co_return m;
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    co_await Sleep(10ms);
  }
}

// Checks `condition` until it holds or `timeout` passes; for conditions that have no event
// to wait on.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace platform::redis::testing
