// slideshow-relay-publish against real Redis servers, read back by a subscriber on the relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "platform/redis/client.h"
#include "platform/testing/scoped_env.h"
#include "redis/redis_const.h"
#include "redis/redis_message_types.h"
#include "support/redis_server.h"
#include "tool_process.h"

namespace tools::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The macro must be defined as a string at compile time. The tests start this program as a
// separate process and judge it by its exit code, its two output streams and what reaches the
// channel.
const std::string PublisherBin = RELAY_PUBLISH_BIN;
// Names to clear from the tool's environment, so that a Redis setting in the developer's shell
// cannot decide a result. A Redis variable the tool starts to read belongs here too.
const std::vector<std::string> redisVars = {"redisAddr", "redisClusterAddrs", "redisUser",
                                            "redisPass", "redisDB",           "skipTLS"};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Subscribes to the relay channel and hands out what arrives.
class RelayListener {
 public:
  // Returns only after the server has confirmed the subscription. Redis keeps no published
  // messages for later subscribers, so a tool run started earlier could publish to nobody and
  // Next() would wait in vain. Throws if the client cannot be made or the confirmation fails.
  explicit RelayListener(platform::redis::Options options) {
    auto client = platform::redis::NewClient(ioc_.get_executor(), std::move(options));
    if (!client) throw std::runtime_error(client.error().message);
    client_ = *client;
    sub_ = client_->Subscribe(slideshow::redis::RelayChannel, 50);
    // The thread must be running before the blocking get() below, because the confirmation
    // coroutine advances only while some thread runs ioc_.
    thread_ = std::thread([this] { ioc_.run(); });
    // The subscription is a parameter rather than a capture: the coroutine frame then holds its
    // own shared_ptr, while a capture would live in the lambda object.
    auto confirm = [](std::shared_ptr<platform::redis::Subscription> s)
        -> asio::awaitable<platform::Result<>> {
      co_return co_await s->WaitConfirmed(1, std::chrono::milliseconds(20000));
    };
    auto confirmed = asio::co_spawn(ioc_, confirm(sub_), asio::use_future).get();
    if (!confirmed) throw std::runtime_error(confirmed.error().message);
  }
  ~RelayListener() {
    sub_->Close();
    client_->Close();
    // Without the guard and after stop(), run() can return and the join ends. The join has to come
    // before the members are destroyed, since destroying a joinable std::thread terminates the
    // process.
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  // Polls every 10 ms from the test's thread while the other thread takes messages in. A call
  // consumes one message, so a test must call it once per publish, or a later comparison meets an
  // older payload. An empty result means the timeout passed.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto m = sub_->TryReceive()) return m->payload;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  asio::io_context ioc_;
  // Keeps run() from returning while nothing is pending. ioc_ is declared first and so destroyed
  // last, after the guard, client and subscription that use its executor.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::shared_ptr<platform::redis::Client> client_;
  std::shared_ptr<platform::redis::Subscription> sub_;
  std::thread thread_;
};

platform::redis::Options plainOptions(const test_support::RedisServer& server) {
  platform::redis::Options o;
  o.addresses = {server.Address()};
  return o;
}

// Lists the service's variables for removal and supplies the given ones. A name in both, such as
// redisAddr, must end up set; one left out, such as skipTLS in the TLS case, must reach the tool
// as unset.
ToolOptions withRedis(std::map<std::string, std::string> vars) {
  ToolOptions o;
  o.unsetEnv = redisVars;
  o.env = std::move(vars);
  return o;
}

TEST(RelayPublish, PublishesTheEnvelopeTheServiceReads) {
  test_support::RedisServer server;
  RelayListener listener(plainOptions(server));
  TempDir cwd;  // no .env here
  auto options = withRedis({{"redisAddr", server.Address()}, {"skipTLS", "true"}});
  options.cwd = cwd.Path();

  const auto run = RunTool(
      PublisherBin, {"--type", "2", "--foodbank", "7", "--message", R"(<b>"hi"</b> & more)"}, options);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string expected =
      R"({"clientID":0,"fbID":7,"msg":{"EventType":2,"Message":"\u003cb\u003e\"hi\"\u003c/b\u003e \u0026 more"}})";
  EXPECT_EQ(listener.Next(), expected);
  EXPECT_EQ(run.out, "published on vantelo-pub:slideshow-relay: " + expected + "\n");
  EXPECT_EQ(run.err, "");

  // One client, with the text from a file and then from standard input.
  const auto file = cwd.Write("slides.json", "{\"slides\":[1,\n2]}");
  // With --client the roles swap: clientID is 42 and fbID stays 0. The file's line break must
  // survive the JSON round trip unchanged.
  const auto one = RunTool(
      PublisherBin, {"--type", "3", "--client", "42", "--message-file", file.string()}, options);
  ASSERT_EQ(one.exitCode, 0) << one.err;
  auto payload = listener.Next();
  ASSERT_TRUE(payload);
  auto decoded = slideshow::redis::DecodeRedisSlideshowWrapper(*payload);
  ASSERT_TRUE(decoded) << *payload;
  EXPECT_EQ(decoded->ClientID, 42);
  EXPECT_EQ(decoded->FBID, 0);
  ASSERT_TRUE(decoded->Message);
  EXPECT_EQ(decoded->Message->EventType, 3);
  EXPECT_EQ(decoded->Message->Message, "{\"slides\":[1,\n2]}");

  auto piped = options;
  piped.input = "from stdin";
  // A file name of "-" means standard input, and -5 must be read as the value of --foodbank rather
  // than as another option.
  const auto fromStdin =
      RunTool(PublisherBin, {"--type", "4", "--foodbank", "-5", "--message-file", "-"}, piped);
  ASSERT_EQ(fromStdin.exitCode, 0) << fromStdin.err;
  EXPECT_EQ(listener.Next(),
            R"({"clientID":0,"fbID":-5,"msg":{"EventType":4,"Message":"from stdin"}})");

  // The service ignores its own event types; the tool says so and still publishes.
  const auto own = RunTool(PublisherBin, {"--type", "1", "--client", "9", "--message", "x"}, options);
  EXPECT_EQ(own.exitCode, 0) << own.err;
  EXPECT_TRUE(contains(own.err, "ignores event type 1")) << own.err;
  // Shows that the warning did not stop the publish; the payload itself is not compared.
  EXPECT_TRUE(listener.Next());
}

