// Detached tasks: what escapes one reaches the error log, whatever was thrown.
#include <gtest/gtest.h>

#include <stdexcept>

#include "hub/hub_test_util.h"
#include "task.h"

namespace {

using namespace slideshow::testing;

TEST(SpawnTask, LogsWhatEscapesAndNothingForATaskThatEnds) {
  LogCapture log;
  asio::io_context io;
  slideshow::SpawnTask(
      io.get_executor(), []() -> asio::awaitable<void> { co_return; }(), "quiet");
  slideshow::SpawnTask(
      io.get_executor(),
      []() -> asio::awaitable<void> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine;
        // without it the exception would leave the call itself, before SpawnTask had a task.
        throw std::runtime_error("boom");
        co_return;
      }(),
      "sweep");
  slideshow::SpawnTask(
      io.get_executor(),
      []() -> asio::awaitable<void> {
        // An int is no std::exception and has no what(), hence "unknown exception" in the expected
        // line.
        throw 7;
        co_return;
      }(),
      "status announcement");
  io.run();
  EXPECT_EQ(log.Errors(), (std::vector<std::string>{
                              "Unexpected failure in sweep. Error boom",
                              "Unexpected failure in status announcement. Error unknown exception",
                          }));
}

}  // namespace
