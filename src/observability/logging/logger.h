// The service's logging entry points. The info log and the error log take fmt-style formats;
// each written line becomes one INFO or ERROR record of the process-wide structured logger
// (platform/log/log.h), which callers also use directly for records with attributes.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/log/handler.h"
#include "platform/shutdown.h"

namespace slideshow::logging {

// Builds the handler tree from LOG_LEVEL and LOG_TO_CONSOLE_ONLY, installs it as the
// process-wide logger, routes the info log into it and sets up the error log. Records go as
// JSON lines to standard output and allLogPath, ERROR records also to errorLogPath.
platform::ShutdownFunc Init(const std::string& allLogPath, const std::string& errorLogPath);

// The OTLP export branch: the handler to append behind the JSON branches (none when export
// is off) and the operation that flushes and stops it.
struct OTLPLogBranch {
  platform::ShutdownFunc shutdown = platform::NoopShutdown();
  platform::log::HandlerPtr handler;
};
OTLPLogBranch initOTLPLogHandler();

// Init with its destinations open to tests.
struct InitOptions {
  std::string allLogPath;
  std::string errorLogPath;
  platform::log::WriterPtr console;             // standard output when null
  std::function<OTLPLogBranch()> exportBranch;  // initOTLPLogHandler when empty
};
platform::ShutdownFunc InitWith(const InitOptions& options);

// LOG_LEVEL upper-cased: DEBUG, INFO, WARN or WARNING, ERROR; INFO for anything else.
platform::log::Level getLogLevel();
// LOG_TO_CONSOLE_ONLY is exactly "true" or "1".
bool getLogToConsoleOnly();

// Whether a line of the info log or the error log would be written anywhere; tested before
// the line is formatted.
bool InfoLogEnabled();
bool ErrorLogEnabled();

void WriteInfoLine(std::string_view line);
void WriteErrorLine(std::string_view line);

template <class... Args>
void InfoLog(fmt::format_string<Args...> format, Args&&... args) {
  if (!InfoLogEnabled()) return;
  WriteInfoLine(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void ErrorLog(fmt::format_string<Args...> format, Args&&... args) {
  if (!ErrorLogEnabled()) return;
  WriteErrorLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace slideshow::logging