TEST(RelayPublish, ReadsTheServiceSettings) {
  const std::string message = R"({"clientID":0,"fbID":3,"msg":{"EventType":2,"Message":"m"}})";
  const std::vector<std::string> args = {"--type", "2", "--foodbank", "3", "--message", "m"};
  {
    SCOPED_TRACE("password");
    test_support::RedisServerOptions so;
    so.password = "s3cret";
    test_support::RedisServer server(so);
    auto lo = plainOptions(server);
    lo.password = "s3cret";
    RelayListener listener(lo);
    const auto run = RunTool(
        PublisherBin, args,
        withRedis({{"redisAddr", server.Address()}, {"redisPass", "s3cret"}, {"skipTLS", "1"}}));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(listener.Next(), message);
    const auto wrong = RunTool(
        PublisherBin, args,
        withRedis({{"redisAddr", server.Address()}, {"redisPass", "nope"}, {"skipTLS", "true"}}));
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_TRUE(contains(wrong.err, "publishing failed: ")) << wrong.err;
    // The rejected password must not be echoed on either stream.
    EXPECT_FALSE(contains(wrong.err + wrong.out, "nope"));
  }
  {
    SCOPED_TRACE("TLS, verified against the test CA");
    test_support::RedisServerOptions so;
    so.tls = true;
    test_support::RedisServer server(so);
    // This sets the CA file for the test process, whose listener also connects over TLS. The tool
    // gets the same path through its own environment below.
    platform::testing::ScopedEnv trust;
    trust.Set("SSL_CERT_FILE", server.CaFile());
    auto lo = plainOptions(server);
    lo.tls = true;
    RelayListener listener(lo);
    const auto run =
        RunTool(PublisherBin, args,
                withRedis({{"redisAddr", server.Address()}, {"SSL_CERT_FILE", server.CaFile()}}));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(listener.Next(), message);
    EXPECT_EQ(run.err, "");
  }
  {
    SCOPED_TRACE(".env in the working directory");
    test_support::RedisServer server;
    RelayListener listener(plainOptions(server));
    TempDir cwd;
    cwd.Write(".env", "redisAddr=" + server.Address() + "\nskipTLS=true\n");
    // No Redis variable is passed, so the address can come only from the .env file in the working
    // directory.
    auto options = withRedis({});
    options.cwd = cwd.Path();
    const auto run = RunTool(PublisherBin, args, options);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(listener.Next(), message);
  }
}

