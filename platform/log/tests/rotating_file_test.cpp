/*
 * Runs RotatingFileWriter on real files in a temporary directory and then inspects names, sizes,
 * contents and modes. Time comes from a clock the tests move by hand, so backup names are
 * predictable and nothing sleeps. The writer opens its file at the first write, renames a full
 * file to a name with a UTC time stamp, and prunes old backups in a clean-up that the tests wait
 * for with WaitCleanupIdle() before they look. Early tests fix the size and pruning rules, and
 * later ones cover failed opens, writes cut short and log paths that are links.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/log/rotating_file.h"
#include "test_support.h"

namespace platform::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using SysTime = system_clock::time_point;

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The modes of created directories depend on the umask, so it is fixed here and restored in
    // TearDown.
    oldUmask_ = ::umask(022);
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/rotating_file_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing out of TearDown.
    fs::remove_all(dir, ec);
    ::umask(oldUmask_);
  }

  // maxSize is in bytes. With the default of 0 for both backup limits nothing is pruned, so tests
  // about rotation alone see each backup it makes.
  std::unique_ptr<RotatingFileWriter> writer(std::uint64_t maxSize, int backups = 0,
                                             int maxAgeDays = 0, std::string name = "app.log") {
    RotatingFileOptions o;
    o.path = dir + "/" + name;
    o.maxSize = maxSize;
    o.maxBackups = backups;
    o.maxAgeDays = maxAgeDays;
    // The lambda holds this, so the writer must not outlive the fixture. The time is loaded from
    // an atomic, so it may be read from another thread while a test moves it.
    o.clock = [this] { return SysTime(nanoseconds(clockNs.load())); };
    return std::make_unique<RotatingFileWriter>(std::move(o));
  }

  void advance(nanoseconds d) { clockNs += d.count(); }
  SysTime now() const { return SysTime(nanoseconds(clockNs.load())); }

  // Lists one level only and includes directories and links. Sorted because directory_iterator
  // gives no particular order.
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }

  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static void createFile(const std::string& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
  }

  std::string dir;
  // 2024-03-05T06:07:08.123Z
  std::atomic<std::int64_t> clockNs{
      duration_cast<nanoseconds>(
          (sys_days(year(2024) / March / 5) + hours(6) + minutes(7) + seconds(8) + 123ms)
              .time_since_epoch())
          .count()};

 private:
  mode_t oldUmask_ = 0;
};

TEST_F(RotatingFileTest, CreatesFileAndDirectoriesOnFirstWriteOnly) {
  // Built by hand, without a clock, as no backup name matters here.
  RotatingFileOptions o;
  o.path = dir + "/a/b/app.log";
  o.maxSize = 100;
  RotatingFileWriter w(std::move(o));
  EXPECT_FALSE(fs::exists(dir + "/a")) << "creating the writer touches no file";

  ASSERT_TRUE(w.Write("one\n").has_value());
  ASSERT_TRUE(w.Write("two\n").has_value());
  EXPECT_EQ(read(dir + "/a/b/app.log"), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/a/b/app.log").c_str(), &st), 0);
  // The file is private to its owner, which is narrower than the umask of 022 would ask for.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(RotatingFileTest, AppendsToAnExistingFile) {
  // 50 + 5 = 55 stays well under the maximum of 100, so the earlier content is kept.
  createFile(dir + "/app.log", 50);
  auto w = writer(100);
  ASSERT_TRUE(w->Write("line\n").has_value());
  EXPECT_EQ(read(dir + "/app.log"), std::string(50, 'x') + "line\n");
  EXPECT_EQ(names(), std::vector<std::string>{"app.log"});
}

// At opening, a sum equal to the maximum already rotates. Once the file is open, a line may land
// exactly on the maximum, as the next test shows.
TEST_F(RotatingFileTest, RotatesAtStartWhenTheFirstLineReachesTheMaximum) {
  // 990 + 10 reaches 1000: rotated before the line is written.
  createFile(dir + "/app.log", 990);
  auto w = writer(1000);
  ASSERT_TRUE(w->Write("123456789\n").has_value());
  EXPECT_EQ(names(), (std::vector<std::string>{"app-2024-03-05T06-07-08.123.log", "app.log"}));
  EXPECT_EQ(read(dir + "/app.log"), "123456789\n");
  EXPECT_EQ(fs::file_size(dir + "/app-2024-03-05T06-07-08.123.log"), 990u);

  // 989 + 10 stays below: appended.
  fs::remove_all(dir);
  fs::create_directory(dir);
  createFile(dir + "/app.log", 989);
  // A new writer, because the rule under test applies at opening and the first writer has already
  // opened its file.
  auto w2 = writer(1000);
  ASSERT_TRUE(w2->Write("123456789\n").has_value());
  EXPECT_EQ(names(), std::vector<std::string>{"app.log"});
  EXPECT_EQ(fs::file_size(dir + "/app.log"), 999u);
}

TEST_F(RotatingFileTest, LineLandingOnTheMaximumStaysAndOnePastItRotates) {
  auto w = writer(100);
  // 89 characters and the line feed make 90 bytes, and the next line adds 10 for exactly 100.
  ASSERT_TRUE(w->Write(std::string(89, 'a') + "\n").has_value());
  ASSERT_TRUE(w->Write(std::string(9, 'b') + "\n").has_value());  // exactly 100
  EXPECT_EQ(names(), std::vector<std::string>{"app.log"});
  EXPECT_EQ(fs::file_size(dir + "/app.log"), 100u);

  // Moves the stamp on to second 09, which shows that a backup is named after the moment of
  // rotation, not after the file's creation.
  advance(1s);
  ASSERT_TRUE(w->Write("c\n").has_value());  // 102 would pass it
  EXPECT_EQ(names(), (std::vector<std::string>{"app-2024-03-05T06-07-09.123.log", "app.log"}));
  EXPECT_EQ(fs::file_size(dir + "/app-2024-03-05T06-07-09.123.log"), 100u);
  EXPECT_EQ(read(dir + "/app.log"), "c\n");
}

TEST_F(RotatingFileTest, RefusesALineLongerThanTheMaximum) {
  auto w = writer(10);
  // 11 bytes can never fit in a file of 10. The line is refused before anything is created.
  auto r = w->Write(std::string(10, 'x') + "\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(dir + "/app.log"));
  ASSERT_TRUE(w->Write(std::string(9, 'x') + "\n").has_value());  // exactly the maximum
  EXPECT_EQ(fs::file_size(dir + "/app.log"), 10u);
  // Refused with a full file open as well, and without a rotation: no backup appears below.
  ASSERT_FALSE(w->Write(std::string(11, 'x')).has_value());
  EXPECT_EQ(names(), std::vector<std::string>{"app.log"});
}

TEST_F(RotatingFileTest, KeepsTheNewestBackupsByCount) {
  auto w = writer(10, /*backups=*/2);
  // Each line fills the file exactly, so each later write rotates first. The three rotations fall
  // at seconds 09, 10 and 11, and with two backups kept the one of second 09 goes.
  const std::string line(10, 'x');
  ASSERT_TRUE(w->Write(line).has_value());
  for (int i = 0; i < 3; ++i) {
    advance(1s);
    ASSERT_TRUE(w->Write(line).has_value());
  }
  // Without this wait the listing could run before the clean-up has removed the oldest backup.
  w->WaitCleanupIdle();
  // Three rotations made three backups; the clean-up of the third removed the oldest.
  EXPECT_EQ(names(), (std::vector<std::string>{"app-2024-03-05T06-07-10.123.log",
                                               "app-2024-03-05T06-07-11.123.log", "app.log"}));
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThanTheMaximumAge) {
  auto w = writer(1000, /*backups=*/2, /*maxAgeDays=*/31);
  // The files themselves are created just now, so their age can come only from the stamp in their
  // names. BackupName gives the names the writer recognizes.
  const std::string old32 = w->BackupName(now() - days(32));
  const std::string old30 = w->BackupName(now() - days(30));
  createFile(old32, 5);
  createFile(old30, 5);
  // Not backups: a similar name, an impossible date, a directory named like a backup.
  createFile(dir + "/app-old.log", 5);
  // Fits the pattern except for month 13, so it is not taken for a backup and stays.
  createFile(dir + "/app-2024-13-01T00-00-00.000.log", 5);
  createFile(dir + "/app-2023-01-01T00-00-00.000.txt", 5);
  fs::create_directory(dir + "/app-2023-01-01T00-00-00.000.log");

  // No rotation happens here: 6 bytes go into a new file with a limit of 1000.
  ASSERT_TRUE(w->Write("first\n").has_value());  // opening the file requests a clean-up
  w->WaitCleanupIdle();
  EXPECT_FALSE(fs::exists(old32));
  EXPECT_TRUE(fs::exists(old30));
  EXPECT_TRUE(fs::exists(dir + "/app-old.log"));
  EXPECT_TRUE(fs::exists(dir + "/app-2024-13-01T00-00-00.000.log"));
  EXPECT_TRUE(fs::exists(dir + "/app-2023-01-01T00-00-00.000.txt"));
  EXPECT_TRUE(fs::is_directory(dir + "/app-2023-01-01T00-00-00.000.log"));
}

