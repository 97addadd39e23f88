#include "task.h"

#include <boost/asio/co_spawn.hpp>

#include "observability/logging/logger.h"

namespace slideshow {

void LogUnexpected(std::string_view task, std::exception_ptr error) noexcept {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      logging::ErrorLog("Unexpected failure in {}. Error {}\n", task, e.what());
    } catch (...) {
      logging::ErrorLog("Unexpected failure in {}. Error unknown exception\n", task);
    }
  } catch (...) {
  }
}

void SpawnTask(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
               std::string_view name) {
  boost::asio::co_spawn(executor, std::move(task), [name](std::exception_ptr error) {
    if (error) LogUnexpected(name, error);
  });
}

}  // namespace slideshow
