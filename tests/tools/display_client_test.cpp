// slideshow-display run as an operator runs it, against a stand-in service.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "test_service.h"
#include "tls_front.h"
#include "tool_process.h"

namespace tools::testing {
namespace {

using namespace std::chrono_literals;

const std::string DisplayBin = DISPLAY_BIN;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A final line feed opens no extra entry: "a\nb\n" gives "a" and "b", while an empty line in the
// middle is kept. Text after the last line feed becomes an entry of its own.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    // Needed before the step below: npos + 1 wraps to 0 and would start again from the beginning.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Whatever the outcome, the tool writes whole lines: every one of them ends with a line feed,
// and each on standard error is its own.
void expectWholeLines(const ToolRun& run) {
  EXPECT_TRUE(run.out.empty() || run.out.ends_with("\n")) << run.out;
  // Empty standard error fails here too, so the tool must have said something. ASSERT leaves only
  // this helper; the calling test goes on.
  ASSERT_TRUE(run.err.ends_with("\n")) << run.err;
  for (const auto& line : splitLines(run.err)) {
    if (line.empty()) continue;  // after the last line feed
    EXPECT_TRUE(line.starts_with("slideshow-display: ") || line.starts_with("Try ")) << line;
  }
}

// A service that knows the token "good" and turns "boom" and "elsewhere" away with a fixed status.
// A token in neither list, such as "nobody", is simply unknown. The greeting is what an admitted
// client gets to read.
TestServiceOptions admitting(std::vector<std::string> greeting = {}) {
  TestServiceOptions o;
  o.tokens = {{"good", 7}};
  o.refuse = {{"boom", 500}, {"elsewhere", 403}};
  o.greeting = std::move(greeting);
  return o;
}

TEST(Display, RefusedUpgradeNamesTheStatus) {
  TestService service(admitting());
  struct Case {
    std::vector<std::string> tokenArgs;
    // The start of the explanation, matched as a substring; some cases stop inside the parenthesis
    // and leave the rest of the wording open.
    std::string says;
  };
  // A token of only blanks counts as no token and gets the same 400 as --no-token, not the 401 of
  // an unknown one.
  const Case cases[] = {
      {{"--no-token"}, "HTTP 400 Bad Request (no token"},
      {{"--token", " \t"}, "HTTP 400 Bad Request (no token"},
      {{"--token", "nobody"}, "HTTP 401 Unauthorized (the token is unknown)"},
      {{"--token", "elsewhere"}, "HTTP 403 Forbidden"},
      {{"--token", "boom"}, "HTTP 500 Internal Server Error (the service failed"},
  };
  for (const auto& c : cases) {
    auto args = c.tokenArgs;
    args.insert(args.end(), {"--url", service.Url(), "--timeout", "30"});
    const auto run = RunTool(DisplayBin, args);
    // A refused upgrade has an exit status of its own, 3, apart from 1 for a lost connection and 4
    // for a failed TLS handshake.
    EXPECT_EQ(run.exitCode, 3) << c.says << "\n" << run.err;
    EXPECT_TRUE(contains(run.err, "the service refused the upgrade: " + c.says)) << run.err;
    EXPECT_EQ(run.out, "");
    expectWholeLines(run);
  }
  // One service takes all the cases, so this covers every refusal above at once.
  EXPECT_EQ(service.Admitted(), 0u);
}

TEST(Display, PrintsEachMessageRawAndDecoded) {
  const std::string first = R"({"messageType":2,"body":"\u003cb\u003eslides\u003c/b\u003e"})";
  const std::string second = R"({"messageType":4,"body":"{\"queue\":[1,2]}"})";
  // The type is a string instead of a number, so decoding fails. The message is still printed raw
  // and still counts towards --count.
  const std::string odd = R"({"messageType":"2"})";
  // The last greeting spells its key with a capital M and has no body: it is still read, as type 9
  // with an empty body.
  TestService service(admitting({first, second, odd, R"({"MessageType":9})"}));

  const auto run = RunTool(
      DisplayBin, {"--url", service.Url(), "--token", "good", "--count", "4", "--timeout", "30"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> want = {
      first,
      "  messageType: 2 (REDIS_SOCKET_MESSAGE_SET_SLIDESHOW)",
      "  body: <b>slides</b>",
      second,
      "  messageType: 4 (REDIS_SOCKET_MESSAGE_LIVE_QUEUE_SNAPSHOT)",
      R"(  body: {"queue":[1,2]})",
      odd,
      "  (not a readable message: ",  // the decoder's reason follows
      R"({"MessageType":9})",
      "  messageType: 9 (unknown type)",
      "  body: ",
  };
  const auto lines = splitLines(run.out);
  // Must stop the test on a mismatch, since the loop indexes lines by the positions of want. The
  // four messages take 3 + 3 + 2 + 3 = 11 lines.
  ASSERT_EQ(lines.size(), want.size()) << run.out;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(want[i])) << lines[i];
    // Entry 7 is the line for the unreadable message, where only the beginning is fixed.
    if (i != 7) {
      EXPECT_EQ(lines[i], want[i]);
    }
  }
  EXPECT_TRUE(contains(run.err, "slideshow-display: connected to " + service.Url() + "\n"))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("slideshow-display: received 4 messages\n")) << run.err;
  // It said goodbye with a close frame.
  EXPECT_TRUE(service.WaitClientCloses(1, 10s));

