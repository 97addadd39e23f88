// The service's logging entry points. The info log and the error log take fmt-style formats;
// each written line becomes one INFO or ERROR record of the process-wide structured logger.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>

#include "platform/shutdown.h"

namespace logging {

// Builds the handler tree from LOG_LEVEL and LOG_TO_CONSOLE_ONLY, installs it as the
// process-wide logger, routes the info log into it and sets up the error log.
platform::ShutdownFunc Init(const std::string& allLogPath, const std::string& errorLogPath);

void WriteInfoLine(std::string_view line);
void WriteErrorLine(std::string_view line);

template <class... Args>
void InfoLog(fmt::format_string<Args...> format, Args&&... args) {
  WriteInfoLine(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void ErrorLog(fmt::format_string<Args...> format, Args&&... args) {
  WriteErrorLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace logging