TEST_F(RotatingFileTest, CompressedTwinCountsAsTheSameBackup) {
  // Two backups may stay. t3 and its .gz twin count as one and t2 as the second, so t1 is one too
  // many, although it exists in compressed form alone.
  auto w = writer(1000, /*backups=*/2);
  const std::string t3 = w->BackupName(now() - hours(1));
  const std::string t2 = w->BackupName(now() - hours(2));
  const std::string t1 = w->BackupName(now() - hours(3));
  createFile(t3, 1);
  createFile(t3 + ".gz", 1);
  createFile(t2, 1);
  createFile(t1 + ".gz", 1);
  ASSERT_TRUE(w->Write("x\n").has_value());
  w->WaitCleanupIdle();
  EXPECT_TRUE(fs::exists(t3));
  EXPECT_TRUE(fs::exists(t3 + ".gz"));
  EXPECT_TRUE(fs::exists(t2));
  EXPECT_FALSE(fs::exists(t1 + ".gz"));
}

TEST_F(RotatingFileTest, BackupNamesAreInUtcWhateverTheLocalZone) {
  testing::ScopedTz tz("XYZ-9");
  auto w = writer(10);
  // At 23:30 UTC the pinned zone is already at 08:30 on 6 March, so a name in local time would
  // differ in both date and hour.
  clockNs =
      duration_cast<nanoseconds>(
          (sys_days(year(2024) / March / 5) + hours(23) + minutes(30) + 5ms).time_since_epoch())
          .count();
  ASSERT_TRUE(w->Write(std::string(10, 'x')).has_value());
  // The file is full at 10 bytes, so a single byte more rotates it. The 5 ms are padded to .005 in
  // the name.
  ASSERT_TRUE(w->Write("y").has_value());
  EXPECT_EQ(names(), (std::vector<std::string>{"app-2024-03-05T23-30-00.005.log", "app.log"}));
}

