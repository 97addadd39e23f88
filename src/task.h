// Detached tasks: what escapes one is logged, and the process goes on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <string_view>

namespace slideshow {

// "Unexpected failure in <task>. Error <what>" on the error log; never throws.
void LogUnexpected(std::string_view task, std::string_view what) noexcept;
void LogUnexpected(std::string_view task, std::exception_ptr error) noexcept;

// Runs `task` on `executor` without waiting for it. `name` must outlive the task (a literal).
void SpawnTask(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
               std::string_view name);

}  // namespace slideshow