  // A new connection gets the greeting from its start, so --count 2 yields the first two messages,
  // now without the decoded lines.
  const auto raw = RunTool(DisplayBin, {"--url", service.Url(), "--token", "good", "--count", "2",
                                     "--raw", "--timeout", "30"});
  EXPECT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_EQ(raw.out, first + "\n" + second + "\n");
}

TEST(Display, ReportsDownloadProgressInTheClientFormat) {
  TestService service(admitting());
  const auto run = RunTool(
      DisplayBin, {"--url", service.Url(), "--token", "good", "--progress", "42.5", "--timeout", "1"});
  // Without --count, reaching the timeout is the normal end and not a failure.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  ASSERT_TRUE(service.WaitReceived(1, 10s));
  // The body is itself JSON inside a JSON string, hence the escaped quotes.
  EXPECT_EQ(service.Received().at(0), R"({"messageType":5,"body":"{\"progress\":42.5}"})");

  // Whole numbers carry no fraction, and repeated reports keep coming until the timeout.
  const auto repeated = RunTool(DisplayBin, {"--url", service.Url(), "--token", "good", "--progress",
                                          "100", "--progress-every", "0.1", "--timeout", "2"});
  EXPECT_EQ(repeated.exitCode, 0) << repeated.err;
  EXPECT_TRUE(contains(repeated.err, "stopped after 2 s")) << repeated.err;
  const auto received = service.Received();
  // The service keeps what the first run sent, so entry 0 is the 42.5 report and the loop starts
  // at 1. A report every 0.1 s for 2 s could give about 20; asking for 3 leaves room for a slow
  // machine.
  ASSERT_GE(received.size(), 4u);
  for (std::size_t i = 1; i < received.size(); ++i) {
    EXPECT_EQ(received[i], R"({"messageType":5,"body":"{\"progress\":100}"})");
  }
}