TEST_F(RotatingFileTest, NamesWithoutExtensionAndRotationsInOneMillisecond) {
  // Without an extension the stamp simply ends the name.
  auto w = writer(4, 0, 0, "plain");
  ASSERT_TRUE(w->Write("aaaa").has_value());
  ASSERT_TRUE(w->Write("bbbb").has_value());
  // The name with .123 is taken by the first backup, so the second moves on to the next free
  // millisecond, .124.
  ASSERT_TRUE(w->Write("cccc").has_value());
  // The clock did not move: the second backup must not overwrite the first.
  EXPECT_EQ(names(), (std::vector<std::string>{"plain", "plain-2024-03-05T06-07-08.123",
                                               "plain-2024-03-05T06-07-08.124"}));
  EXPECT_EQ(read(dir + "/plain-2024-03-05T06-07-08.123"), "aaaa");
  EXPECT_EQ(read(dir + "/plain-2024-03-05T06-07-08.124"), "bbbb");
  EXPECT_EQ(read(dir + "/plain"), "cccc");
}

TEST_F(RotatingFileTest, RotationKeepsPermissionBitsAndOwner) {
  createFile(dir + "/app.log", 8);
  // 0640 differs from the 0600 a new file gets, so finding it after the rotation shows that the
  // mode was carried over.
  ASSERT_EQ(::chmod((dir + "/app.log").c_str(), 0640), 0);
  // Changing the owner takes root, so ownership is set and checked just in that case.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir + "/app.log").c_str(), 1234, 2345), 0);
  }
  auto w = writer(10);
  ASSERT_TRUE(w->Write("abc").has_value());  // 8 + 3 passes 10: rotated at start
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
  }
  EXPECT_EQ(read(dir + "/app.log"), "abc");
}

