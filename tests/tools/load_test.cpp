// slideshow-load run as a driver script runs it, against a stand-in service that delivers
// relay events from a real Redis.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/json/parse.hpp>
#include <sstream>

#include "support/redis_server.h"
#include "test_service.h"
#include "tool_process.h"

namespace tools::testing {
namespace {

using namespace std::chrono_literals;

// The build has to define LOAD_BIN as the path of the program under test.
const std::string LoadBin = LOAD_BIN;

using Block = std::map<std::string, std::string>;

// A key that repeats within a phase keeps its first value in phases, while items collects all of
// its values in order, the first included.
struct Output {
  std::map<std::string, Block> phases;
  std::map<std::string, std::vector<std::string>> items;  // "phase.key" -> repeated lines
};

// The "key: value" blocks, each opened by "phase: NAME" and closed by a blank line.
Output parseBlocks(const std::string& text) {
  Output out;
  std::istringstream in(text);
  std::string line, phase;
  while (std::getline(in, line)) {
    if (line.empty()) {
      // Forgetting the name keeps lines that follow a closed block from being added to it; they
      // would be filed under the empty phase.
      phase.clear();
      continue;
    }
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    // Only the first ": " splits the line, so a value may contain the separator again.
    const std::string value = line.substr(colon + 2);
    if (key == "phase") {
      phase = value;
      continue;
    }
    // With three "event" lines in phase "broadcast", the first goes to both maps and the other two
    // only to items["broadcast.event"], which ends up with three entries.
    if (out.phases[phase].contains(key)) {
      out.items[phase + "." + key].push_back(value);
    } else {
      out.phases[phase][key] = value;
      out.items[phase + "." + key].push_back(value);
    }
  }
  return out;
}

// A missing key is recorded as a failure and read as -1, so the test goes on and can report
// further mismatches. The value must start with an integer: stoll throws on other text and ignores
// what follows the digits, so decimals belong in real().
std::int64_t num(const Block& b, const std::string& key) {
  auto it = b.find(key);
  if (it == b.end()) {
    ADD_FAILURE() << "no " << key;
    return -1;
  }
  return std::stoll(it->second);
}

// The counterpart of num() for values with decimals, with the same -1 and recorded failure for a
// missing key.
double real(const Block& b, const std::string& key) {
  auto it = b.find(key);
  if (it == b.end()) {
    ADD_FAILURE() << "no " << key;
    return -1;
  }
  return std::stod(it->second);
}

// tokenFile() and admitting() build the same token names from the same list, one for the tool and
// one for the service. A test has to pass both the same list, or the service will not know the
// tokens the tool presents. Tokens given through extra appear only in the file, which is how a
// test gets refusals.
class Load : public ::testing::Test {
 protected:
  // Tokens tok-<fb>-<i> for each food bank.
  std::string tokenFile(const std::vector<std::pair<std::int64_t, int>>& perFoodbank,
                        const std::string& extra = "") {
    std::string content = "# token foodbank\n";
    for (const auto& [fb, n] : perFoodbank) {
      for (int i = 0; i < n; ++i) {
        content +=
            "tok-" + std::to_string(fb) + "-" + std::to_string(i) + " " + std::to_string(fb) + "\n";
      }
    }
    return dir_.Write("tokens", content + extra).string();
  }

  // Options for a service that admits each generated token for its food bank. Any test can also
  // put "boom" into its token file to get an upgrade answered with status 500.
  TestServiceOptions admitting(const std::vector<std::pair<std::int64_t, int>>& perFoodbank) {
    TestServiceOptions o;
    for (const auto& [fb, n] : perFoodbank) {
      for (int i = 0; i < n; ++i) {
        o.tokens["tok-" + std::to_string(fb) + "-" + std::to_string(i)] = fb;
      }
    }
    o.refuse = {{"boom", 500}};
    return o;
  }

