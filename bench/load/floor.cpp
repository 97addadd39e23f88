// slideshow-floor: what the writes the service cannot avoid cost on this machine, measured as
// the load scenarios measure the service. A separate writing process sends frames of the
// scenario's size to loopback TCP connections with bare write() calls, in the sustained or the
// broadcast pattern; this process holds the reading ends and reads them with its own threads,
// as the load generator does. The writer's CPU time per write and the time from the start of a
// burst to its last byte read are the floor that the service's figures compare with.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli_args.h"
#include "stats.h"

namespace load {
namespace {

// Forks a process that writes frames to loopback connections while this one reads them, and
// reports what the writing cost. run() binds a listener, forks, and connects every session while
// runWriter accepts them; a byte on one pipe starts the writing, and a second pipe brings back the
// counts, the CPU time and the start time of each burst. Readers drains the sockets on its own
// threads and stamps the moment its running byte total reaches the end of each burst. Both sides
// take their times from NowNs(), which is what lets run() subtract a start in one process from a
// completion in the other.
constexpr const char* Usage = R"(usage: slideshow-floor sustained|broadcast [options]

  sustained   events of --per-event frames, one frame to each of that many consecutive
              connections, at --events-per-second for --seconds; reports the writer's CPU
              time per write
  broadcast   --events bursts of one frame to every connection, --interval-ms apart (or back
              to back when a burst takes longer), written by --writers threads; reports the time
              from a burst's start to its last byte read

options:
  --sessions N           connections (default 10000)
  --frame-bytes N        bytes per frame (default 256)
  --per-event N          sustained: frames per event (default 200)
  --events-per-second N  sustained (default 100)
  --seconds N            sustained (default 10)
  --events N             broadcast (default 100)
  --interval-ms N        broadcast (default 100)
  --writers N            writing threads (default 2 for broadcast, 1 for sustained)
  --readers N            reading threads (default 2)
  --json                 JSON lines instead of key: value blocks
)";

struct Options {
  std::string mode;
  std::int64_t sessions = 10000;
  std::int64_t frameBytes = 256;
  std::int64_t perEvent = 200;
  std::int64_t eventsPerSecond = 100;
  std::int64_t seconds = 10;
  std::int64_t events = 100;
  std::int64_t intervalMs = 100;
  std::int64_t writers = 0;
  std::int64_t readers = 2;
  bool json = false;
};

// Ends with status 1, which bad option values and an unknown mode get as well; a missing mode is
// the one case that exits with 2.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "slideshow-floor: %s\n", what.c_str());
  std::exit(1);
}

// errno is read here, so the call has to follow the failing one directly, with nothing between
// them that could change it.
[[noreturn]] void dieErrno(const std::string& what) {
  die(what + ": " + std::strerror(errno));
}

