// slideshow-load: one process, thousands of display-client sessions, for the service's
// performance budget. Every mode stops by itself; results go to standard output as
// "key: value" blocks (or JSON lines with --json), progress to standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_args.h"
#include "fleet.h"
#include "platform/env/env.h"
#include "publisher.h"
#include "stats.h"

namespace load {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Turns the command line into Options and runs one mode to its end. run() parses, installs the
// signal handlers and raises the descriptor limit; Runner then reads the tokens, creates the
// Publisher and EventBook if the mode needs them, and the Fleet last. In the publishing modes with
// sessions, Runner stores in an event's record how many readers should get it and publishes it,
// the fleet records receipts in the same book, and Runner polls until the numbers meet or time
// runs out. These three flags are the shared stop state: the signal handler and the stdin thread
// set them, and the waiting loops watch stopRequested.
std::atomic<bool> stopRequested{false};
std::atomic<int> stopSignal{0};
std::atomic<bool> stdinClosed{false};

// Does nothing but store to atomics, as a signal handler may do very little. The cause is stored
// before the stop flag, so that code woken by stopRequested already finds the reason for
// stopCause().
void onSignal(int sig) {
  stopSignal.store(sig);
  stopRequested.store(true);
}

// Stops on end of input when standard input is a pipe, a socket or a terminal (a driver can
// close its end to stop the run); /dev/null and files are ignored.
void watchStdin() {
  struct stat st {};
  // A closed standard input fails here and is ignored in the same way as a file.
  if (fstat(STDIN_FILENO, &st) != 0) return;
  if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode) && !isatty(STDIN_FILENO)) return;
  // Detached because a blocked read can't be joined at exit. The thread touches nothing but its
  // own buffer and the global flags, so it may outlive the Runner.
  std::thread([] {
    char buf[256];
    for (;;) {
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      // Input is thrown away; only its end matters. Any error other than an interrupted read
      // counts as the end too.
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      stdinClosed.store(true);
      stopRequested.store(true);
      return;
    }
  }).detach();
}

// A signal takes precedence when both causes are set. "time" is what remains when neither is, so
// it also covers a run that simply finished.
const char* stopCause() {
  if (stopSignal.load()) return "signal";
  if (stdinClosed.load()) return "stdin";
  return "time";
}

constexpr const char* Usage = R"(usage: slideshow-load MODE [options]

modes:
  hold       open --count sessions, then hold them until --hold-seconds pass, a signal
             comes or standard input (a pipe or terminal) is closed
  broadcast  open --count sessions of one food bank, then publish --events events to the
             food bank one at a time; reports publish-to-frame latency and missed messages
  sustained  open --count sessions, then publish --events-per-second events round-robin to
             every food bank of the token file for --duration seconds
  churn      --count workers connect, hold a session --lifetime-min..--lifetime-max seconds,
             close it and start over, for --duration seconds
  stall      like broadcast, but --stall of the sessions never read after the upgrade; then
             holds for --hold-seconds
  listen     open --count sessions, record every event frame they receive (whoever
             published it) and answer commands on standard input, one per line:
               report          open, dropped and reconnected sessions, failures
               events FROM TO  receipts of events FROM..TO-1 (received, last frame)
             ends when standard input ends; sessions the service drops connect again
             to --reconnect-urls
  publish    no sessions: publish --events-per-second events round-robin to the food
             banks of --tokens for --duration seconds, numbered from --first-seq