// The service's start-up lines about its Redis settings are its log; the tool says only what
// its user needs: the outcome, and a redisDB it could not read.
TEST(RelayPublish, SaysNothingOfSettingsThatAreInOrder) {
  test_support::RedisServer server;
  RelayListener listener(plainOptions(server));
  const std::vector<std::string> args = {"--type", "2", "--foodbank", "3", "--message", "m"};
  const std::string message = R"({"clientID":0,"fbID":3,"msg":{"EventType":2,"Message":"m"}})";
  struct Case {
    std::string what;
    std::map<std::string, std::string> env;
    std::string err;  // the whole of standard error, or what it must contain
  };
  // The listener stays on the default database, yet the redisDB "2" case must still reach it,
  // because Redis channels are not divided by database number. In the last case "two" falls back
  // to 0 and the publish still succeeds.
  const Case cases[] = {
      {"redisDB unset", {{"redisAddr", server.Address()}, {"skipTLS", "true"}}, ""},
      {"redisDB set", {{"redisAddr", server.Address()}, {"skipTLS", "true"}, {"redisDB", "2"}}, ""},
      // One address is served as a single server, after the cluster's own lines.
      {"a cluster list", {{"redisClusterAddrs", server.Address()}, {"skipTLS", "true"}}, ""},
      {"redisDB unreadable",
       {{"redisAddr", server.Address()}, {"skipTLS", "true"}, {"redisDB", "two"}},
       "Error parsing redis db. defaulting to 0. Error parsing \"two\": invalid syntax\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh, empty directory for each case keeps a stray .env from adding settings.
    TempDir cwd;
    auto options = withRedis(c.env);
    options.cwd = cwd.Path();
    const auto run = RunTool(PublisherBin, args, options);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "published on vantelo-pub:slideshow-relay: " + message + "\n");
    EXPECT_EQ(listener.Next(), message);
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      // The text may follow a prefix, hence ends_with; the count of one newline then rules out
      // further lines.
      EXPECT_TRUE(run.err.ends_with(c.err)) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
  }
}

// Exit code 1 stands for a run that could not publish, and 2 for arguments the tool rejects.
TEST(RelayPublish, FailuresAreClear) {
  TempDir cwd;
  auto none = withRedis({});
  none.cwd = cwd.Path();
  const std::vector<std::string> args = {"--type", "2", "--foodbank", "3", "--message", "m"};
  const auto unconfigured = RunTool(PublisherBin, args, none);
  EXPECT_EQ(unconfigured.exitCode, 1);
  EXPECT_TRUE(contains(unconfigured.err, "no Redis configured")) << unconfigured.err;

  // The port is taken from a server whose scope ends before the tool runs, which leaves a port
  // number with no server of the test behind it.
  int closedPort = 0;
  {
    test_support::RedisServer gone;
    closedPort = gone.Port();
  }
  auto unreachable =
      withRedis({{"redisAddr", "127.0.0.1:" + std::to_string(closedPort)}, {"skipTLS", "true"}});
  unreachable.cwd = cwd.Path();
  const auto failed = RunTool(PublisherBin, args, unreachable);
  EXPECT_EQ(failed.exitCode, 1);
  // The reason alone, on one line.
  EXPECT_TRUE(failed.err.starts_with(
      "slideshow-relay-publish: publishing failed: redis: 127.0.0.1:" + std::to_string(closedPort) +
      ": "))
      << failed.err;
  EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
  EXPECT_EQ(failed.out, "");

  // A server that accepts connections but never answers.
  asio::io_context mute;
  // The acceptor listens but no accept is ever started. The kernel completes the connection from
  // the backlog, so the tool connects, sends its commands and hears nothing until its 0.5 second
  // limit.
  asio::ip::tcp::acceptor silent(mute, {asio::ip::make_address("127.0.0.1"), 0});
  auto silentRedis =
      withRedis({{"redisAddr", "127.0.0.1:" + std::to_string(silent.local_endpoint().port())},
                 {"skipTLS", "true"}});
  silentRedis.cwd = cwd.Path();
  auto timeoutArgs = args;
  timeoutArgs.insert(timeoutArgs.end(), {"--timeout", "0.5"});
  const auto noAnswer = RunTool(PublisherBin, timeoutArgs, silentRedis);
  EXPECT_EQ(noAnswer.exitCode, 1);
  EXPECT_TRUE(contains(noAnswer.err, "no answer from Redis within 0.5 s")) << noAnswer.err;

  // In order: no type, no recipient, a type that is not a number, no message, an unreadable
  // message file and an unknown option.
  const std::vector<std::vector<std::string>> bad = {
      {"--foodbank", "3", "--message", "m"},
      {"--type", "2", "--message", "m"},
      {"--type", "two", "--foodbank", "3", "--message", "m"},
      {"--type", "2", "--foodbank", "3"},
      {"--type", "2", "--foodbank", "3", "--message-file", (cwd.Path() / "missing").string()},
      {"--type", "2", "--foodbank", "3", "--message", "m", "--colour", "red"},
  };
  for (const auto& a : bad) {
    // The unreachable server tells the two failures apart: had the tool gone on to publish, it
    // would exit with 1 instead of 2.
    const auto run = RunTool(PublisherBin, a, unreachable);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_FALSE(run.err.empty());
    EXPECT_EQ(run.out, "");
  }
  const auto help = RunTool(PublisherBin, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(contains(help.out, "usage: slideshow-relay-publish"));
}

}  // namespace
}  // namespace tools::testing