// Repeats after short writes, since a pipe may take a large block in pieces: 100,000 burst times
// are 800,000 bytes. The call blocks until the other process has read enough to make room.
void writeFully(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) dieErrno("write");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// False on an error and also on end of file, which a pipe reports once every write end is closed.
// That is how either process learns that the other has gone, and why run() and its child close the
// pipe ends they don't use.
bool readFully(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// 2 s and 500,000 us become 2,500,000.
double cpuMicros(const timeval& tv) {
  return tv.tv_sec * 1e6 + tv.tv_usec;
}

// What the writing process sends back.
struct WriterResult {
  // The struct crosses the pipe as raw bytes. Both ends come from one fork and so agree on its
  // layout, but its members must stay plain values: a string or a vector would arrive as a pointer
  // into the other process.
  std::int64_t writes = 0;
  std::int64_t failed = 0;
  double userMicros = 0;
  double sysMicros = 0;
};

// Writes one frame to each of `fds`; failures are counted, not fatal (the run reports them).
void writeFrames(const std::vector<int>& fds, std::size_t from, std::size_t count,
                 const std::string& frame, std::int64_t& writes, std::int64_t& failed) {
  // The index wraps, so a range may run past the end of the list: with 10 connections, from 8 and
  // count 4, the frames go to 8, 9, 0 and 1. A count above the number of connections gives some of
  // them several frames.
  for (std::size_t i = 0; i < count; ++i) {
    const ssize_t n = ::write(fds[(from + i) % fds.size()], frame.data(), frame.size());
    // A short write counts as failed too. The accepted sockets are blocking, so a full send buffer
    // makes the writer wait here instead of failing.
    if (n == static_cast<ssize_t>(frame.size())) {
      ++writes;
    } else {
      ++failed;
    }
  }
}

// The writing process: accepts every connection, waits for the go byte, runs the pattern, then
// sends its result (and for broadcast each burst's start time) on `resultFd`.
[[noreturn]] void runWriter(const Options& o, int listener, int goFd, int resultFd) {
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(o.sessions));
  // Exactly o.sessions connections are awaited, the number that run() opens.
  while (static_cast<std::int64_t>(fds.size()) < o.sessions) {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) {
      if (errno == EINTR) continue;
      dieErrno("accept");
    }
    // Without TCP_NODELAY the kernel could hold a small frame back while an earlier one is
    // unacknowledged, and that wait would show up in the burst times.
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fds.push_back(c);
  }
  char go = 0;
  // End of file here means that the reading process ended before it gave the go. _exit leaves out
  // the exit handlers and stdio buffers inherited through the fork.
  if (!readFully(goFd, &go, 1)) _exit(1);

  // Built before the first getrusage call, so that the allocation is not charged to the writes.
  const std::string frame(static_cast<std::size_t>(o.frameBytes), 'x');
  WriterResult result;
  std::vector<std::int64_t> starts;
  rusage before{};
  rusage after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto t0 = Clock::now();
  if (o.mode == "sustained") {
    const auto ticks = o.eventsPerSecond * o.seconds;
    const auto per = static_cast<std::size_t>(o.perEvent);
    std::size_t next = 0;
    for (std::int64_t tick = 0; tick < ticks; ++tick) {
      // Each due time is counted from t0, not from the previous tick, so delays don't add up: at
      // 100 events per second tick 3 is due at 30,000 us. A tick that is already late starts at
      // once.
      std::this_thread::sleep_until(
          t0 + std::chrono::microseconds(1'000'000 * tick / o.eventsPerSecond));
      writeFrames(fds, next, per, frame, result.writes, result.failed);
      // The next event goes on where this one ended. With 10,000 connections and 200 frames per
      // event, 50 events go round all of them once.
      next = (next + per) % fds.size();
    }
  } else {
    const auto writers = static_cast<std::size_t>(o.writers);
    // Rounded up so that no connection is left over: 10 connections and 4 writers give a slice of
    // 3, shared out as 3, 3, 3 and 1.
    const std::size_t slice = (fds.size() + writers - 1) / writers;
    std::vector<std::int64_t> writes(writers), failed(writers);
    // The extra place in both barriers is for this thread, which releases the writers for a burst
    // and then waits for the last of them.
    std::barrier<> start(static_cast<std::ptrdiff_t>(writers + 1));
    std::barrier<> done(static_cast<std::ptrdiff_t>(writers + 1));
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        // Both limits matter when writers outnumber the slices: 5 connections and 4 writers give
        // slices of 2 starting at 0, 2, 4 and 5, the last one empty. That writer must still arrive
        // at both barriers, or the others would wait for ever.
        const std::size_t from = std::min(fds.size(), w * slice);
        const std::size_t count = std::min(slice, fds.size() - from);
        for (std::int64_t e = 0; e < o.events; ++e) {
          start.arrive_and_wait();
          writeFrames(fds, from, count, frame, writes[w], failed[w]);
          done.arrive_and_wait();
        }
      });
    }
    for (std::int64_t e = 0; e < o.events; ++e) {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(o.intervalMs * e));
      // Taken before the barrier opens, so a burst's time includes waking the writing threads.
      starts.push_back(NowNs());
      start.arrive_and_wait();
      // No burst starts before the last write of the one before has returned, which keeps bursts
      // from overlapping on the writing side.
      done.arrive_and_wait();
    }
    for (auto& t : threads) t.join();
    for (std::size_t w = 0; w < writers; ++w) {
      result.writes += writes[w];
      result.failed += failed[w];
    }
  }
  ::getrusage(RUSAGE_SELF, &after);
  // RUSAGE_SELF covers the whole process, including writer threads that have already been joined.
  result.userMicros = cpuMicros(after.ru_utime) - cpuMicros(before.ru_utime);
  result.sysMicros = cpuMicros(after.ru_stime) - cpuMicros(before.ru_stime);
  writeFully(resultFd, &result, sizeof result);
  // Sent in sustained mode too, as 0, because run() reads a count in both modes.
  const auto n = static_cast<std::int64_t>(starts.size());
  writeFully(resultFd, &n, sizeof n);
  if (n > 0) writeFully(resultFd, starts.data(), starts.size() * sizeof(std::int64_t));
  _exit(0);
}