common options:
  --url URL              ws://HOST:PORT[/PATH] of the service on this machine (127.0.0.1,
                         ::1 or localhost; path /slideshow/connect)
  --tokens FILE          one "TOKEN [FOODBANK]" per line; sessions take them in turn and
                         several sessions may share one
  --count N              sessions (churn: workers)
  --rate R               new sessions per second (0: as fast as --concurrency allows)
  --concurrency N        upgrades in flight at most (default 256)
  --threads N            client threads (default 1)
  --connect-timeout S    per session, connect and upgrade (default 10)
  --foodbank ID          the food bank of token lines without one, and the target of
                         broadcast and stall events (default: the file's first)
  --server-pid PID       sample the service's memory and CPU time from /proc
  --source ADDRESS       local address of the sessions, e.g. 127.0.1.1 (default: the
                         kernel's choice); load processes side by side each take their own,
                         so that each has the whole port range to every service
  --json                 results as one JSON object per line
  --help                 show this text

publishing (broadcast, sustained, stall):
  --redis HOST:PORT      plain Redis to publish on (default: the service's settings
                         redisAddr, redisClusterAddrs, redisUser, redisPass, redisDB, skipTLS)
  --type N               event type (default 2)
  --message-bytes N      size of each event's text (default 200)
  --settle S             wait after opening before the first event (default 1)

broadcast and stall:
  --events N             measured events (default 20; stall: 10)
  --warmup N             events sent first and not measured (default 1)
  --interval S           pause between events (default 0.2)
  --event-timeout S      longest wait for an event's last frame (default 5)

hold and stall:
  --hold-seconds S       how long to hold (default hold 60, stall 0)
  --report-every S       progress interval on standard error (default 5)
  --ignore-stdin         do not stop when standard input closes

sustained:
  --duration S           publishing time (default 10)
  --events-per-second R  (default 100)
  --drain S              longest wait for late frames afterwards (default 5)

churn:
  --duration S           no new connects after S seconds (default 10); open sessions
                         then finish their lifetime
  --lifetime-min S, --lifetime-max S   session lifetime range (default 0 and 1)
  --close MODE           frame, reset or mixed (default mixed); a reset leaves no
                         TIME_WAIT behind, so prefer it for long runs at high rates

listen:
  --reconnect-urls U,U   where dropped sessions go, after a random delay, never back
                         to the URL they lost while there is another (default: none,
                         they stay closed)
  --reconnect-delay-max S  longest first delay (default 1); each failed attempt doubles
                         it, up to 16 times
  --retry                a session whose first attempt fails tries again after such a
                         delay, to the same URL, until it opens
  --max-events N         highest event number recorded, plus one (default 100000)

publish:
  --first-seq N          number of the first event (default 0)

stall:
  --stall N              sessions that stop reading (required)
  --stall-rcvbuf BYTES   their receive buffer (default 4096)

Exit status: 0 when the run completed, 1 when it could not run (no session opened, Redis
failed), 2 for bad arguments.
)";

// One table serves every mode, and parseOptions takes most flags in any mode, even where they have
// no effect; it refuses --reconnect-urls, --retry and --stall outside their own. An entry with
// false takes no value. A new flag needs an entry here, a line in Usage and a read in
// parseOptions.
constexpr tools::FlagSpec AllFlags[] = {
    {"help", false},   {"url"},
    {"tokens"},        {"count"},
    {"rate"},          {"concurrency"},
    {"threads"},       {"connect-timeout"},
    {"foodbank"},      {"server-pid"},
    {"json", false},   {"redis"},
    {"type"},          {"message-bytes"},
    {"settle"},        {"events"},
    {"warmup"},        {"interval"},
    {"event-timeout"}, {"hold-seconds"},
    {"report-every"},  {"ignore-stdin", false},
    {"duration"},      {"events-per-second"},
    {"drain"},         {"lifetime-min"},
    {"lifetime-max"},  {"close"},
    {"stall"},         {"stall-rcvbuf"},
    {"reconnect-urls"},  {"reconnect-delay-max"},
    {"max-events"},      {"first-seq"},
    {"source"},          {"retry", false},
};

enum class Mode { Hold, Broadcast, Sustained, Churn, Stall, Listen, Publish };

// The defaults here are those that Usage states, so the two have to change together. Stall mode
// replaces the defaults of events and hold before the flags are read.
struct Options {
  Mode mode = Mode::Hold;
  std::string modeName;
  tools::WsUrl url;
  std::string tokensPath;
  std::size_t count = 0;
  double rate = 0;
  std::size_t concurrency = 256;
  int threads = 1;
  Ms connectTimeout{10000};
  // Absent differs from 0, since any 64-bit number is accepted as an ID: when absent, broadcast
  // and stall publish to the first food bank of the token file.
  std::optional<std::int64_t> foodbank;
  std::optional<pid_t> serverPid;
  bool json = false;
  std::string redis;
  std::int64_t type = 2;
  std::size_t messageBytes = 200;
  Ms settle{1000};
  std::size_t events = 20;
  std::size_t warmup = 1;
  Ms interval{200};
  Ms eventTimeout{5000};
  Ms hold{60000};
  Ms reportEvery{5000};
  bool watchStdin = true;
  Ms duration{10000};
  double eventsPerSecond = 100;
  Ms drain{5000};
  Ms lifetimeMin{0}, lifetimeMax{1000};
  Fleet::ChurnPlan::CloseMode close = Fleet::ChurnPlan::CloseMode::Mixed;
  std::size_t stall = 0;
  int stallRcvbuf = 4096;
  std::vector<tools::WsUrl> reconnectUrls;
  Ms reconnectDelayMax{1000};
  std::size_t maxEvents = 100000;
  std::uint64_t firstSeq = 0;
  std::string source;
  bool retry = false;
};

// A URL the generator may connect to: ws:// on this machine only, since a load generator aimed
// elsewhere would be an attack, not a benchmark.
platform::Result<tools::WsUrl> loopbackUrl(std::string_view text) {
  auto endpoint = tools::ParseWsUrl(text, "/slideshow/connect");
  if (!endpoint) return std::unexpected(endpoint.error());
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(endpoint->host, ec);
  if (!(endpoint->host == "localhost" || (!ec && address.is_loopback()))) {
    return platform::Fail("--url must name a loopback address (127.0.0.0/8, ::1 or localhost)");
  }
  return endpoint;
}

// The mode is settled before the flags, because it decides some defaults and which flags are
// required. The checks that compare options come after the reads they depend on, and the first
// error found is returned.
platform::Result<Options> parseOptions(std::span<const std::string> argv) {
  if (argv.empty()) return platform::Fail("no mode given");
  Options o;
  o.modeName = argv[0];
  if (o.modeName == "hold") {
    o.mode = Mode::Hold;
  } else if (o.modeName == "broadcast") {
    o.mode = Mode::Broadcast;
  } else if (o.modeName == "sustained") {
    o.mode = Mode::Sustained;
  } else if (o.modeName == "churn") {
    o.mode = Mode::Churn;
  } else if (o.modeName == "stall") {
    o.mode = Mode::Stall;
    // Set before the flags are read, so that an explicit --events or --hold-seconds still wins.
    o.events = 10;
    o.hold = Ms(0);
  } else if (o.modeName == "listen") {
    o.mode = Mode::Listen;
  } else if (o.modeName == "publish") {
    o.mode = Mode::Publish;
  } else {
    return platform::Fail(fmt::format("unknown mode \"{}\"", o.modeName));
  }
  auto parsed = tools::Args::Parse(argv.subspan(1), AllFlags);
  if (!parsed) return std::unexpected(parsed.error());
  const tools::Args& a = *parsed;

  // Fills the field when the flag is present; the first bad flag decides the error.
  platform::Result<> status;
  // Once status holds an error, later calls do nothing, so a group of reads needs a single check
  // at its end. The cast relies on the range given to each read: threads, for example, is limited
  // to 1..64 and so fits an int.
  auto take = [&status](auto read, auto& field) {
    if (!status) return;
    if (!read) {
      status = std::unexpected(read.error());
    } else if (*read) {
      field = static_cast<std::remove_reference_t<decltype(field)>>(**read);
    }
  };

  // Publish mode opens no sessions and can do without --url and --count.
  const bool sessions = o.mode != Mode::Publish;
  auto url = a.String("url");
  if (!url && sessions) return platform::Fail("--url is required");
  if (url) {
    auto endpoint = loopbackUrl(*url);
    if (!endpoint) return std::unexpected(endpoint.error());
    o.url = std::move(*endpoint);
  }
  if (auto more = a.String("reconnect-urls")) {
    if (o.mode != Mode::Listen) return platform::Fail("--reconnect-urls belongs to listen mode");
    std::string_view rest = *more;
    // Splits at commas, and each part must pass the same loopback check as --url. A comma at the
    // very end adds nothing, as the remainder is then empty and the loop stops.
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // Without another comma the position is npos, and substr then takes the whole remainder.
      auto endpoint = loopbackUrl(rest.substr(0, comma));
      if (!endpoint) return std::unexpected(endpoint.error());
      o.reconnectUrls.push_back(std::move(*endpoint));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  auto tokens = a.String("tokens");
  if (!tokens) return platform::Fail("--tokens is required");
  o.tokensPath = *tokens;
  auto count = a.Int("count", 1, 1'000'000);
  if (!count) return std::unexpected(count.error());
  // The read has two layers: the line above handles a bad number, this one a flag that is not
  // there. In publish mode a missing count becomes 0.
  if (!*count && sessions) return platform::Fail("--count is required");
  o.count = static_cast<std::size_t>(count->value_or(0));

  take(a.Double("rate", 0, 1e6), o.rate);
  take(a.Int("concurrency", 1, 100'000), o.concurrency);
  take(a.Int("threads", 1, 64), o.threads);
  take(a.Seconds("connect-timeout", 0.01, 600), o.connectTimeout);
  take(a.Int("foodbank", INT64_MIN, INT64_MAX), o.foodbank);
  take(a.Int("server-pid", 1, INT32_MAX), o.serverPid);
  o.json = a.Has("json");
  o.redis = a.String("redis").value_or("");
  o.source = a.String("source").value_or("");
  o.retry = a.Has("retry");
  if (o.retry && o.mode != Mode::Listen) return platform::Fail("--retry belongs to listen mode");
  take(a.Int("type", INT64_MIN, INT64_MAX), o.type);
  take(a.Int("message-bytes", 0, 1 << 20), o.messageBytes);
  take(a.Seconds("settle", 0, 3600), o.settle);
  take(a.Int("events", 0, 1'000'000), o.events);
  take(a.Int("warmup", 0, 1000), o.warmup);
  take(a.Seconds("interval", 0, 3600), o.interval);
  take(a.Seconds("event-timeout", 0.01, 3600), o.eventTimeout);
  take(a.Seconds("hold-seconds", 0, 7 * 86400), o.hold);
  take(a.Seconds("report-every", 0.1, 86400), o.reportEvery);
  o.watchStdin = !a.Has("ignore-stdin");
  take(a.Seconds("duration", 0.01, 7 * 86400), o.duration);
  take(a.Double("events-per-second", 0.001, 1e6), o.eventsPerSecond);
  take(a.Seconds("drain", 0, 3600), o.drain);
  take(a.Seconds("lifetime-min", 0, 86400), o.lifetimeMin);
  take(a.Seconds("lifetime-max", 0, 86400), o.lifetimeMax);
  // Checked before the lifetimes are compared, since after an error a field may still hold its
  // default and the comparison would report the wrong problem.
  if (!status) return std::unexpected(status.error());
  // The defaults take part in this: --lifetime-min 2 alone is refused, because the maximum is
  // still 1 s.
  if (o.lifetimeMax < o.lifetimeMin) {
    return platform::Fail("--lifetime-max must not be below --lifetime-min");
  }
  if (auto close = a.String("close")) {
    using CM = Fleet::ChurnPlan::CloseMode;
    if (*close == "frame") {
      o.close = CM::Frame;
    } else if (*close == "reset") {
      o.close = CM::Reset;
    } else if (*close == "mixed") {
      o.close = CM::Mixed;
    } else {
      return platform::Fail(
          fmt::format("--close: expected frame, reset or mixed, got \"{}\"", *close));
    }
  }
  take(a.Int("stall", 0, 1'000'000), o.stall);
  take(a.Int("stall-rcvbuf", 1, 1 << 24), o.stallRcvbuf);
  take(a.Seconds("reconnect-delay-max", 0, 60), o.reconnectDelayMax);
  take(a.Int("max-events", 1, 10'000'000), o.maxEvents);
  take(a.Int("first-seq", 0, 10'000'000), o.firstSeq);
  // Covers the reads since the last check, and has to come before the mode rules that use their
  // values.
  if (!status) return std::unexpected(status.error());
  if (o.mode == Mode::Stall) {
    if (!a.Has("stall")) return platform::Fail("--stall is required in stall mode");
    if (o.stall > o.count) return platform::Fail("--stall must not exceed --count");
  } else if (a.Has("stall")) {
    return platform::Fail("--stall belongs to stall mode");
  }
  // In broadcast and stall mode the event book is sized by events and by sessions, so the product
  // is what has to be limited: 20 events plus 1 warmup for 1,000 sessions make 21,000. The flag
  // ranges keep it near 10^12 at most, far from overflowing.
  const std::size_t slots = (o.events + o.warmup) * o.count;
  if ((o.mode == Mode::Broadcast || o.mode == Mode::Stall) && slots > 50'000'000) {
    return platform::Fail("(--events + --warmup) x --count is too large (at most 50,000,000)");
  }
  // Limits the number of events in a run, which in sustained mode is also the number of records
  // allocated: 100 per second for 10 s make 1,000. The product is computed in double.
  if ((o.mode == Mode::Sustained || o.mode == Mode::Publish) &&
      o.eventsPerSecond * std::chrono::duration<double>(o.duration).count() > 10'000'000) {
    return platform::Fail("--events-per-second x --duration is too large (at most 10,000,000)");
  }
  return o;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// "failed" is the sum of the nine counters that follow it, so a new kind of failure has to be
// added both here and in FleetTotals::Failed().
void addFailures(Report& r, const FleetTotals& t) {
  r.AddInt("failed", t.Failed())
      .AddInt("failed_connect", t.failedConnect)
      .AddInt("failed_timeout", t.failedTimeout)
      .AddInt("failed_handshake", t.failedHandshake)
      .AddInt("refused_400", t.refused400)
      .AddInt("refused_401", t.refused401)
      .AddInt("refused_403", t.refused403)
      .AddInt("refused_500", t.refused500)
      .AddInt("refused_503", t.refused503)
      .AddInt("refused_other", t.refusedOther)
      .AddLatency("refusal", *t.refusal);
  if (!t.firstError.empty()) r.Add("first_error", t.firstError);
}

void addClosures(Report& r, const FleetTotals& t) {
  r.AddInt("closed_by_us", t.closedByUs)
      .AddInt("closed_by_server_frame", t.closedByServerFrame)
      .AddInt("closed_by_server_drop", t.closedByServerDrop)
      .AddInt("pings_answered", t.pings);
}

// Runs the mode named in its options, once. Run() fills the members in order, and each mode method
// relies on what its mode was given: publisher_ stays null in hold, churn and listen, book_ in
// hold, churn and publish, and fleet_ in publish. A mode that starts to use one of them needs it
// created in Run() first.
class Runner {
 public:
  Runner(Options o, std::uint64_t fileLimit) : o_(std::move(o)), fileLimit_(fileLimit) {}

  int Run() {
    // Token lines without a food bank get the one from --foodbank, or 0.
    auto tokens = ReadTokenFile(o_.tokensPath, o_.foodbank.value_or(0));
    if (!tokens) return fail(tokens.error().message, 2);
    tokens_ = *tokens;
    // Descriptors: one per session, plus a margin for Redis, stdio and the like.
    const std::size_t needed = o_.count + 32;
    // Refused up front rather than after part of the sessions have used up the descriptors: with a
    // limit of 1,024 the largest count is 992. A limit of 0 turns the check off.
    if (fileLimit_ > 0 && needed > fileLimit_) {
      return fail(fmt::format("--count {} needs about {} descriptors, the limit is {}", o_.count,
                              needed, fileLimit_),
                  2);
    }
    if (o_.mode == Mode::Broadcast || o_.mode == Mode::Stall) {
      // target_ is the ID that events are published to, targetIndex_ its position in the token
      // file's list, which is what LiveReaders() expects. The target must be in that list, or no
      // session could receive its events.
      target_ = o_.foodbank.value_or(tokens_.foodbanks.front());
      auto it = std::find(tokens_.foodbanks.begin(), tokens_.foodbanks.end(), target_);
      if (it == tokens_.foodbanks.end()) {
        return fail(fmt::format("no token of the file belongs to food bank {}", target_), 2);
      }
      targetIndex_ = static_cast<std::uint32_t>(it - tokens_.foodbanks.begin());
    }
    if (o_.mode == Mode::Broadcast || o_.mode == Mode::Stall || o_.mode == Mode::Sustained ||
        o_.mode == Mode::Publish) {
      auto pub = Publisher::Create(o_.redis);
      if (!pub) return fail(pub.error().message, 1);
      publisher_ = std::move(*pub);
      // Tried before any session is opened, so that an unreachable Redis ends the run at once.
      if (auto ping = publisher_->Ping(); !ping) {
        return fail("Redis does not answer: " + ping.error().message, 1);
      }
    }
    // Returns before the fleet is created, since this mode has no sessions.
    if (o_.mode == Mode::Publish) return publish();
    if (o_.mode == Mode::Broadcast || o_.mode == Mode::Stall || o_.mode == Mode::Sustained) {
      // Sustained mode needs one record for each event due within the duration, plus 16 to spare:
      // 100 per second for 10 s give 1,016. Its publishing loop also stops at the size of the
      // book, so it can't run past the records.
      const std::size_t events =
          o_.mode == Mode::Sustained
              ? static_cast<std::size_t>(std::ceil(o_.eventsPerSecond * seconds(o_.duration))) + 16
              : o_.warmup + o_.events;
      // One slot for each session that reads; stalled ones never take a frame. Sustained mode asks
      // for none and reports latency from the fleet's histogram instead.
      const std::size_t slots = o_.mode == Mode::Sustained ? 0 : o_.count - o_.stall;
      book_ = std::make_unique<EventBook>(events, slots);
    }
    if (o_.mode == Mode::Listen) book_ = std::make_unique<EventBook>(o_.maxEvents, 0);

    FleetConfig config;
    config.url = o_.url;
    config.tokens = tokens_;
    config.threads = o_.threads;
    config.connectTimeout = o_.connectTimeout;
    config.stallReceiveBuffer = o_.stallRcvbuf;
    // A plain pointer, so book_ must live as long as the fleet. It is null in hold and churn mode.
    config.book = book_.get();
    config.reconnectUrls = o_.reconnectUrls;
    config.reconnectDelayMax = o_.reconnectDelayMax;
    config.source = o_.source;
    config.retryFailedOpen = o_.retry;
    auto fleet = Fleet::Create(std::move(config));
    if (!fleet) return fail(fleet.error().message, 1);
    fleet_ = std::move(*fleet);

    int code = 0;
    switch (o_.mode) {
      case Mode::Hold:
        code = hold();
        break;
      case Mode::Broadcast:
        code = broadcast();
        break;
      case Mode::Sustained:
        code = sustained();
        break;
      case Mode::Churn:
        code = churn();
        break;
      case Mode::Stall:
        code = stall();
        break;
      case Mode::Listen:
        code = listen();
        break;
      case Mode::Publish:
        break;
    }
    // The fleet goes first, while the book it points to still exists.
    fleet_.reset();
    return code;
  }

 private:
  int fail(const std::string& text, int code) {
    Note(text);
    return code;
  }

  // Empty without --server-pid and also when the process can't be read. Callers then leave the
  // server figures out of the report and carry on.
  std::optional<ProcessSample> sampleServer() const {
    if (!o_.serverPid) return std::nullopt;
    auto s = SampleProcess(*o_.serverPid);
    if (!s) Note(fmt::format("cannot read /proc/{} (is the service running?)", *o_.serverPid));
    return s;
  }

  // Opens the sessions and prints the "opened" block; false when none opened.
  bool open(std::size_t stalled) {
    // Sampled before the first connect, so that the growth in memory up to the second sample
    // belongs to the sessions.
    const auto before = sampleServer();
    const auto start = Clock::now();
    auto tick = [&] {
      const auto n = fleet_->Live();
      Note(fmt::format("opening: {}/{} open, {:.0f} per second", n, o_.count,
                       static_cast<double>(n) / std::max(1e-9, seconds(Clock::now() - start))));
    };
    // The values are matched by position to the members of Fleet::OpenPlan, so reordering those
    // would mix them up without an error where the types convert.
    Fleet::OpenPlan plan{o_.count, o_.rate, o_.concurrency, stalled};
    fleet_->Open(plan, stopRequested, tick);
    const double took = seconds(Clock::now() - start);
    const auto totals = fleet_->Totals();
    const auto after = sampleServer();

    Report r("opened", o_.json);
    r.Add("mode", o_.modeName)
        .AddInt("sessions_requested", o_.count)
        .Add("sessions_open", fleet_->Live())
        .AddInt("sessions_stalled", stalled);
    addFailures(r, totals);
    // The rate counts every session that opened, whereas sessions_open counts those still open
    // now; the two differ if the service has already dropped some.
    r.Add("open_seconds", took)
        .Add("sessions_per_second", static_cast<double>(totals.opened) / std::max(took, 1e-9))
        .AddLatency("handshake", *totals.handshake)
        .AddInt("threads", static_cast<std::uint64_t>(o_.threads))
        .AddInt("nofile_limit", fileLimit_);
    if (before && after) {
      r.Add("server_rss_kib_before", before->rssKiB).Add("server_rss_kib_after", after->rssKiB);
      if (fleet_->Live() > 0) {
        // KiB of growth turned into bytes per open session: 20,480 KiB over 1,000 sessions are
        // about 20,972 bytes each.
        r.Add("server_rss_bytes_per_session", static_cast<double>(after->rssKiB - before->rssKiB) *
                                                  1024.0 / static_cast<double>(fleet_->Live()));
      }
    }
    r.Print();
    // One open session is enough to go on; the failures are in the report for the caller to judge.
    return fleet_->Live() > 0;
  }

  // Waits up to `d`, reporting how many sessions are open every --report-every.
  void holdFor(Ms d) {
    const auto start = Clock::now();
    const auto until = start + d;
    auto nextReport = start + o_.reportEvery;
    while (!stopRequested.load() && Clock::now() < until) {
      // Sleeps at most 20 ms at a time, so that a stop request is noticed quickly.
      std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 20ms));
      if (Clock::now() >= nextReport) {
        // Moves on by a fixed step from the last due time, so the reports keep their rhythm even
        // if one comes late.
        nextReport += o_.reportEvery;
        Note(fmt::format("holding: {} open after {:.0f} s", fleet_->Live(),
                         seconds(Clock::now() - start)));
      }
    }
  }

  int hold() {
    // Started before the sessions open, so that closing the input can also cut the opening short.
    if (o_.watchStdin) watchStdin();
    if (!open(0)) return 1;
    const auto start = Clock::now();
    holdFor(o_.hold);
    const auto totals = fleet_->Totals();
    const auto server = sampleServer();
    Report r("done", o_.json);
    r.Add("mode", o_.modeName)
        .Add("held_seconds", seconds(Clock::now() - start))
        .Add("stopped_by", std::string(stopCause()))
        .Add("sessions_open_at_end", fleet_->Live());
    addClosures(r, totals);
    if (server) r.Add("server_rss_kib", server->rssKiB);
    r.Print();
    return 0;
  }

  // Publishes the events one at a time, each after the last frame of the one before (or its
  // timeout); adds the per-event and overall results to `r`. False when publishing failed.
  bool publishInTurn(Report& r) {
    std::vector<std::int64_t> all;
    std::vector<std::int64_t> lastFrames;
    std::uint64_t missed = 0, duplicates = 0, incomplete = 0, measured = 0;
    // Publish time of each event in nanoseconds; 0 marks one that was not published.
    std::vector<std::int64_t> published(o_.warmup + o_.events, 0);
    for (std::size_t seq = 0; seq < o_.warmup + o_.events && !stopRequested.load(); ++seq) {
      auto& record = book_->At(seq);
      // Stored before the event goes out, because frames may arrive while Publish() is still
      // running. The number is what is open at this moment, so a session lost earlier is not
      // counted as a miss.
      record.expected.store(fleet_->LiveReaders(targetIndex_));
      auto sent = publisher_->Publish(o_.type, target_, seq, o_.messageBytes);
      if (!sent) {
        Note("publishing failed: " + sent.error().message);
        return false;
      }
      published[seq] = *sent;
      const auto deadline = Clock::now() + o_.eventTimeout;
      // Polling every 200 us affects only when the next event is sent. The latencies come from
      // receipt times in the book, not from when this loop notices them.
      while (record.received.load() < static_cast<std::uint32_t>(record.expected.load()) &&
             Clock::now() < deadline && !stopRequested.load()) {
        std::this_thread::sleep_for(200us);
      }
      std::this_thread::sleep_for(o_.interval);
    }
    // Late frames still count as delivered; give them a moment.
    std::this_thread::sleep_for(200ms);
    for (std::size_t seq = o_.warmup; seq < o_.warmup + o_.events; ++seq) {
      // Events are published in order, so the first 0 marks where a stop request ended the run,
      // and everything after it is unpublished too.
      if (published[seq] == 0) break;
      ++measured;
      auto& record = book_->At(seq);
      const auto expected =
          static_cast<std::uint64_t>(std::max<std::int64_t>(0, record.expected.load()));
      const std::uint64_t received = record.received.load();
      // Compares totals, not sessions: 1,000 expected and 998 received give 2 missed, 1,001
      // received give 1 duplicate. The branches also keep the unsigned subtraction from wrapping.
      const std::uint64_t eventMissed = expected > received ? expected - received : 0;
      const std::uint64_t eventDuplicates = received > expected ? received - expected : 0;
      missed += eventMissed;
      duplicates += eventDuplicates;
      if (eventMissed > 0) ++incomplete;
      auto latencies = book_->Latencies(seq);
      const double last =
          received > 0 ? static_cast<double>(record.lastNs.load() - published[seq]) : 0;
      // An event nobody received adds no value here; a 0 would pull the last_frame quantiles down.
      if (received > 0) lastFrames.push_back(record.lastNs.load() - published[seq]);
      // The overall quantiles are taken over all single latencies. Averaging the percentiles of
      // the events would give a different figure.
      all.insert(all.end(), latencies.begin(), latencies.end());
      Report::Fields item{
          {"seq", static_cast<std::int64_t>(seq)},
          {"expected", static_cast<std::int64_t>(expected)},
          {"received", static_cast<std::int64_t>(received)},
          {"missed", static_cast<std::int64_t>(eventMissed)},
          {"p50_ms", Quantile(latencies, 0.50) / 1e6},
          {"p99_ms", Quantile(latencies, 0.99) / 1e6},
          {"last_ms", last / 1e6},
      };
      r.AddItem("event", std::move(item));
    }
    r.AddInt("events_measured", measured)
        .AddInt("events_incomplete", incomplete)
        .AddInt("missed", missed)
        .AddInt("duplicates", duplicates)
        .Add("latency_p50_ms", Quantile(all, 0.50) / 1e6)
        .Add("latency_p99_ms", Quantile(all, 0.99) / 1e6)
        .Add("latency_max_ms", Quantile(all, 1.0) / 1e6)
        .Add("last_frame_p50_ms", Quantile(lastFrames, 0.50) / 1e6)
        .Add("last_frame_p99_ms", Quantile(lastFrames, 0.99) / 1e6)
        .Add("last_frame_max_ms", Quantile(lastFrames, 1.0) / 1e6);
    return true;
  }

  int broadcast() {
    if (!open(0)) return 1;
    std::this_thread::sleep_for(o_.settle);
    Report r("broadcast", o_.json);
    r.Add("mode", o_.modeName)
        .Add("foodbank", target_)
        .Add("sessions_receiving", fleet_->LiveReaders(targetIndex_))
        .AddInt("message_bytes", o_.messageBytes);
    // On failure the report is still printed, but without the event results, which publishInTurn
    // adds after its last event. The exit status then tells the driver.
    const bool ok = publishInTurn(r);
    const auto totals = fleet_->Totals();
    r.AddInt("other_frames", totals.otherFrames);
    addClosures(r, totals);
    r.Print();
    return ok ? 0 : 1;
  }

  int stall() {
    if (o_.watchStdin) watchStdin();
    // The stalled sessions are part of --count, not extra: 100 sessions with 10 stalled leave 90
    // that read.
    if (!open(o_.stall)) return 1;
    std::this_thread::sleep_for(o_.settle);
    Report r("stall", o_.json);
    r.Add("mode", o_.modeName)
        .Add("foodbank", target_)
        .AddInt("sessions_stalled", o_.stall)
        .Add("sessions_receiving", fleet_->LiveReaders(targetIndex_))
        .AddInt("message_bytes", o_.messageBytes);
    // Taken once the sessions are open and settled, so that the difference to the later sample
    // leaves out the cost of opening them.
    const auto serverBefore = sampleServer();
    const bool ok = publishInTurn(r);
    // The stalled sessions are inspected after the hold, which gives the service time to act on
    // them.
    holdFor(o_.hold);
    const auto serverAfter = sampleServer();
    const auto stalled = fleet_->InspectStalled();
    const auto totals = fleet_->Totals();
    if (serverBefore && serverAfter) {
      // What the stalled sessions' unsent frames cost the service.
      r.Add("server_rss_kib_before", serverBefore->rssKiB)
          .Add("server_rss_kib_after", serverAfter->rssKiB);
    }
    r.AddInt("stalled_established", stalled.established)
        .AddInt("stalled_closed_by_server", stalled.closedByServer)
        .AddInt("stalled_unread_bytes", stalled.unreadBytes)
        .Add("readers_open_at_end", fleet_->LiveReaders())
        .AddInt("other_frames", totals.otherFrames);
    addClosures(r, totals);
    r.Print();
    return ok ? 0 : 1;
  }

  int sustained() {
    if (!open(0)) return 1;
    std::this_thread::sleep_for(o_.settle);
    // Holds positions in the food bank list, not IDs. Food banks without an open reader are left
    // out, since events for them would be published with nobody to deliver to.
    std::vector<std::uint32_t> targets;
    for (std::uint32_t i = 0; i < tokens_.foodbanks.size(); ++i) {
      if (fleet_->LiveReaders(i) > 0) targets.push_back(i);
    }
    if (targets.empty()) return fail("no session is open to receive", 1);

    const auto serverBefore = sampleServer();
    const double selfBefore = SelfCpuSeconds();
    const auto start = Clock::now();
    const auto end = start + o_.duration;
    // Nanoseconds between events: 100 per second give 10,000,000.
    const double interval = 1e9 / o_.eventsPerSecond;
    std::size_t published = 0;
    std::int64_t expectedTotal = 0;
    auto nextReport = start + 1s;
    for (std::size_t seq = 0; seq < book_->Size() && !stopRequested.load(); ++seq) {
      // Counted from the start and not from the previous event, so lateness doesn't build up: at
      // 100 per second event 3 is due after 30 ms. When the loop has fallen behind, it publishes
      // without sleeping until it has caught up.
      const auto due = start + std::chrono::nanoseconds(
                                   static_cast<std::int64_t>(static_cast<double>(seq) * interval));
      if (due >= end) break;
      while (Clock::now() < due && !stopRequested.load()) {
        std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), 1ms));
      }
      const std::uint32_t fb = targets[seq % targets.size()];
      // The readers are counted anew for each event, so the expected total follows sessions that
      // close during the run.
      const std::int64_t expected = fleet_->LiveReaders(fb);
      book_->At(seq).expected.store(expected);
      expectedTotal += expected;
      // Doesn't wait for the outcome, as a round trip per event would limit the rate. Completed()
      // and Failed() are what the drain loop below uses to learn how the publishes ended.
      publisher_->PublishAsync(o_.type, tokens_.foodbanks[fb], seq, o_.messageBytes);
      ++published;
      if (Clock::now() >= nextReport) {
        nextReport += 1s;
        Note(fmt::format("sustained: {} events published, {} open", published, fleet_->Live()));
      }
    }
    const auto windowEnd = Clock::now();
    // Taken before the drain, so that the in-window rate counts only frames that arrived while
    // events were being published.
    const std::uint64_t deliveredInWindow = delivered(published);

    // Let the last events arrive.
    const auto drainUntil = windowEnd + o_.drain;
    // Goes on while a publish is unfinished or a frame is still due. A lost frame would keep the
    // second condition true for good, so the drain time is the limit.
    while (Clock::now() < drainUntil && !stopRequested.load() &&
           (publisher_->Completed() + publisher_->Failed() < published ||
            delivered(published) < static_cast<std::uint64_t>(expectedTotal))) {
      std::this_thread::sleep_for(5ms);
    }
    const auto drainEnd = Clock::now();
    const auto serverAfter = sampleServer();
    const double selfAfter = SelfCpuSeconds();

    std::uint64_t received = 0, missed = 0, duplicates = 0;
    for (std::size_t seq = 0; seq < published; ++seq) {
      auto& record = book_->At(seq);
      const auto expected = static_cast<std::uint64_t>(record.expected.load());
      const std::uint64_t got = record.received.load();
      received += got;
      missed += expected > got ? expected - got : 0;
      duplicates += got > expected ? got - expected : 0;
    }
    const auto totals = fleet_->Totals();
    const double window = seconds(windowEnd - start);
    Report r("sustained", o_.json);
    r.Add("mode", o_.modeName)
        .AddInt("foodbanks", targets.size())
        .Add("sessions_receiving", fleet_->LiveReaders())
        .AddInt("message_bytes", o_.messageBytes)
        .Add("window_seconds", window)
        .AddInt("events_published", published)
        .AddInt("events_failed", publisher_->Failed())
        .Add("events_per_second", static_cast<double>(published) / std::max(window, 1e-9))
        .Add("expected", expectedTotal)
        .AddInt("delivered", received)
        .AddInt("missed", missed)
        .AddInt("duplicates", duplicates)
        .Add("delivered_per_second_in_window",
             static_cast<double>(deliveredInWindow) / std::max(window, 1e-9))
        .Add("delivered_per_second",
             static_cast<double>(received) / std::max(seconds(drainEnd - start), 1e-9))
        .AddLatency("latency", *totals.latency)
        .Add("generator_cpu_seconds", selfAfter - selfBefore);
    if (serverBefore && serverAfter) {
      const double cpu = serverAfter->cpuSeconds - serverBefore->cpuSeconds;
      r.Add("server_cpu_seconds", cpu);
      if (received > 0) {
        // Covers the publishing window and the drain: 2 s of CPU time for 1,000,000 frames are 2
        // us per message.
        r.Add("server_cpu_us_per_message", cpu * 1e6 / static_cast<double>(received));
      }
    }
    if (!publisher_->FirstError().empty()) r.Add("first_publish_error", publisher_->FirstError());
    addClosures(r, totals);
    r.Print();
    // Succeeds if at least one publish completed; single failures show in the report only.
    return publisher_->Completed() > 0 ? 0 : 1;
  }

  // Holds the sessions and answers the driver's commands until standard input ends.
  int listen() {
    // Not an error here, unlike in the other modes that open sessions this way: with --retry they
    // may still open later, and the driver expects answers to its commands.
    if (!open(0)) Note("listen: no session opened; answering commands all the same");
    std::string line;
    // Commands are answered one at a time on this thread, while the sessions go on receiving on
    // theirs.
    while (!stopRequested.load() && std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command;
      words >> command;
      if (command == "report") {
        // The totals run from the start and are not reset by a report, so a driver that wants
        // figures for a period has to subtract two reports.
        const auto totals = fleet_->Totals();
        const auto server = sampleServer();
        Report r("report", o_.json);
        r.Add("sessions_open", fleet_->Live())
            .Add("reconnecting", fleet_->Reconnecting())
            .AddInt("reconnected", totals.reconnected)
            .AddInt("opened_on_retry", totals.openedOnRetry)
            .AddLatency("reconnect", *totals.reconnect)
            .AddInt("opened", totals.opened)
            .AddInt("event_frames", totals.eventFrames)
            .AddInt("duplicates", totals.duplicates);
        addFailures(r, totals);
        addClosures(r, totals);
        if (server) r.Add("server_rss_kib", server->rssKiB).Add("server_cpu_seconds", server->cpuSeconds);
        r.Print();
      } else if (command == "events") {
        std::size_t from = 0, to = 0;
        // A missing or unreadable number leaves 0, so "events 5" gives an empty range and a report
        // without items.
        words >> from >> to;
        Report r("events", o_.json);
        r.AddInt("from", from).AddInt("to", to);
        for (std::size_t seq = from; seq < std::min(to, book_->Size()); ++seq) {
          auto& record = book_->At(seq);
          const std::uint32_t received = record.received.load();
          // Events without a receipt are left out, so the driver has to treat an absent number as
          // not received.
          if (received == 0) continue;
          r.AddItem("event", {{"seq", static_cast<std::int64_t>(seq)},
                              {"received", static_cast<std::int64_t>(received)},
                              {"publish_ns", record.publishNs.load()},
                              {"last_ms", static_cast<double>(record.lastNs.load() -
                                                             record.publishNs.load()) /
                                              1e6}});
        }
        r.Print();
      } else if (!command.empty()) {
        Note("listen: unknown command \"" + command + "\"");
      }
    }
    return 0;
  }

  // Publishes at the given rate round-robin to every food bank of the token file.
  int publish() {
    const auto& banks = tokens_.foodbanks;
    const auto start = Clock::now();
    const auto end = start + o_.duration;
    const double interval = 1e9 / o_.eventsPerSecond;
    std::size_t published = 0;
    for (std::size_t i = 0;; ++i) {
      const auto due = start + std::chrono::nanoseconds(
                                   static_cast<std::int64_t>(static_cast<double>(i) * interval));
      // Tested before the wait, so the loop ends as soon as the next event would fall outside the
      // duration.
      if (due >= end || stopRequested.load()) break;
      while (Clock::now() < due && !stopRequested.load()) {
        std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), 1ms));
      }
      // The number starts at --first-seq, but the food bank is chosen by i, so each run begins
      // with the first bank. Ranges can be joined: 1,000 events from 0 and a second run from 1,000
      // fill 0 to 1,999 without a gap.
      publisher_->PublishAsync(o_.type, banks[i % banks.size()], o_.firstSeq + i,
                               o_.messageBytes);
      ++published;
    }
    // Fixed before the drain, so that waiting for the last answers doesn't lower the reported
    // rate.
    const double window = seconds(Clock::now() - start);
    const auto drainUntil = Clock::now() + o_.drain;
    while (publisher_->Completed() + publisher_->Failed() < published &&
           Clock::now() < drainUntil && !stopRequested.load()) {
      std::this_thread::sleep_for(1ms);
    }
    Report r("published", o_.json);
    r.AddInt("first_seq", o_.firstSeq)
        .AddInt("events_published", published)
        .AddInt("events_completed", publisher_->Completed())
        .AddInt("events_failed", publisher_->Failed())
        .AddInt("foodbanks", banks.size())
        .Add("window_seconds", window)
        .Add("events_per_second", static_cast<double>(published) / std::max(window, 1e-9));
    if (!publisher_->FirstError().empty()) r.Add("first_publish_error", publisher_->FirstError());
    r.Print();
    return publisher_->Completed() > 0 ? 0 : 1;
  }

  // Adds up the counters while the shards may still be raising them, so the sum is a moment's
  // view. Every call walks all published events.
  std::uint64_t delivered(std::size_t published) const {
    std::uint64_t n = 0;
    for (std::size_t seq = 0; seq < published; ++seq) n += book_->At(seq).received.load();
    return n;
  }

  // Doesn't use open(): the workers do their own connecting, so --count becomes the number of
  // workers, and the number of sessions opened can be far higher.
  int churn() {
    const auto start = Clock::now();
    Fleet::ChurnPlan plan;
    plan.workers = o_.count;
    plan.rate = o_.rate;
    plan.minLifetime = o_.lifetimeMin;
    plan.maxLifetime = o_.lifetimeMax;
    plan.closeMode = o_.close;
    // A fixed point in time, after which no new connects begin.
    plan.until = start + o_.duration;
    auto tick = [&] {
      const auto t = fleet_->Totals();
      Note(fmt::format("churn: {} opened, {} failed, {} open", t.opened, t.Failed(),
                       fleet_->Live()));
    };
    const auto serverBefore = sampleServer();
    fleet_->Churn(plan, stopRequested, tick);
    // Longer than --duration when sessions live on past the deadline, and that time is part of
    // opened_per_second too.
    const double took = seconds(Clock::now() - start);
    const auto totals = fleet_->Totals();
    const auto serverAfter = sampleServer();
    Report r("churn", o_.json);
    r.Add("mode", o_.modeName)
        .AddInt("workers", o_.count)
        .Add("seconds", took)
        .Add("stopped_by", std::string(stopCause()))
        .AddInt("connect_attempts", totals.connectAttempts)
        .AddInt("opened", totals.opened)
        .Add("opened_per_second", static_cast<double>(totals.opened) / std::max(took, 1e-9));
    addFailures(r, totals);
    r.AddLatency("handshake", *totals.handshake);
    addClosures(r, totals);
    r.Add("sessions_open_at_end", fleet_->Live());
    if (serverBefore && serverAfter) {
      r.Add("server_cpu_seconds", serverAfter->cpuSeconds - serverBefore->cpuSeconds)
          .Add("server_rss_kib_before", serverBefore->rssKiB)
          .Add("server_rss_kib_after", serverAfter->rssKiB);
    }
    r.Print();
    return totals.opened > 0 ? 0 : 1;
  }

  Options o_;
  std::uint64_t fileLimit_;
  TokenFile tokens_;
  std::int64_t target_ = 0;
  std::uint32_t targetIndex_ = 0;
  std::unique_ptr<Publisher> publisher_;
  // Declared before fleet_, so it is destroyed after it on every path, including an early return
  // or an exception.
  std::unique_ptr<EventBook> book_;
  std::unique_ptr<Fleet> fleet_;
};

