/*
 * Checks that SpawnDetached reports escaped exceptions but not a normal end, and that ScopeExit
 * runs its function on normal exit and on unwinding, but not after Release.
 */
#include "platform/detached.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/scope_exit.h"

namespace {

namespace asio = boost::asio;

TEST(SpawnDetached, ReportsWhatEscapesAndNothingElse) {
  asio::io_context io;
  std::vector<std::string> escaped;
  auto report = [&](std::exception_ptr e) { escaped.push_back(platform::DescribeException(e)); };
  platform::SpawnDetached(
      io.get_executor(), []() -> asio::awaitable<void> { co_return; }(), report);
  platform::SpawnDetached(
      io.get_executor(),
      []() -> asio::awaitable<void> {
        // The unreachable co_return makes the lambda a coroutine; without it the throw would
        // happen at the call, before SpawnDetached is entered.
        throw std::runtime_error("boom");
        co_return;
      }(),
      report);
  platform::SpawnDetached(
      io.get_executor(),
      []() -> asio::awaitable<void> {
        throw 42;
        co_return;
      }(),
      report);
  // Returns once the tasks and their completion handlers have run, so `escaped` is complete when
  // it is compared.
  io.run();
  EXPECT_EQ(escaped, (std::vector<std::string>{"boom", "unknown exception"}));
}

TEST(ScopeExit, RunsOnEveryExitUnlessReleased) {
  int runs = 0;
  {
    platform::ScopeExit bump([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  try {
    platform::ScopeExit bump([&] { ++runs; });
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
  {
    platform::ScopeExit bump([&] { ++runs; });
    bump.Release();
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