// The reading side: counts bytes; a burst is complete when the running total reaches the bytes
// of every burst up to it, frames of one connection arriving in order.
class Readers {
 public:
  Readers(std::vector<int> fds, std::int64_t burstBytes, std::int64_t bursts, int threads)
      : fds_(std::move(fds)), burstBytes_(burstBytes), completions_(bursts, 0) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) dieErrno("epoll_create1");
    for (int fd : fds_) {
      epoll_event ev{};
      // Level-triggered: a socket with data left is reported again, possibly to several threads at
      // once. The sockets are non-blocking, so a thread that finds the data gone just moves on.
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) dieErrno("epoll_ctl");
    }
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  }

  ~Readers() {
    // The threads notice the flag within the 100 ms timeout of epoll_wait. They are joined before
    // the descriptors are closed, so no thread reads from a closed or reused number.
    stop_.store(true);
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(epoll_);
  }

  std::int64_t Bytes() const { return total_.load(); }
  // Each burst's completion time (monotonic ns); 0 for bursts not completed.
  std::vector<std::int64_t> Completions() {
    std::lock_guard lock(mutex_);
    return completions_;
  }

 private:
  void loop() {
    std::vector<char> buf(1 << 16);
    std::array<epoll_event, 256> events{};
    while (!stop_.load(std::memory_order_relaxed)) {
      const int k = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < k; ++i) {
        for (;;) {
          const ssize_t n = ::read(events[i].data.fd, buf.data(), buf.size());
          if (n <= 0) break;
          account(n);
        }
      }
    }
  }

  void account(std::int64_t n) {
    // fetch_add returns the old total, so n is added again to get the total just after this read.
    const std::int64_t total = total_.fetch_add(n) + n;
    // Keeps most reads off the mutex. The threshold starts at 0, so the first read of a broadcast
    // run takes the lock and sets the real one; an outdated value is too low and costs no more
    // than an extra lock. Sustained mode passes 0 burst bytes and stops here.
    if (burstBytes_ <= 0 || total < nextThreshold_.load(std::memory_order_relaxed)) return;
    // Read before the lock, so that waiting for the mutex is not counted as delivery time.
    const std::int64_t now = NowNs();
    std::lock_guard lock(mutex_);
    // One read can complete several bursts: with 2,560,000 bytes per burst and none done, a total
    // of 5,200,000 marks two with the same time.
    while (done_ < static_cast<std::int64_t>(completions_.size()) &&
           total >= (done_ + 1) * burstBytes_) {
      completions_[static_cast<std::size_t>(done_++)] = now;
    }
    nextThreshold_.store((done_ + 1) * burstBytes_);
  }

  std::vector<int> fds_;
  const std::int64_t burstBytes_;
  int epoll_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> total_{0};
  // A copy of (done_ + 1) * burstBytes_ that can be read without the mutex; done_ and completions_
  // need it.
  std::atomic<std::int64_t> nextThreshold_{0};
  std::mutex mutex_;
  std::int64_t done_ = 0;
  std::vector<std::int64_t> completions_;
  std::vector<std::thread> threads_;
};

constexpr tools::FlagSpec Flags[] = {
    {"sessions"}, {"frame-bytes"}, {"per-event"}, {"events-per-second"}, {"seconds"},
    {"events"},   {"interval-ms"}, {"writers"},   {"readers"},           {"json", false},
};