TEST_F(RotatingFileTest, AFailedOpenIsTriedAgainAtMostOnceASecond) {
  // The log directory's place is taken by a regular file: nothing can be created.
  createFile(dir + "/logs", 1);
  // The path leads through logs, which is a regular file here, so neither the directory nor the
  // log file can be made.
  auto w = writer(100, 0, 0, "logs/app.log");
  auto first = w->Write("lost\n");
  ASSERT_FALSE(first.has_value());
  // From here on an attempt would succeed, so the next failure shows that none was made.
  fs::remove(dir + "/logs");
  // Within the second the earlier failure stands, without a new attempt.
  advance(999ms);
  auto again = w->Write("lost too\n");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), first.error().Text());
  EXPECT_FALSE(fs::exists(dir + "/logs"));
  // 999 ms + 1 ms is exactly one second after the failure, which is already enough for a new
  // attempt.
  advance(1ms);
  ASSERT_TRUE(w->Write("kept\n").has_value());
  EXPECT_EQ(read(dir + "/logs/app.log"), "kept\n");
}

// A write that fails part-way (here the file-size limit standing in for a full disk) leaves a
// cut line; the next record that gets written starts on a line of its own.
TEST_F(RotatingFileTest, ARecordAfterAWriteCutShortStartsOnItsOwnLine) {
  // A limit of 1 MiB keeps rotation out of this test.
  auto w = writer(1 << 20);
  ASSERT_TRUE(w->Write("first\n").has_value());
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going past the file-size limit raises SIGXFSZ, which ends the process by default. When it is
  // ignored, the write returns an error instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = old;
  // "first\n" takes 6 of the 10 bytes, so of the next record just "0123" fits. The hard limit is
  // left alone so that the old soft limit can be set again without privileges.
  tight.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  // The results are stored and checked after the limit is restored, because it holds for the whole
  // process, test output included.
  const bool cut = !w->Write("0123456789\n").has_value();
  const bool refused = !w->Write("refused\n").has_value();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(cut);
  EXPECT_TRUE(refused);
  // The writer has to remember the cut line and put a line feed before this record, or the file
  // would read "0123next".
  ASSERT_TRUE(w->Write("next\n").has_value());
  EXPECT_EQ(read(dir + "/app.log"), "first\n0123\nnext\n");
}

TEST_F(RotatingFileTest, AnUnopenableFileIsMovedAside) {
  fs::create_directory(dir + "/app.log");  // exists, but cannot be opened for appending
  // The first write fails to open the path, renames the directory as if it were a backup and then
  // creates a new file in its place.
  auto w = writer(1 << 20);
  ASSERT_TRUE(w->Write("fresh\n").has_value());
  EXPECT_EQ(read(dir + "/app.log"), "fresh\n");
  EXPECT_TRUE(fs::is_directory(dir + "/app-2024-03-05T06-07-08.123.log"));
}