TEST(Display, SendsOriginAndAnswersPings) {
  auto options = admitting();
  // About ten pings fit into the one-second session; the test asks for only three pongs, so a slow
  // start does not fail it.
  options.pingEvery = 100ms;
  TestService service(options);
  const auto run = RunTool(DisplayBin, {"--url", service.Url(), "--token", "good", "--origin",
                                     "http://127.0.0.1", "--show-pings", "--timeout", "1"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(service.Origins(), std::vector<std::string>{"http://127.0.0.1"});
  EXPECT_GE(service.Pongs(), 3u);
  EXPECT_TRUE(contains(run.err, "ping from the service")) << run.err;
}

TEST(Display, TheEndOfTheSessionIsAFailure) {
  struct Case {
    TestServiceOptions::End end;
    std::uint16_t code;
    std::string reason;
    std::string says;
  };
  // Code 1000 is the normal closure, yet the tool still exits 1, because the service ended the
  // session and not the tool. With an empty reason the message drops the colon as well.
  const Case cases[] = {
      {TestServiceOptions::End::CloseFrame, 4001, "bye",
       "the service closed the session (close code 4001: bye)"},
      {TestServiceOptions::End::CloseFrame, 1000, "",
       "the service closed the session (close code 1000)"},
      {TestServiceOptions::End::Drop, 0, "", "the connection ended without a close frame"},
  };
  for (const auto& c : cases) {
    auto options = admitting({R"({"messageType":2,"body":"x"})"});
    options.end = c.end;
    // The pause gives the greeting time to arrive first; the test expects it on standard output
    // even though the run fails.
    options.endAfter = 200ms;
    options.closeCode = c.code;
    options.closeReason = c.reason;
    TestService service(options);
    const auto run =
        RunTool(DisplayBin, {"--url", service.Url(), "--token", "good", "--timeout", "30"});
    EXPECT_EQ(run.exitCode, 1) << c.says << "\n" << run.err;
    EXPECT_TRUE(contains(run.err, c.says)) << run.err;
    EXPECT_TRUE(contains(run.out, R"({"messageType":2,"body":"x"})"));
    expectWholeLines(run);
  }
}

TEST(Display, TimeoutsAndUnreachableServices) {
  TestService service(admitting({R"({"messageType":2,"body":"only one"})"}));
  // The greeting holds one message and the run wants two, so here the timeout means failure,
  // unlike in runs without --count.
  const auto short1 = RunTool(
      DisplayBin, {"--url", service.Url(), "--token", "good", "--count", "2", "--timeout", "0.5"});
  EXPECT_EQ(short1.exitCode, 1) << short1.err;
  EXPECT_TRUE(contains(short1.err, "timed out after 0.5 s with 1 of 2 messages")) << short1.err;

  // A port nobody listens on: find one by binding and releasing it.
  std::string closedUrl;
  {
    TestService gone(admitting());
    closedUrl = gone.Url();
  }
  const auto refused = RunTool(DisplayBin, {"--url", closedUrl, "--token", "good", "--timeout", "30"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(contains(refused.err, "cannot connect to 127.0.0.1:")) << refused.err;

  // The .invalid domain is reserved never to exist, so the lookup fails on any properly set up
  // machine.
  const auto unresolvable = RunTool(
      DisplayBin, {"--url", "ws://no-such-host.invalid:80", "--token", "good", "--timeout", "30"});
  EXPECT_EQ(unresolvable.exitCode, 1);
  EXPECT_TRUE(contains(unresolvable.err, "cannot resolve no-such-host.invalid"))
      << unresolvable.err;
  for (const auto* run : {&short1, &refused, &unresolvable}) expectWholeLines(*run);
}

TEST(Display, SaysTheURLItConnectedTo) {
  TestService service(admitting());
  const std::string port = std::to_string(service.Port());
  const std::string connected = "ws://127.0.0.1:" + port + "/slideshow/connect";
  // Each key is the URL given, each value what the tool reports: the scheme in lower case, the
  // default path filled in and the query kept.
  const std::map<std::string, std::string> cases{
      {"ws://127.0.0.1:" + port, connected},
      // A host name is followed by the address it resolved to.
      {"WS://localhost:" + port + "?x=1",
       "ws://localhost:" + port + "/slideshow/connect?x=1 (127.0.0.1:" + port + ")"},
  };
  for (const auto& [url, says] : cases) {
    const auto run = RunTool(DisplayBin, {"--url", url, "--token", "good", "--timeout", "0.3"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The line feed is part of the match, so a URL with a literal address must not be followed by
    // a resolved one in parentheses.
    EXPECT_TRUE(run.err.starts_with("slideshow-display: connected to " + says + "\n")) << run.err;
    expectWholeLines(run);
  }
}

TEST(DisplayTLS, ChecksTheCertificateAndTheHostName) {
  TestService service(admitting({R"({"messageType":2,"body":"over TLS"})"}));
  // Two separate CAs: both fronts use certificates from the first, while the second serves as a
  // valid CA that signed neither. Both fronts lead to the same service, so they differ only in the
  // name on the certificate.
  TestCA ca;
  TestCA stranger;
  TLSFront front(ca.Issue("localhost", {"DNS:localhost"}), service.Port());
  TLSFront misnamed(ca.Issue("elsewhere", {"DNS:elsewhere.test"}), service.Port());
  TempDir dir;
  const auto notACertificate = dir.Write("junk.pem", "not a certificate\n");
  const std::string frontAt = "localhost:" + std::to_string(front.Port());
  const std::string verifyFailed =
      "TLS handshake with " + frontAt + " failed: certificate verify failed";

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string systemStore;  // SSL_CERT_FILE: where OpenSSL finds the system's CA store
    // 0 when the certificate holds, 4 when the TLS handshake fails, 2 when the --ca file itself
    // cannot be used.
    int exitCode;
    std::string says;
  };
  const Case cases[] = {
      {"trusted through --ca",
       {"--url", front.Url("localhost"), "--ca", ca.CAFile()},
       "",
       0,
       "connected to " + front.Url("localhost") + " (127.0.0.1:" + std::to_string(front.Port()) +
           ")"},
      {"trusted through the system store",
       {"--url", front.Url("localhost")},
       ca.CAFile(),
       0,
       "connected to " + front.Url("localhost")},
      {"a CA the system store lacks",
       {"--url", front.Url("localhost")},
       "",
       4,
       verifyFailed + " (unable to get local issuer certificate)"},
      {"--ca is the only CA trusted",
       {"--url", front.Url("localhost"), "--ca", stranger.CAFile()},
       ca.CAFile(),
       4,
       verifyFailed + " (unable to get local issuer certificate)"},
      {"a certificate for another host name",
       {"--url", misnamed.Url("localhost"), "--ca", ca.CAFile()},
       "",
       4,
       "TLS handshake with localhost:" + std::to_string(misnamed.Port()) +
           " failed: certificate verify failed (hostname mismatch)"},
      {"an address the certificate does not name",
       {"--url", front.Url("127.0.0.1"), "--ca", ca.CAFile()},
       "",
       4,
       "TLS handshake with 127.0.0.1:" + std::to_string(front.Port()) +
           " failed: certificate verify failed (IP address mismatch)"},
      {"no TLS there",
       {"--url", "wss://127.0.0.1:" + std::to_string(service.Port()), "--ca", ca.CAFile()},
       "",
       4,
       "TLS handshake with 127.0.0.1:" + std::to_string(service.Port()) + " failed: "},
      {"a --ca file that is missing",
       {"--url", front.Url("localhost"), "--ca", "/nonexistent/ca.pem"},
       "",
       2,
       "--ca /nonexistent/ca.pem: No such file or directory"},
      {"a --ca file without a certificate",
       {"--url", front.Url("localhost"), "--ca", notACertificate.string()},
       "",
       2,
       "--ca " + notACertificate.string() + ": no readable CA certificate in it"},
  };
  // The service lives through all the cases, so its count adds up: 1 after the first case, 2 after
  // the second, and still 2 after each failure that follows.
  std::size_t admitted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToolOptions options;
    // Settings inherited from the machine could change which CAs the tool trusts and so decide a
    // case; only the cases that name a store set one.
    options.unsetEnv = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
    if (!c.systemStore.empty()) options.env = {{"SSL_CERT_FILE", c.systemStore}};
    auto args = c.args;
    // --count 1 lets a successful run end as soon as the greeting arrives, so the 30 seconds are
    // only an upper limit.
    args.insert(args.end(), {"--token", "good", "--count", "1", "--timeout", "30"});
    const auto run = RunTool(DisplayBin, args, options);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_TRUE(contains(run.err, "slideshow-display: " + c.says)) << run.err;
    expectWholeLines(run);
    if (c.exitCode == 0) {
      ++admitted;
      EXPECT_EQ(run.out,
                R"({"messageType":2,"body":"over TLS"})"
                "\n  messageType: 2 (REDIS_SOCKET_MESSAGE_SET_SLIDESHOW)\n  body: over TLS\n");
    } else {
      EXPECT_EQ(run.out, "");
    }
    // Nothing reaches the service past a certificate the tool refused.
    EXPECT_EQ(service.Admitted(), admitted);
  }
}

TEST(Display, StopsCleanlyOnASignal) {
  TestService service(admitting());
  ToolProcess p(DisplayBin, {"--url", service.Url(), "--token", "good", "--timeout", "60"});
  // The signal must not be sent before the session is up, or the test would cover a stop during
  // start-up and no close frame could be expected.
  ASSERT_TRUE(service.WaitAdmitted(1, 20s));
  p.Signal(SIGTERM);
  const auto run = p.Wait(20s);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // 15 is the number of SIGTERM.
  EXPECT_TRUE(contains(run.err, "stopped by signal 15")) << run.err;
  EXPECT_TRUE(service.WaitClientCloses(1, 10s));
}

TEST(Display, ArgumentsAndEnvironment) {
  TestService service(admitting({R"({"messageType":3,"body":"bye"})"}));
  ToolOptions env;
  env.env = {{"SLIDESHOW_URL", service.Url()}, {"SLIDESHOW_TOKEN", "good"}};
  const auto fromEnv = RunTool(DisplayBin, {"--count", "1", "--timeout", "30"}, env);
  EXPECT_EQ(fromEnv.exitCode, 0) << fromEnv.err;
  EXPECT_TRUE(contains(fromEnv.out, "REDIS_SOCKET_MESSAGE_CLIENT_DELETE"));

  // The environment already supplies a working URL and token, so what fails here is the arguments.
  // An --url on the command line is judged even though SLIDESHOW_URL is good.
  const std::vector<std::vector<std::string>> bad = {
      {"--count", "abc"}, {"--bogus"},    {"--url", "http://h"}, {"--progress", "nan"},
      {"--timeout", "0"}, {"positional"}, {"--count"},           {"--ca", "ca.pem"},
  };
  for (const auto& args : bad) {
    const auto run = RunTool(DisplayBin, args, env);
    EXPECT_EQ(run.exitCode, 2) << args.front();
    EXPECT_TRUE(contains(run.err, "Try 'slideshow-display --help'")) << run.err;
    EXPECT_EQ(run.out, "");
    expectWholeLines(run);
  }
  // Help needs neither URL nor token, and goes to standard output because it was asked for; the
  // hint after a bad argument goes to standard error.
  const auto help = RunTool(DisplayBin, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(contains(help.out, "usage: slideshow-display"));
}

}  // namespace
}  // namespace tools::testing
