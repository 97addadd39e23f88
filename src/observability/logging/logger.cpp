#include "observability/logging/logger.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include "observability/logging/handlers.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/log/rotating_file.h"

namespace slideshow::logging {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

constexpr std::uint64_t AllLogMaxSize = 500 * MiB;
constexpr int AllLogBackups = 2;
constexpr int AllLogMaxAgeDays = 31;

constexpr std::uint64_t ErrorLogMaxSize = 20 * MiB;
constexpr int ErrorLogBackups = 5;
constexpr int ErrorLogMaxAgeDays = 365;

std::atomic<bool> infoLogRouted{false};

// The main branch's destination: the all-records file, then the console. A line the file
// cannot take still reaches the console; the file is tried again at the next line.
class mainDestination final : public platform::log::Writer {
 public:
  mainDestination(platform::log::WriterPtr file, platform::log::WriterPtr console)
      : file_(std::move(file)), console_(std::move(console)) {}

  platform::Result<> Write(std::string_view line) override {
    auto fileResult = file_->Write(line);
    auto consoleResult = console_->Write(line);
    if (!fileResult && !consoleResult) {
      return platform::Fail(fileResult.error().message + "\n" + consoleResult.error().message);
    }
    return fileResult ? consoleResult : fileResult;
  }

 private:
  platform::log::WriterPtr file_;
  platform::log::WriterPtr console_;
};

std::shared_ptr<platform::log::RotatingFileWriter> newFileWriter(const std::string& path,
                                                                 std::uint64_t maxSize, int backups,
                                                                 int maxAgeDays) {
  platform::log::RotatingFileOptions options;
  options.path = path;
  options.maxSize = maxSize;
  options.maxBackups = backups;
  options.maxAgeDays = maxAgeDays;
  return std::make_shared<platform::log::RotatingFileWriter>(std::move(options));
}

}  // namespace

// Turns each line written to it into one record at `level` through the process-wide logger;
// the record's caller location is this writer.
class slogWriter final : public platform::log::Writer {
 public:
  explicit slogWriter(Level level) : level_(level) {}

  platform::Result<> Write(std::string_view line) override {
    while (line.ends_with('\n')) line.remove_suffix(1);
    platform::log::Log(Context{}, level_, line);
    return {};
  }

 private:
  Level level_;
};

namespace {

// The error log: no prefix, no date or time; it exists from the start, so lines written
// before Init reach standard error through the platform's plain text form.
platform::log::LineLogger& errorLog() {
  static auto* logger =
      new platform::log::LineLogger(std::make_shared<slogWriter>(Level::Error), "", 0);
  return *logger;
}

}  // namespace

Level getLogLevel() {
  auto value = platform::env::Get("LOG_LEVEL");
  if (!value) return Level::Info;
  std::string upper = *value;
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "DEBUG") return Level::Debug;
  if (upper == "INFO") return Level::Info;
  if (upper == "WARN" || upper == "WARNING") return Level::Warn;
  if (upper == "ERROR") return Level::Error;
  return Level::Info;
}

bool getLogToConsoleOnly() {
  auto value = platform::env::Get("LOG_TO_CONSOLE_ONLY");
  return value && (*value == "true" || *value == "1");
}

platform::ShutdownFunc Init(const std::string& allLogPath, const std::string& errorLogPath) {
  return InitWith(InitOptions{allLogPath, errorLogPath, nullptr, nullptr});
}

platform::ShutdownFunc InitWith(const InitOptions& options) {
  const Level level = getLogLevel();
  const bool consoleOnly = getLogToConsoleOnly();
  const platform::log::WriterPtr console =
      options.console ? options.console : platform::log::Stdout();
  const platform::log::JsonOptions json{.minLevel = level, .addSource = true};

  std::vector<HandlerPtr> branches;
  if (consoleOnly) {
    // No error branch, and neither file is ever opened.
    branches.push_back(newTraceHandler(platform::log::NewJsonHandler(console, json)));
  } else {
    // Creating the writers touches no file: each is opened at its first line.
    auto allFile =
        newFileWriter(options.allLogPath, AllLogMaxSize, AllLogBackups, AllLogMaxAgeDays);
    auto errorFile =
        newFileWriter(options.errorLogPath, ErrorLogMaxSize, ErrorLogBackups, ErrorLogMaxAgeDays);
    auto mainDest = std::make_shared<mainDestination>(allFile, console);
    branches.push_back(newTraceHandler(platform::log::NewJsonHandler(mainDest, json)));
    branches.push_back(newMinLevelHandler(
        Level::Error, newTraceHandler(platform::log::NewJsonHandler(errorFile, json))));
  }

  // The export branch logs its own set-up before the JSON tree is installed.
  OTLPLogBranch exportBranch = options.exportBranch ? options.exportBranch() : initOTLPLogHandler();
  const bool otlpEnabled = exportBranch.handler != nullptr;
  if (otlpEnabled) branches.push_back(exportBranch.handler);

  platform::log::SetDefault(newFanoutHandler(std::move(branches)));
  platform::log::RouteStandardLogger(Level::Info);
  infoLogRouted.store(true, std::memory_order_release);

  platform::log::Info("Structured logging initialized", {{"level", platform::log::LevelName(level)},
                                                         {"console_only", consoleOnly},
                                                         {"otlp_logs_enabled", otlpEnabled}});

  return exportBranch.shutdown ? exportBranch.shutdown : platform::NoopShutdown();
}

bool InfoLogEnabled() {
  // Before Init the info log is plain lines on standard error, whatever the level.
  return !infoLogRouted.load(std::memory_order_acquire) || platform::log::Enabled(Level::Info);
}

bool ErrorLogEnabled() {
  return platform::log::Enabled(Level::Error);
}

void WriteInfoLine(std::string_view line) {
  platform::log::Standard().Print(line);
}

void WriteErrorLine(std::string_view line) {
  errorLog().Print(line);
}

}  // namespace slideshow::logging