int run(int argc, char** argv) {
  const auto args = tools::ArgList(argc, argv);
  if (args.empty() || args[0] == "--help" || args[0] == "help" || args[0] == "-h") {
    std::fputs(Usage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  // Looked for before parsing, so that the text appears even when required flags are missing.
  if (std::find(args.begin(), args.end(), "--help") != args.end()) {
    std::fputs(Usage, stdout);
    return 0;
  }
  auto options = parseOptions(args);
  if (!options) {
    std::fprintf(stderr, "slideshow-load: %s\nTry 'slideshow-load --help'.\n",
                 options.error().message.c_str());
    return 2;
  }
  // Otherwise a write to a connection the other side has closed could end the whole process; now
  // it comes back as an error.
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Comes before the Runner, because without --redis the publisher takes its address from the
  // service's settings.
  platform::env::LoadDotEnv(".env");
  // Raised before the Runner compares --count with the limit.
  const std::uint64_t limit = RaiseFileLimit();
  Runner runner(std::move(*options), limit);
  return runner.Run();
}

}  // namespace
}  // namespace load

// An exception that reaches this point becomes a message and status 1, the status of a run that
// could not be carried out, instead of an abort.
int main(int argc, char** argv) {
  try {
    return load::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "slideshow-load: unexpected failure: %s\n", e.what());
    return 1;
  }
}
