// Detached coroutines: the one way to run a task nobody waits for, so that whatever escapes it
// is reported instead of lost (asio::detached drops it).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>
#include <utility>

namespace platform {

// What an escaped exception says: its what(), or "unknown exception" for anything that is not
// a std::exception.
inline std::string DescribeException(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs `task` on `executor` without waiting for it; `onEscape(std::exception_ptr)` is called
// with what escapes the task, and never when it ends normally.
template <class Executor, class OnEscape>
void SpawnDetached(const Executor& executor, boost::asio::awaitable<void> task, OnEscape onEscape) {
  boost::asio::co_spawn(executor, std::move(task),
                        [onEscape = std::move(onEscape)](std::exception_ptr error) mutable {
                          if (error) onEscape(std::move(error));
                        });
}

}  // namespace platform