  TempDir dir_;
};

TEST_F(Load, HoldOpensSessionsAnswersPingsAndReports) {
  const std::vector<std::pair<std::int64_t, int>> fbs = {{7, 10}};
  auto options = admitting(fbs);
  // At one ping every 100 ms, a hold of 1.5 seconds leaves room for about 15 pings per session.
  // The checks below ask for only 30 answers over 30 sessions, so a slow machine still passes.
  options.pingEvery = 100ms;
  TestService service(options);
  // 30 sessions share 10 tokens.
  const auto run =
      RunTool(LoadBin, {"hold", "--url", service.Url(), "--tokens", tokenFile(fbs), "--count", "30",
                        "--hold-seconds", "1.5", "--report-every", "0.5"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto out = parseBlocks(run.out);
  const auto& opened = out.phases.at("opened");
  EXPECT_EQ(opened.at("mode"), "hold");
  EXPECT_EQ(num(opened, "sessions_requested"), 30);
  EXPECT_EQ(num(opened, "sessions_open"), 30);
  EXPECT_EQ(num(opened, "failed"), 0);
  EXPECT_GT(real(opened, "sessions_per_second"), 0);
  EXPECT_GT(real(opened, "handshake_max_ms"), 0);
  EXPECT_GE(num(opened, "nofile_limit"), 64);
  const auto& done = out.phases.at("done");
  EXPECT_EQ(num(done, "sessions_open_at_end"), 30);
  EXPECT_EQ(done.at("stopped_by"), "time");
  EXPECT_GE(real(done, "held_seconds"), 1.5);
  // Sessions lost to the service could be counted under either key, so the sum has to be zero.
  EXPECT_EQ(num(done, "closed_by_server_frame") + num(done, "closed_by_server_drop"), 0);
  EXPECT_GE(num(done, "pings_answered"), 30);
  EXPECT_GE(service.Pongs(), 30u);
  // Progress goes to stderr, which keeps stdout free for the result blocks that parseBlocks()
  // reads.
  EXPECT_TRUE(run.err.find("holding: 30 open") != std::string::npos) << run.err;
  EXPECT_EQ(service.Admitted(), 30u);
  // The tool has exited, but the service may notice the closed connections a little later, hence a
  // wait instead of a plain comparison.
  EXPECT_TRUE(service.WaitOpen(0, 20s));
}

TEST_F(Load, RefusalsAreCountedByStatusInJson) {
  const std::vector<std::pair<std::int64_t, int>> fbs = {{7, 1}};
  TestService service(admitting(fbs));
  // Six sessions share three tokens, so each token is used twice: two sessions open, two get 401
  // for the unknown "nobody" and two get 500 for "boom". That makes four failures, yet the exit
  // code is 0 because some sessions did open.
  const auto run = RunTool(
      LoadBin, {"hold", "--url", service.Url(), "--tokens", tokenFile(fbs, "nobody 7\nboom\n"),
                "--count", "6", "--hold-seconds", "0", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  // With --json each phase is one object on a line of its own, so two lines mean "opened" and
  // "done".
  std::vector<boost::json::object> objects;
  while (std::getline(lines, line)) objects.push_back(boost::json::parse(line).as_object());
  ASSERT_EQ(objects.size(), 2u) << run.out;
  const auto& opened = objects[0];
  EXPECT_EQ(opened.at("phase").as_string(), "opened");
  EXPECT_EQ(opened.at("sessions_open").as_int64(), 2);
  EXPECT_EQ(opened.at("refused_401").as_int64(), 2);
  EXPECT_EQ(opened.at("refused_500").as_int64(), 2);
  EXPECT_EQ(opened.at("failed").as_int64(), 4);
  EXPECT_TRUE(opened.at("first_error").as_string().starts_with("upgrade refused with HTTP"));
  EXPECT_EQ(objects[1].at("phase").as_string(), "done");

  // Nobody listening: nothing opens and the run fails.
  std::string closedUrl;
  {
    // The service lives only inside this block. Its URL stays well formed, but by the time the
    // tool runs nothing listens there any more.
    TestService gone(admitting(fbs));
    closedUrl = gone.Url();
  }
  const auto none = RunTool(LoadBin, {"hold", "--url", closedUrl, "--tokens", tokenFile(fbs),
                                      "--count", "3", "--hold-seconds", "0"});
  // Exit code 1 stands for a run in which nothing opened. Partial refusals above still gave 0, and
  // bad arguments give 2.
  EXPECT_EQ(none.exitCode, 1);
  const auto blocks = parseBlocks(none.out);
  EXPECT_EQ(num(blocks.phases.at("opened"), "failed_connect"), 3);
}

TEST_F(Load, HoldStopsWhenStdinClosesOrOnASignal) {
  const std::vector<std::pair<std::int64_t, int>> fbs = {{7, 5}};
  TestService service(admitting(fbs));
  // Both rounds use the same service and differ only in how the tool is told to stop. The hold of
  // 600 seconds is far longer than the 30 seconds allowed for the exit, so a clean end can only
  // come from stdin or the signal.
  for (const bool bySignal : {false, true}) {
    ToolOptions options;
    // Stdin has to stay open until the test closes it, because its end is itself a reason to stop.
    options.keepStdinOpen = true;
    ToolProcess p(LoadBin,
                  {"hold", "--url", service.Url(), "--tokens", tokenFile(fbs), "--count", "5",
                   "--hold-seconds", "600"},
                  options);
    // Stopping earlier could catch the tool while it is still connecting, and the five sessions
    // expected at the end might not be there.
    ASSERT_TRUE(p.WaitForOutput("phase: opened", 30s)) << p.Err();
    EXPECT_TRUE(service.WaitOpen(5, 20s));
    if (bySignal) {
      p.Signal(SIGINT);
    } else {
      p.CloseStdin();
    }
    const auto run = p.Wait(30s);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto done = parseBlocks(run.out).phases.at("done");
    EXPECT_EQ(done.at("stopped_by"), bySignal ? "signal" : "stdin");
    // The count describes the moment the hold ended, before the tool closed its own sessions, so
    // it is 5 and not 0.
    EXPECT_EQ(num(done, "sessions_open_at_end"), 5);
    // The next round waits for exactly five open sessions on this service, so the ones from this
    // round must be gone first.
    EXPECT_TRUE(service.WaitOpen(0, 20s));
  }
}

// Adds a Redis server for each test. The tests give its address to the service, which relays from
// it, and to the tool, which publishes the events there. The service is a local of the test body
// and so is destroyed before this member.
class LoadWithRelay : public Load {
 protected:
  test_support::RedisServer redis_;
};

TEST_F(LoadWithRelay, BroadcastMeasuresEveryFrameOfEveryEvent) {
  // Sessions of food bank 8 are open too; only food bank 7 is addressed.
  const std::vector<std::pair<std::int64_t, int>> fbs = {{7, 40}, {8, 5}};
  auto options = admitting(fbs);
  options.relayRedis = redis_.Address();
  TestService service(options);
  // clang-format off
  const std::vector<std::string> args = {
      "broadcast", "--url", service.Url(), "--tokens", tokenFile(fbs), "--count", "45",
      "--foodbank", "7", "--events", "5", "--redis", redis_.Address(), "--settle", "0.2",
      "--interval", "0.05", "--message-bytes", "300", "--threads", "2"};
  // clang-format on
  const auto run = RunTool(LoadBin, args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto out = parseBlocks(run.out);
  const auto& b = out.phases.at("broadcast");
  EXPECT_EQ(num(b, "foodbank"), 7);
  EXPECT_EQ(num(b, "sessions_receiving"), 40);
  EXPECT_EQ(num(b, "events_measured"), 5);
  // The five sessions of food bank 8 get nothing and must not count as missed; only the 40
  // addressed ones are expected to receive.
  EXPECT_EQ(num(b, "events_incomplete"), 0);
  EXPECT_EQ(num(b, "missed"), 0);
  EXPECT_EQ(num(b, "duplicates"), 0);
  EXPECT_EQ(num(b, "other_frames"), 0);
  EXPECT_GT(real(b, "latency_p50_ms"), 0);
  EXPECT_LE(real(b, "latency_p50_ms"), real(b, "latency_p99_ms"));
  EXPECT_LE(real(b, "latency_p99_ms"), real(b, "latency_max_ms"));
  // The slowest frame of the whole run is also the last frame of its own event, so the largest
  // last-frame time and the largest latency are the same number.
  EXPECT_DOUBLE_EQ(real(b, "last_frame_max_ms"), real(b, "latency_max_ms"));
  const auto& events = out.items.at("broadcast.event");
  ASSERT_EQ(events.size(), 5u);
  // Events are listed in publishing order, so index 0 holds seq 1. With 40 receivers each line has
  // to show 40 expected, 40 received and none missed.
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The warm-up event is seq 0 and is not reported.
    EXPECT_NE(events[i].find("seq=" + std::to_string(i + 1) + " expected=40 received=40 missed=0"),
              std::string::npos)
        << events[i];
  }
}

TEST_F(LoadWithRelay, SustainedCountsDeliveriesAcrossFoodbanks) {
  const std::vector<std::pair<std::int64_t, int>> fbs = {{1, 10}, {2, 6}};
  auto options = admitting(fbs);
  options.relayRedis = redis_.Address();
  TestService service(options);
  // The service runs inside this test process, so the process's own id is passed as --server-pid
  // for the CPU figures.
  const auto run = RunTool(
      LoadBin, {"sustained", "--url", service.Url(), "--tokens", tokenFile(fbs), "--count", "16",
                "--duration", "2", "--events-per-second", "40", "--redis", redis_.Address(),
                "--settle", "0.2", "--server-pid", std::to_string(getpid())});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto out = parseBlocks(run.out);
  const auto& s = out.phases.at("sustained");
  const auto published = num(s, "events_published");
  // Two seconds at 40 events per second make 80, and one more may fall on the boundary, hence 81.
  // The lower bound is loose so that a busy machine does not fail the test.
  EXPECT_GT(published, 10);
  EXPECT_LE(published, 81);
  EXPECT_EQ(num(s, "foodbanks"), 2);
  EXPECT_EQ(num(s, "events_failed"), 0);
  // Round-robin over the food banks: 10 and 6 receivers in turn.
  EXPECT_EQ(num(s, "expected"), (published / 2) * 16 + (published % 2) * 10);
  // With 81 events published, 40 full turns give 640 deliveries and the odd event goes to the
  // first food bank with its 10 receivers, so 650 are expected and all of them must arrive.
  EXPECT_EQ(num(s, "delivered"), num(s, "expected"));
  EXPECT_EQ(num(s, "missed"), 0);
  EXPECT_EQ(num(s, "duplicates"), 0);
  EXPECT_GT(real(s, "delivered_per_second"), 0);
  EXPECT_GT(real(s, "latency_max_ms"), 0);
  EXPECT_GE(real(s, "server_cpu_seconds"), 0);
  // Only the presence of the key is checked, since its value depends on the machine.
  EXPECT_TRUE(s.contains("server_cpu_us_per_message"));
}

TEST_F(LoadWithRelay, StalledReadersOnlyHoldUpThemselves) {
  const std::vector<std::pair<std::int64_t, int>> fbs = {{7, 12}};
  auto options = admitting(fbs);
  options.relayRedis = redis_.Address();
  TestService service(options);
  // Of the 12 sessions 4 never read, which leaves 8 receivers. Six events of 60000 bytes put about
  // 360 kB on the way to each stalled session, enough for data to be left waiting unread.
  const auto run = RunTool(LoadBin, {"stall",
                                     "--url",
                                     service.Url(),
                                     "--tokens",
                                     tokenFile(fbs),
                                     "--count",
                                     "12",
                                     "--stall",
                                     "4",
                                     "--events",
                                     "6",
                                     "--message-bytes",
                                     "60000",
                                     "--redis",
                                     redis_.Address(),
                                     "--settle",
                                     "0.2",
                                     "--interval",
                                     "0.05",
                                     "--ignore-stdin"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto out = parseBlocks(run.out);
  EXPECT_EQ(num(out.phases.at("opened"), "sessions_stalled"), 4);
  const auto& s = out.phases.at("stall");
  EXPECT_EQ(num(s, "sessions_receiving"), 8);
  // This is the point of the test: the eight readers get every event although four connections of
  // the same food bank are not being read.
  EXPECT_EQ(num(s, "missed"), 0);
  EXPECT_EQ(num(s, "events_measured"), 6);
  EXPECT_EQ(num(s, "stalled_established"), 4);
  // The stalled sessions must still be connected at the end. The unread bytes checked next show
  // that data really was sent to them and left lying, so the stall was not just an idle
  // connection.
  EXPECT_EQ(num(s, "stalled_closed_by_server"), 0);
  EXPECT_GT(num(s, "stalled_unread_bytes"), 0);
  EXPECT_EQ(num(s, "readers_open_at_end"), 8);
}

TEST_F(Load, ChurnConnectsAndClosesContinuously) {
  const std::vector<std::pair<std::int64_t, int>> fbs = {{7, 3}};
  TestService service(admitting(fbs));
  // Four sessions are kept going at a time and each lives at most 0.1 seconds, so in 1.5 seconds
  // every place is normally filled many times. Asking for 8 connects only requires two per place
  // on average.
  const auto run =
      RunTool(LoadBin, {"churn", "--url", service.Url(), "--tokens", tokenFile(fbs), "--count", "4",
                        "--duration", "1.5", "--lifetime-min", "0", "--lifetime-max", "0.1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto out = parseBlocks(run.out);
  const auto& c = out.phases.at("churn");
  const auto opened = num(c, "opened");
  EXPECT_GE(opened, 8);
  EXPECT_EQ(num(c, "failed"), 0);
  // Without failures the three counts have to agree: every attempt opened, and every opened
  // session was closed by the tool and not by the service.
  EXPECT_EQ(num(c, "connect_attempts"), opened);
  EXPECT_EQ(num(c, "closed_by_us"), opened);
  EXPECT_EQ(num(c, "sessions_open_at_end"), 0);
  EXPECT_EQ(c.at("stopped_by"), "time");
  // The service's own count may lag behind the tool's report, so it gets time to catch up.
  EXPECT_TRUE(service.WaitAdmitted(static_cast<std::size_t>(opened), 20s));
  EXPECT_TRUE(service.WaitOpen(0, 20s));
  // Mixed closing: every other session said goodbye with a close frame.
  EXPECT_GE(service.ClientCloses(), static_cast<std::size_t>(opened / 2 - 4));

  // Paced: at most about rate x duration connects.
  const auto paced = RunTool(
      LoadBin, {"churn", "--url", service.Url(), "--tokens", tokenFile(fbs), "--count", "4",
                "--duration", "1", "--rate", "10", "--lifetime-max", "0.05", "--close", "reset"});
  ASSERT_EQ(paced.exitCode, 0) << paced.err;
  const auto pacedOpened = num(parseBlocks(paced.out).phases.at("churn"), "opened");
  EXPECT_GE(pacedOpened, 1);
  // Ten connects per second for one second make 10; two more are allowed for the start and for
  // timing.
  EXPECT_LE(pacedOpened, 12);
}

TEST_F(Load, BadArgumentsAreRefused) {
  const std::vector<std::pair<std::int64_t, int>> fbs = {{7, 1}};
  const std::string tokens = tokenFile(fbs);
  // Nothing has to listen on this address, because the arguments are refused before the tool
  // connects.
  const std::string url = "ws://127.0.0.1:9/slideshow/connect";
  // A command line and a part of the message it must produce on stderr.
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // Apart from the point under test, a case gives what the earlier checks ask for, so that its own
  // message is the one that appears. The first rows show the order of those checks: mode, --url,
  // --tokens, --count. A new case has to get past the checks that come before its own.
  std::vector<Case> cases = {
      {{"fly"}, "unknown mode \"fly\""},
      {{"hold"}, "--url is required"},
      {{"hold", "--url", url}, "--tokens is required"},
      {{"hold", "--url", url, "--tokens", tokens}, "--count is required"},
      {{"hold", "--url", "http://x", "--tokens", tokens, "--count", "1"}, "scheme must be ws://"},
      {{"hold", "--url", "ws://192.0.2.1:80", "--tokens", tokens, "--count", "1"},
       "--url must name a loopback address"},
      {{"hold", "--url", "ws://example.org", "--tokens", tokens, "--count", "1"},
       "--url must name a loopback address"},
      {{"hold", "--url", url, "--tokens", tokens, "--count", "0"}, "--count: expected an integer"},
      {{"hold", "--url", url, "--tokens", tokens, "--count", "1", "--stall", "1"},
       "--stall belongs to stall mode"},
      {{"stall", "--url", url, "--tokens", tokens, "--count", "1"}, "--stall is required"},
      {{"stall", "--url", url, "--tokens", tokens, "--count", "1", "--stall", "2"},
       "--stall must not exceed --count"},
      {{"churn", "--url", url, "--tokens", tokens, "--count", "1", "--close", "gently"},
       "--close: expected frame, reset or mixed"},
      {{"churn", "--url", url, "--tokens", tokens, "--count", "1", "--lifetime-min", "2",
        "--lifetime-max", "1"},
       "--lifetime-max must not be below --lifetime-min"},
      {{"hold", "--url", url, "--tokens", tokens, "--count", "1", "--reconnect-urls", url},
       "--reconnect-urls belongs to listen mode"},
      {{"listen", "--url", url, "--tokens", tokens, "--count", "1", "--reconnect-urls",
        url + ",ws://192.0.2.1:80"},
       "--url must name a loopback address"},
      {{"publish", "--tokens", tokens, "--first-seq", "-1"}, "--first-seq"},
      {{"hold", "--url", url, "--tokens", tokens, "--count", "1", "--retry"},
       "--retry belongs to listen mode"},
      {{"hold", "--url", url, "--tokens", (dir_.Path() / "missing").string(), "--count", "1"},
       "cannot open the token file"},
      {{"broadcast", "--url", url, "--tokens", tokens, "--count", "1", "--foodbank", "99"},
       "no token of the file belongs to food bank 99"},
      {{"hold", "--url", url, "--tokens", tokens, "--count", "1", "--rate", "-1"},
       "--rate: expected a number"},
  };
  // A million sessions need at least a million descriptors. The case is added only where the hard
  // limit is below 900000, since a process may raise its soft limit up to the hard one and the
  // refusal would otherwise not be certain.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 900'000) {
    cases.push_back({{"hold", "--url", url, "--tokens", tokens, "--count", "1000000"},
                     "descriptors, the limit is"});
  }
  for (const auto& c : cases) {
    const auto run = RunTool(LoadBin, c.args);
    // Code 2 is kept for bad arguments, apart from the 1 of a run that failed. Stdout stays empty,
    // so a script never mistakes an error for a result.
    EXPECT_EQ(run.exitCode, 2) << c.says << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Help that was asked for is a normal result on stdout with code 0, while a call without
  // arguments is refused like any other bad command line.
  const auto help = RunTool(LoadBin, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("usage: slideshow-load MODE"), std::string::npos);
  const auto bare = RunTool(LoadBin, {});
  EXPECT_EQ(bare.exitCode, 2);
}

}  // namespace
}  // namespace tools::testing
