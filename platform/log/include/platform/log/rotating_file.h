// A log file that rotates by size: the full file is renamed to a backup named by the UTC time
// of the rotation (name-YYYY-MM-DDTHH-MM-SS.mmm.ext next to it) and a new file is started.
// Old backups are removed by count and age on a background thread, never on the write path.
// When the path is a symbolic link, the file it resolves to is the one rotated, its backups lie
// beside it and the link stays: a fixed path in a directory the process may not write (such as
// /var/log) can point into one it may.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/log/handler.h"

namespace platform::log {

struct RotatingFileOptions {
  std::string path;
  std::uint64_t maxSize = 100 * 1024 * 1024;  // bytes; a longer line is refused
  int maxBackups = 0;                         // backups kept; 0 keeps every one
  int maxAgeDays = 0;                         // 24-hour days; 0 keeps every age
  // Time source for backup names and the age limit.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class RotatingFileWriter final : public Writer {
 public:
  // Touches no file: the file is opened at the first write.
  explicit RotatingFileWriter(RotatingFileOptions options);
  ~RotatingFileWriter() override;

  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends one line, rotating first when it would take the file past the maximum size.
  Result<> Write(std::string_view line) override;

  // Blocks until no requested clean-up is waiting or running.
  void WaitCleanupIdle();

  const std::string& Path() const noexcept { return options_.path; }
  // The backup name for a rotation at this time, beside the file the path now resolves to.
  std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  // Where a file lies: its path, directory, name without extension and extension.
  struct Location {
    std::string path;
    std::string dir;
    std::string stem;
    std::string ext;  // with its dot, or empty
  };
  static Location locate(std::string path);
  static std::string backupName(const Location& at, std::chrono::system_clock::time_point t);
  // The configured path with the symbolic links of its last component followed.
  Location resolve() const;

  Result<> openExistingOrNew(std::size_t lineSize);
  Result<> openNew();
  Result<> rotate();
  Result<> writeAll(std::string_view bytes);  // partialLine_ when it fails part-way
  void closeFile();
  void requestCleanup();
  void cleanupLoop();
  void cleanup(const Location& at);
  std::chrono::system_clock::time_point now() const;

  RotatingFileOptions options_;

  std::mutex mu_;  // file_, fd_, size_
  Location file_;  // the real file last opened or rotated
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool partialLine_ = false;  // the file ends inside a line that a failed write cut short
  std::optional<platform::Error> openError_;  // why the last attempt to open failed
  std::chrono::system_clock::time_point lastOpenAttempt_{};

  std::mutex cleanupMu_;
  Location cleanupAt_;  // the file whose backups the next clean-up prunes
  std::condition_variable cleanupCv_;
  std::condition_variable idleCv_;
  bool cleanupPending_ = false;
  bool cleanupRunning_ = false;
  bool stopping_ = false;
  std::thread cleaner_;
};

}  // namespace platform::log
