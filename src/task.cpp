/*
 * Keeps a detached coroutine's exception from vanishing: SpawnTask's callback hands it to
 * LogUnexpected, which turns it into text and writes one error line.
 */
#include "task.h"

#include "observability/logging/logger.h"
#include "platform/detached.h"

namespace slideshow {

void LogUnexpected(std::string_view task, std::string_view what) noexcept {
  try {
    logging::ErrorLog("Unexpected failure in {}. Error {}\n", task, what);
  } catch (...) {
    // Nowhere left to report to.
  }
}

void LogUnexpected(std::string_view task, std::exception_ptr error) noexcept {
  // The overload called here swallows its own failures, so this try guards the description;
  // anything leaving a noexcept function would terminate the process.
  try {
    LogUnexpected(task, platform::DescribeException(error));
  } catch (...) {
    // Describing it failed too (out of memory).
  }
}

void SpawnTask(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
               std::string_view name) {
  platform::SpawnDetached(executor, std::move(task),
                          [name](std::exception_ptr error) { LogUnexpected(name, error); });
}

}  // namespace slideshow
