/*
 * Appends log lines to a file and, when the next line would take it past the size limit, renames
 * it to a time-stamped backup and starts a new one. Write does this under mu_, opening the file on
 * first use and after a failure. Opening and rotating then ask a background thread to delete
 * surplus or old backups. That request goes through the fields guarded by cleanupMu_, taken after
 * mu_ when both are held. The cleaner finds backups by parsing their names, so naming and parsing
 * have to agree.
 */
#include "platform/log/rotating_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include <fmt/core.h>

namespace platform::log {
namespace {

using SysClock = std::chrono::system_clock;

constexpr std::string_view CompressSuffix = ".gz";

// Reads errno, so it must come right after the call that failed.
Result<> sysFail(std::string_view what) {
  return Fail(fmt::format("{}: {}", what, std::strerror(errno)), ErrorKind::Io);
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the directory and its missing parents with mode 0755.
Result<> makeDirs(const std::string& dir) {
  if (dir.empty() || isDir(dir)) return {};
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos) {
    std::string parent = dir.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    // The parent is empty for a path like "/logs", where the slash is the first character; the
    // root needs no creating.
    if (!parent.empty()) {
      auto r = makeDirs(parent);
      if (!r) return r;
    }
  }
  // Another process may create the directory between the test and this call, so EEXIST is fine as
  // long as a directory is there.
  if (::mkdir(dir.c_str(), 0755) != 0 && !(errno == EEXIST && isDir(dir))) {
    return sysFail("can't make directories for new logfile");
  }
  return {};
}

// Returns -1 unless both characters are digits. The caller must make sure that at + 1 lies inside
// the string.
int twoDigits(std::string_view s, std::size_t at) {
  const char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

// Parses the backup time YYYY-MM-DDTHH-MM-SS.mmm (UTC), exactly that long.
std::optional<SysClock::time_point> parseBackupTime(std::string_view s) {
  // This check comes first because it puts the fixed positions read below in range.
  // 2024-05-17T08-30-05.250 is a full example.
  if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' ||
      s[16] != '-' || s[19] != '.') {
    return std::nullopt;
  }
  int year = 0;
  for (int i = 0; i < 4; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    year = year * 10 + (s[i] - '0');
  }
  int ms = 0;
  for (int i = 20; i < 23; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    ms = ms * 10 + (s[i] - '0');
  }
  const int month = twoDigits(s, 5), day = twoDigits(s, 8);
  const int hour = twoDigits(s, 11), minute = twoDigits(s, 14), second = twoDigits(s, 17);
  // Month and day are only tested for the -1 of twoDigits before their cast to unsigned. Their
  // upper bounds, such as month 13 or 30 February, are left to ymd.ok().
  if (month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return SysClock::time_point(std::chrono::sys_days(ymd)) + std::chrono::hours(hour) +
         std::chrono::minutes(minute) + std::chrono::seconds(second) +
         std::chrono::milliseconds(ms);
}

std::optional<SysClock::time_point> timeFromName(std::string_view name, std::string_view prefix,
                                                 std::string_view suffix) {
  // The size test keeps prefix and suffix from overlapping and the length below from wrapping.
  // With "app-" and ".log", app-2024-05-17T08-30-05.250.log leaves just the time.
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return std::nullopt;
  }
  return parseBackupTime(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

}  // namespace

// No file is opened here; the first Write does that. Members are initialised in the order the
// class declares them, so options_, file_ and cleanupAt_ must stay declared in that order.
RotatingFileWriter::RotatingFileWriter(RotatingFileOptions options)
    : options_(std::move(options)), file_(locate(options_.path)), cleanupAt_(file_) {}

// Splits "logs/app.log" into directory "logs", stem "app" and extension ".log". A bare name gets
// "." as its directory, and "/app.log" gets "/".
RotatingFileWriter::Location RotatingFileWriter::locate(std::string path) {
  Location at;
  const auto slash = path.find_last_of('/');
  std::string base;
  if (slash == std::string::npos) {
    at.dir = ".";
    base = path;
  } else {
    at.dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  // Only the last dot of the file name counts: "app.1.log" has the stem "app.1", and dots in
  // directory names play no part.
  const auto dot = base.find_last_of('.');
  if (dot == std::string::npos) {
    at.stem = base;
  } else {
    at.stem = base.substr(0, dot);
    at.ext = base.substr(dot);
  }
  at.path = std::move(path);
  return at;
}

// Follows links by hand because the target need not exist yet, and because backups belong beside
// the real file.
RotatingFileWriter::Location RotatingFileWriter::resolve() const {
  // As many hops as the kernel follows; past that, opening the path reports the loop.
  constexpr int maxHops = 40;
  std::string path = options_.path;
  std::string target(PATH_MAX, '\0');
  for (int hop = 0; hop < maxHops; ++hop) {
    // readlink adds no terminator, so n is the only length there is. A result that fills the
    // buffer may have been cut short and is not used.
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    // Not a link, missing or unreadable: the path is taken as it is.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) break;
    std::string next(target.data(), static_cast<std::size_t>(n));
    if (next.front() != '/') {
      // Relative to the directory that holds the link.
      const auto slash = path.find_last_of('/');
      // A link /var/log/app.log to ../data/app.log becomes /var/log/../data/app.log; the kernel
      // resolves the dots later.
      if (slash != std::string::npos) next = path.substr(0, slash + 1) + next;
    }
    path = std::move(next);
  }
  return locate(std::move(path));
}

// No Write may still be running, as the file is closed without mu_. The cleaner is joined first
// because it uses the members that are about to go.
RotatingFileWriter::~RotatingFileWriter() {
  {
    std::lock_guard lock(cleanupMu_);
    // Set under the lock so that the cleaner can't miss it between testing its condition and going
    // to sleep.
    stopping_ = true;
  }
  cleanupCv_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
  closeFile();
}

// A clock given in the options is called by writers and also by the cleaner, which doesn't hold
// mu_, so it must cope with calls from both threads.
SysClock::time_point RotatingFileWriter::now() const {
  return options_.clock ? options_.clock() : SysClock::now();
}

std::string RotatingFileWriter::BackupName(SysClock::time_point t) const {
  return backupName(resolve(), t);
}

// Writes the UTC layout that parseBackupTime reads, 23 characters for a four-digit year. Change
// one without the other and clean-up no longer recognises the backups.
std::string RotatingFileWriter::backupName(const Location& at, SysClock::time_point t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::milliseconds>(t - day)};
  return fmt::format("{}/{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", at.dir, at.stem,
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), hms.subseconds().count(), at.ext);
}

Result<> RotatingFileWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // A line longer than the limit would not fit even in an empty file, so it is refused before any
  // file is touched.
  if (line.size() > options_.maxSize) {
    return Fail(
        fmt::format("write length {} exceeds maximum file size {}", line.size(), options_.maxSize));
  }
  if (fd_ < 0) {
    // A file that cannot be opened is tried at most once a second, not at every record.
    const auto t = now();
    // If the clock has been set back, t is before the last attempt and the file is tried at once
    // instead of waiting for the clock to catch up.
    if (openError_ && t >= lastOpenAttempt_ && t - lastOpenAttempt_ < std::chrono::seconds(1))
      return std::unexpected(*openError_);
    lastOpenAttempt_ = t;
    auto r = openExistingOrNew(line.size() + (partialLine_ ? 1 : 0));
    if (!r) {
      openError_ = r.error();
      return r;
    }
    openError_.reset();
  }
  // With a limit of 100 and 90 bytes in the file, a 10-byte line still fits and 11 bytes rotate.
  // The extra 1 is the newline that ends a broken line.
  if (size_ + line.size() + (partialLine_ ? 1 : 0) > options_.maxSize) {
    auto r = rotate();
    if (!r) return r;
    partialLine_ = false;  // the broken line stays in the backup
  }
  if (partialLine_) {
    // The line a failed write cut short is ended first, so this record starts a line of its own.
    if (auto r = writeAll("\n"); !r) return r;
    partialLine_ = false;
  }
  return writeAll(line);
}

Result<> RotatingFileWriter::writeAll(std::string_view bytes) {
  bool started = false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes of this call that got out leave a broken line. An earlier mark is kept, as the call
      // may have been the one meant to write the missing newline.
      partialLine_ = partialLine_ || started;
      return sysFail("write " + options_.path);
    }
    started = started || n > 0;
    // Counted after each partial write, so size_ stays right even if a later one fails.
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> RotatingFileWriter::openExistingOrNew(std::size_t lineSize) {
  file_ = resolve();
  requestCleanup();
  struct stat st {};
  if (::stat(file_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return sysFail("error getting log file info");
  }
  // Here a line that would just reach the limit already rotates, so 90 bytes plus 10 at a limit of
  // 100 start a new file.
  if (static_cast<std::uint64_t>(st.st_size) + lineSize >= options_.maxSize) return rotate();
  const int fd = ::open(file_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();  // moves the unusable file aside
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

// Works on file_, never on a link in front of it: renaming the link would break it.
Result<> RotatingFileWriter::openNew() {
  auto r = makeDirs(file_.dir);
  if (!r) return r;

  // A brand-new file is readable and writable by its owner only; a replacement takes over the mode
  // and, where permitted, the owner and group of the file before it.
  mode_t mode = 0600;
  bool existed = false;
  uid_t uid = 0;
  gid_t gid = 0;
  struct stat st {};
  if (::stat(file_.path.c_str(), &st) == 0) {
    existed = true;
    mode = st.st_mode & 07777;
    uid = st.st_uid;
    gid = st.st_gid;
    // Two rotations within one millisecond must not overwrite the earlier backup.
    auto t = now();
    std::string backup = backupName(file_, t);
    struct stat taken {};
    // rename silently replaces an existing target, hence the search for a free name, one
    // millisecond further each time. lstat also counts a dangling link as taken.
    for (int i = 0; i < 1000 && ::lstat(backup.c_str(), &taken) == 0; ++i) {
      t += std::chrono::milliseconds(1);
      backup = backupName(file_, t);
    }
    if (::rename(file_.path.c_str(), backup.c_str()) != 0) {
      return sysFail("can't rename log file");
    }
  }
  const int fd =
      ::open(file_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return sysFail("can't open new logfile");
  (void)::fchmod(fd, mode);  // the umask must not narrow the bits we keep
  if (existed) (void)::fchown(fd, uid, gid);
  fd_ = fd;
  size_ = 0;
  return {};
}

Result<> RotatingFileWriter::rotate() {
  // Closed before anything can fail: if openNew then returns an error, fd_ is -1 and the next
  // Write goes through the opening path again.
  closeFile();
  file_ = resolve();  // the link may have been pointed elsewhere since the file was opened
  auto r = openNew();
  if (!r) return r;
  // Asked for after the rename, so the clean-up counts the new backup too.
  requestCleanup();
  return {};
}

void RotatingFileWriter::closeFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Reads file_, so the caller must hold mu_. The cleaner thread is started at the first request.
void RotatingFileWriter::requestCleanup() {
  std::lock_guard lock(cleanupMu_);
  if (stopping_) return;
  cleanupAt_ = file_;
  if (cleanupPending_) return;  // a pending run will see the newest state
  if (!cleaner_.joinable()) {
    try {
      cleaner_ = std::thread([this] { cleanupLoop(); });
    } catch (...) {
      return;  // no thread, no clean-up; the write itself goes on
    }
  }
  // Set only once a thread exists; otherwise WaitCleanupIdle would wait for a run that nobody
  // makes.
  cleanupPending_ = true;
  cleanupCv_.notify_one();
}

void RotatingFileWriter::WaitCleanupIdle() {
  std::unique_lock lock(cleanupMu_);
  idleCv_.wait(lock, [this] { return !cleanupPending_ && !cleanupRunning_; });
}

void RotatingFileWriter::cleanupLoop() {
  std::unique_lock lock(cleanupMu_);
  for (;;) {
    cleanupCv_.wait(lock, [this] { return cleanupPending_ || stopping_; });
    // Work comes before stopping: a request still pending when the destructor runs gets its pass
    // before the loop ends.
    if (!cleanupPending_) break;
    cleanupPending_ = false;
    cleanupRunning_ = true;
    // Copied because a writer may change cleanupAt_ once the lock is released. The scan runs
    // unlocked so that writers don't wait for the disk.
    const Location at = cleanupAt_;
    lock.unlock();
    try {
      cleanup(at);
    } catch (...) {
      // Clean-up is best effort.
    }
    lock.lock();
    cleanupRunning_ = false;
    idleCv_.notify_all();
  }
}

void RotatingFileWriter::cleanup(const Location& at) {
  if (options_.maxBackups <= 0 && options_.maxAgeDays <= 0) return;

  struct Backup {
    std::string name;
    SysClock::time_point time;
  };
  std::vector<Backup> backups;
  const std::string prefix = at.stem + "-";
  const std::string gzExt = at.ext + std::string(CompressSuffix);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(at.dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeEc;
    if (it->symlink_status(typeEc).type() == std::filesystem::file_type::directory) continue;
    std::string name = it->path().filename().string();
    // The extension may be followed by the compression suffix, so app-<time>.log and
    // app-<time>.log.gz both count as backups of app.log.
    auto t = timeFromName(name, prefix, at.ext);
    if (!t) t = timeFromName(name, prefix, gzExt);
    if (t) backups.push_back({std::move(name), *t});
  }
  // Newest first, so the counting below keeps the latest ones. The views and pointers taken from
  // here on point into this vector, which must not change any more.
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<const Backup*> remove;
  std::vector<const Backup*> kept;
  if (options_.maxBackups > 0) {
    // A backup and its compressed twin count once.
    std::set<std::string_view> preserved;
    for (const auto& b : backups) {
      std::string_view base = b.name;
      if (base.ends_with(CompressSuffix)) base.remove_suffix(CompressSuffix.size());
      preserved.insert(base);
      // With maxBackups 2 and the backups C, C.gz, B, A from newest to oldest, the set grows 1, 1,
      // 2, 3, so only A is removed.
      if (preserved.size() > static_cast<std::size_t>(options_.maxBackups)) {
        remove.push_back(&b);
      } else {
        kept.push_back(&b);
      }
    }
  } else {
    for (const auto& b : backups) kept.push_back(&b);
  }
  if (options_.maxAgeDays > 0) {
    const auto cutoff = now() - std::chrono::hours(24) * options_.maxAgeDays;
    // Only files that passed the count are tested for age, so none is listed twice. The age comes
    // from the time in the name, not from the file system.
    for (const auto* b : kept)
      if (b->time < cutoff) remove.push_back(b);
  }
  // A failed unlink is ignored; the file is found again by the next scan.
  for (const auto* b : remove) (void)::unlink((at.dir + "/" + b->name).c_str());
}

}  // namespace platform::log