// The fixed log path may be a link into a directory the process can write: the file the link
// resolves to is rotated, its backups land and are pruned beside it, and the link stays.
TEST_F(RotatingFileTest, RotatesAndPrunesBesideTheFileALinkResolvesTo) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link name, target, in order
    std::string real;                                        // the file at the end, from dir
  };
  // A leading @ stands for the test directory, whose name is known only at run time. A relative
  // target counts from the directory of the link.
  const std::vector<Case> cases = {
      {"absolute target", {{"app.log", "@/real/app.log"}}, "real/app.log"},
      {"relative target", {{"app.log", "real/app.log"}}, "real/app.log"},
      {"another name", {{"app.log", "real/service.txt"}}, "real/service.txt"},
      {"a chain of links", {{"app.log", "hop.log"}, {"hop.log", "real/app.log"}}, "real/app.log"},
  };
  const auto start = clockNs.load();  // 2024-03-05T06:07:08.123Z
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case moves the clock on by a second, so it is set back for the stamps to match.
    clockNs = start;
    fs::remove_all(dir);
    fs::create_directories(dir + "/real");
    for (const auto& [link, target] : c.links) {
      fs::create_symlink(target.starts_with('@') ? dir + target.substr(1) : target,
                         dir + "/" + link);
    }
    const std::string real = dir + "/" + c.real;
    createFile(real, 8);
    const auto realStem = fs::path(real).stem().string();
    const auto realExt = fs::path(real).extension().string();
    // Backup names follow the stem and extension of the real file, not of the link: behind
    // "real/service.txt" they are service-<stamp>.txt.
    const auto backup = [&](std::string_view stamp) {
      return realStem + "-" + std::string(stamp) + realExt;
    };
    // Stale backups beside the real file, and one by the link that is not the writer's.
    createFile(dir + "/real/" + backup("2024-03-05T03-07-08.123"), 1);
    createFile(dir + "/real/" + backup("2024-03-05T04-07-08.123"), 1);
    const std::string byTheLink =
        fs::path(c.links[0].first).stem().string() + "-2024-03-05T03-07-08.123" + realExt;
    createFile(dir + "/" + byTheLink, 1);
    // Taken before the writer exists, to be compared after two rotations and a clean-up.
    const auto beside = names();

    auto w = writer(10, /*backups=*/2);
    // The link is already resolved here, before the first write.
    EXPECT_EQ(w->BackupName(now()), dir + "/real/" + backup("2024-03-05T06-07-08.123"));
    ASSERT_TRUE(w->Write("abc").has_value());  // 8 + 3 passes 10: rotated at start
    advance(1s);
    // 3 + 8 = 11 passes 10. Together with the rotation at start that makes two new backups, which
    // fill the quota and push out both stale ones.
    ASSERT_TRUE(w->Write(std::string(8, 'y')).has_value());  // 3 + 8: rotated again
    w->WaitCleanupIdle();

    // Covers each link of a chain: none may have been replaced by a file or pointed elsewhere.
    for (const auto& [link, target] : c.links) {
      ASSERT_TRUE(fs::is_symlink(dir + "/" + link)) << link;
      EXPECT_EQ(fs::read_symlink(dir + "/" + link).string(),
                target.starts_with('@') ? dir + target.substr(1) : target);
    }
    EXPECT_EQ(names(), beside) << "nothing was made or removed beside the link";
    std::vector<std::string> inReal;
    for (const auto& e : fs::directory_iterator(dir + "/real"))
      inReal.push_back(e.path().filename().string());
    std::sort(inReal.begin(), inReal.end());
    // The two newest backups are the two rotations; the stale ones were pruned.
    EXPECT_EQ(inReal, (std::vector<std::string>{backup("2024-03-05T06-07-08.123"),
                                                backup("2024-03-05T06-07-09.123"),
                                                fs::path(real).filename().string()}));
    // The first backup holds the original 8 bytes and the second the line written after it, so the
    // two rotations kept their order.
    EXPECT_EQ(read(dir + "/real/" + backup("2024-03-05T06-07-08.123")), std::string(8, 'x'));
    EXPECT_EQ(read(dir + "/real/" + backup("2024-03-05T06-07-09.123")), "abc");
    EXPECT_EQ(read(dir + "/" + c.links[0].first), std::string(8, 'y'));
  }
}

TEST_F(RotatingFileTest, ALinkToAMissingFileGetsItsFileAndDirectoryMade) {
  // The link's target and its directory do not exist yet.
  fs::create_symlink(dir + "/gone/app.log", dir + "/app.log");
  auto w = writer(100);
  ASSERT_TRUE(w->Write("first\n").has_value());
  EXPECT_TRUE(fs::is_symlink(dir + "/app.log"));
  EXPECT_EQ(read(dir + "/gone/app.log"), "first\n");

  // The link pointed elsewhere while the file is open: the next rotation follows it.
  fs::create_directory(dir + "/moved");
  fs::remove(dir + "/app.log");
  fs::create_symlink(dir + "/moved/app.log", dir + "/app.log");
  // 6 + 99 = 105 passes 100, so the writer rotates and resolves the link again. The line then goes
  // to the new target.
  ASSERT_TRUE(w->Write(std::string(99, 'z')).has_value());
  EXPECT_EQ(read(dir + "/moved/app.log"), std::string(99, 'z'));
  // The old file keeps its name and content, as the path no longer leads to it.
  EXPECT_EQ(read(dir + "/gone/app.log"), "first\n");
  EXPECT_TRUE(fs::is_symlink(dir + "/app.log"));
}

TEST_F(RotatingFileTest, ALinkLoopIsAnErrorAndLeavesTheLinks) {
  // The two links point at each other, so the path never reaches a file.
  fs::create_symlink("b.log", dir + "/app.log");
  fs::create_symlink("app.log", dir + "/b.log");
  auto w = writer(100);
  auto r = w->Write("lost\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find(std::strerror(ELOOP)), std::string::npos) << r.error().Text();
  // Unlike the directory in the earlier test, a loop is not moved aside: the error is reported and
  // no backup or new file appears.
  EXPECT_EQ(names(), (std::vector<std::string>{"app.log", "b.log"}));
  EXPECT_TRUE(fs::is_symlink(dir + "/app.log"));
  EXPECT_TRUE(fs::is_symlink(dir + "/b.log"));
}

}  // namespace
}  // namespace platform::log