Options parse(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    std::fputs(Usage, argc < 2 ? stderr : stdout);
    std::exit(argc < 2 ? 2 : 0);
  }
  Options o;
  o.mode = argv[1];
  if (o.mode != "sustained" && o.mode != "broadcast") die("unknown mode \"" + o.mode + "\"");
  const std::vector<std::string> args(argv + 2, argv + argc);
  auto parsed = tools::Args::Parse(args, Flags);
  if (!parsed) die(parsed.error().Text());
  const tools::Args& a = *parsed;
  // Two layers: a failed read ends the program, while an absent flag leaves the field's default
  // alone.
  auto take = [](platform::Result<std::optional<std::int64_t>> read, std::int64_t& field) {
    if (!read) die(read.error().Text());
    if (*read) field = **read;
  };
  take(a.Int("sessions", 1, 1'000'000), o.sessions);
  take(a.Int("frame-bytes", 1, 1 << 20), o.frameBytes);
  take(a.Int("per-event", 1, 1'000'000), o.perEvent);
  take(a.Int("events-per-second", 1, 100'000), o.eventsPerSecond);
  take(a.Int("seconds", 1, 3600), o.seconds);
  take(a.Int("events", 1, 100'000), o.events);
  take(a.Int("interval-ms", 0, 60'000), o.intervalMs);
  take(a.Int("writers", 1, 64), o.writers);
  take(a.Int("readers", 1, 64), o.readers);
  o.json = a.Has("json");
  // 0 stands for "not given", as the flag itself accepts nothing below 1.
  if (o.writers == 0) o.writers = o.mode == "broadcast" ? 2 : 1;
  return o;
}

int run(int argc, char** argv) {
  const Options o = parse(argc, argv);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) dieErrno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel pick a free one, and getsockname puts it into addr for the connects
  // below. Listening before the fork lets those connects succeed even before the child reaches
  // accept.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4096) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    dieErrno("listen");
  }
  int goPipe[2];
  int resultPipe[2];
  if (::pipe(goPipe) != 0 || ::pipe(resultPipe) != 0) dieErrno("pipe");
  const pid_t writer = ::fork();
  if (writer < 0) dieErrno("fork");
  if (writer == 0) {
    // The writer must not outlive a reader that gave up (it would wait in accept for ever).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, in which case the death signal would never
    // come.
    if (::getppid() == 1) _exit(1);
    ::close(goPipe[1]);
    ::close(resultPipe[0]);
    runWriter(o, listener, goPipe[0], resultPipe[1]);
  }
  ::close(listener);
  ::close(goPipe[0]);
  ::close(resultPipe[1]);

  std::vector<int> fds;
  for (std::int64_t i = 0; i < o.sessions; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) dieErrno(fmt::format("socket {} of {}", i + 1, o.sessions));
    // Connects while the socket still blocks, so an error shows up here. O_NONBLOCK has to be set
    // afterwards, because the reading loop goes on until a read would block.
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      dieErrno(fmt::format("connect {} of {}", i + 1, o.sessions));
    }
    ::fcntl(c, F_SETFL, O_NONBLOCK);
    fds.push_back(c);
  }
  const bool broadcast = o.mode == "broadcast";
  const std::int64_t burstBytes = broadcast ? o.sessions * o.frameBytes : 0;
  // The readers are running before the go byte is sent, so the first burst is not held up by their
  // start.
  Readers readers(std::move(fds), burstBytes, broadcast ? o.events : 0,
                  static_cast<int>(o.readers));
  Note(fmt::format("{} connections open; writing", o.sessions));
  writeFully(goPipe[1], "g", 1);

  WriterResult result;
  std::int64_t n = 0;
  // The order must match the writes at the end of runWriter: result, count, then burst times.
  if (!readFully(resultPipe[0], &result, sizeof result) ||
      !readFully(resultPipe[0], &n, sizeof n)) {
    die("the writing process ended without a result");
  }
  std::vector<std::int64_t> starts(static_cast<std::size_t>(n));
  if (n > 0 && !readFully(resultPipe[0], starts.data(), starts.size() * sizeof(std::int64_t))) {
    die("the writing process ended without its burst times");
  }
  ::waitpid(writer, nullptr, 0);

  // Everything written is read before the figures are taken (at most 10 s more).
  const std::int64_t expected = result.writes * o.frameBytes;
  // A deadline is needed since bytes that never arrive would otherwise keep the loop waiting; what
  // is still missing is reported as bytes_unread.
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (readers.Bytes() < expected && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  Report report(o.mode, o.json);
  // At least 1, so that a run without a successful write divides by 1 and not by 0.
  const double writes = static_cast<double>(std::max<std::int64_t>(result.writes, 1));
  report.AddInt("sessions", static_cast<std::uint64_t>(o.sessions))
      .AddInt("frame_bytes", static_cast<std::uint64_t>(o.frameBytes))
      .AddInt("writes", static_cast<std::uint64_t>(result.writes))
      .AddInt("writes_failed", static_cast<std::uint64_t>(result.failed))
      .AddInt("writer_threads", static_cast<std::uint64_t>(o.writers))
      .Add("cpu_us_per_write", (result.userMicros + result.sysMicros) / writes)
      .Add("user_us_per_write", result.userMicros / writes)
      .Add("sys_us_per_write", result.sysMicros / writes)
      .AddInt("bytes_unread",
              static_cast<std::uint64_t>(std::max<std::int64_t>(expected - readers.Bytes(), 0)));
  if (broadcast) {
    const auto completions = readers.Completions();
    std::vector<std::int64_t> latencies;
    for (std::size_t i = 0; i < starts.size() && i < completions.size(); ++i) {
      // A burst without a completion time is left out of the quantiles and shows as the gap
      // between bursts and bursts_complete.
      if (completions[i] != 0) latencies.push_back(completions[i] - starts[i]);
    }
    report.AddInt("bursts", static_cast<std::uint64_t>(starts.size()))
        .AddInt("bursts_complete", latencies.size())
        .Add("last_byte_p50_ms", Quantile(latencies, 0.5) / 1e6)
        .Add("last_byte_p99_ms", Quantile(latencies, 0.99) / 1e6)
        .Add("last_byte_max_ms", Quantile(latencies, 1.0) / 1e6);
  }
  report.Print();
  return 0;
}

}  // namespace
}  // namespace load

int main(int argc, char** argv) {
  return load::run(argc, argv);
}
