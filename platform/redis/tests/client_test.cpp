// Commands against real servers: plain, database index, ACL and password, TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <string>

#include "io_threads.h"
#include "platform/redis/client.h"
#include "platform/testing/scoped_env.h"
#include "support/redis_server.h"

namespace platform::redis {
namespace {

using namespace std::chrono_literals;
using platform::redis::testing::IoThreads;
using test_support::RedisServer;
using test_support::RedisServerOptions;

// Records a failure and returns null when no client could be made. EXPECT is used because gtest's
// ASSERT macros return nothing, which does not fit a function with a result.
std::shared_ptr<Client> MakeClient(IoThreads& io, Options o) {
  auto c = NewClient(io.Executor(), std::move(o));
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

Options For(const RedisServer& s) {
  Options o;
  o.addresses = {s.Address()};
  return o;
}

// Points OpenSSL's default trust store at a file for the clients made while it lives.
class TrustFile {
 public:
  // OpenSSL reads this variable when the default verify paths are set, which MakeSettings does, so
  // the object must exist before the client is made.
  explicit TrustFile(const std::string& path) { env_.Set("SSL_CERT_FILE", path); }

 private:
  platform::testing::ScopedEnv env_;
};
TEST(RedisClient, PingPublishAndCommands) {
  RedisServer server;
  IoThreads io;
  auto client = MakeClient(io, For(server));
  // The coroutine reaches its captures through the closure, a temporary that lasts until the end
  // of this statement, so its work has to finish inside Run.
  io.Run([&]() -> asio::awaitable<void> {
    auto ping = co_await client->Ping();
    EXPECT_TRUE(ping) << ping.error().Text();
    auto receivers = co_await client->Publish("nobody-listens", "x");
    CO_ASSERT(receivers, receivers.error().Text());
    // Nobody subscribes to the channel, so zero receivers is a success and not an error.
    EXPECT_EQ(*receivers, 0);

    // The length is given because the bytes include a null, at which the literal alone would end
    // after three. The value also holds CR LF, the protocol's own line ending, so a reply read up
    // to a line end would come back cut.
    std::string binary("v\r\n\0\xff", 5);
    CO_ASSERT(co_await client->Command("SET", "k", binary));
    auto got = co_await client->Command("GET", "k");
    CO_ASSERT(got);
    EXPECT_EQ(got->type, Reply::Type::Bulk);
    EXPECT_EQ(got->text, binary);
    // The same command call with its arguments in a vector instead of a list of parameters.
    const std::vector<std::string> getMissing = {"GET", "missing"};
    auto missing = co_await client->Command(getMissing);
    CO_ASSERT(missing);
    // A missing key is a successful reply that holds nil.
    EXPECT_TRUE(missing->IsNil());

    // An error reply from the server arrives as a failed result that keeps the server's text.
    auto bad = co_await client->Command("NOSUCHCOMMAND", "x");
    CO_ASSERT(!bad);
    EXPECT_NE(bad.error().Text().find("ERR unknown command"), std::string::npos)
        << bad.error().Text();
    // A connection-wide command would change the connection every caller shares.
    auto refused = co_await client->Command("subscribe", "x");
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Config);
    // After CLIENT REPLY OFF the server sends no more replies, so everyone waiting on the shared
    // connection would be stuck.
    auto silent = co_await client->Command("client", "reply", "off");
    CO_ASSERT(!silent);
    EXPECT_EQ(silent.error().kind, ErrorKind::Config);
    // The connection is still fine after both.
    EXPECT_TRUE(co_await client->Ping());
  }());
}

TEST(RedisClient, RepliesMatchTheirCommandsUnderConcurrentUse) {
  RedisServer server;
  IoThreads io;
  auto client = MakeClient(io, For(server));
  // 16 workers with 300 commands each put 4800 commands through one client.
  constexpr int workerCount = 16, perWorker = 300;
  std::atomic<int> wrong{0}, failed{0}, done{0};
  io.Run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int w = 0; w < workerCount; ++w) {
      // The lambda itself is passed, not the result of calling it, so Asio keeps the closure alive
      // for as long as the coroutine runs. `w` is copied because the loop changes it; the rest is
      // captured by reference and outlives the workers, since the outer coroutine waits for them.
      asio::co_spawn(
          ex,
          [&, w]() -> asio::awaitable<void> {
            for (int i = 0; i < perWorker; ++i) {
              // Unique to a worker and a step, such as "3:17", so a reply that went to the wrong
              // caller differs from what was sent.
              std::string value = std::to_string(w) + ":" + std::to_string(i);
              auto r = co_await client->Command("ECHO", value);
              if (!r)
                ++failed;
              else if (r->text != value)
                ++wrong;
            }
            // Counted after failures too, or the wait below would not end.
            ++done;
          },
          asio::detached);
    }
    while (done.load() < workerCount) co_await platform::redis::testing::Sleep(5ms);
  }());
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RedisClient, SelectsTheDatabaseOnEveryConnection) {
  RedisServer server;
  IoThreads io;
  auto db0 = MakeClient(io, For(server));
  auto o = For(server);
  o.db = 3;
  auto db3 = MakeClient(io, o);
  io.Run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await db3->Command("SET", "where", "three"));
    auto in0 = co_await db0->Command("GET", "where");
    CO_ASSERT(in0);
    // The key was written in database 3, so database 0 must not see it.
    EXPECT_TRUE(in0->IsNil());
  }());
  server.Restart();  // the next connection must select again
  io.Run([&]() -> asio::awaitable<void> {
    // Starts as a failure so that the loop runs at least once. The first tries may still meet the
    // connection that the restart broke, so up to three are allowed.
    Result<Reply> set = Fail("not tried");
    for (int i = 0; i < 3 && !set; ++i) set = co_await db3->Command("SET", "where", "three");
    CO_ASSERT(set, set.error().Text());
  }());
  EXPECT_EQ(server.Cli({"-n", "3", "GET", "where"}), "three\n");
  // A reconnect without SELECT would have written the key here, in database 0.
  EXPECT_EQ(server.Cli({"-n", "0", "EXISTS", "where"}), "0\n");
}

TEST(RedisClient, UnreachableServerFailsEachCommandAndRecovers) {
  RedisServer server;
  server.Stop();
  IoThreads io;
  auto client = MakeClient(io, For(server));  // creating it contacts nobody
  io.Run([&]() -> asio::awaitable<void> {
    auto ping = co_await client->Ping();
    CO_ASSERT(!ping);
    EXPECT_EQ(ping.error().kind, ErrorKind::Io);
    // The error must name the server, so that a user with several can tell which one failed.
    EXPECT_NE(ping.error().Text().find(server.Address()), std::string::npos) << ping.error().Text();
  }());
  server.Restart();
  io.Run([&]() -> asio::awaitable<void> {
    auto ping = co_await client->Ping();  // a new connection for the next command
    EXPECT_TRUE(ping) << ping.error().Text();
  }());
  // This time the client already holds a working connection when the server goes away.
  server.Stop();
  io.Run([&]() -> asio::awaitable<void> {
    auto ping = co_await client->Ping();
    EXPECT_FALSE(ping);
  }());
}

TEST(RedisClient, AuthenticatesAsAnAclUser) {
  RedisServerOptions so;
  so.user = "relay";
  so.password = "s3cret pass";
  RedisServer server(so);
  IoThreads io;
  auto o = For(server);
  o.user = "relay";
  o.password = "s3cret pass";
  auto good = MakeClient(io, o);
  // MakeClient takes the options by value, so changing `o` here does not touch the client made
  // before.
  o.password = "wrong";
  auto wrongPassword = MakeClient(io, o);
  auto anonymous = MakeClient(io, For(server));
  io.Run([&]() -> asio::awaitable<void> {
    auto ok = co_await good->Publish("ch", "hi");
    EXPECT_TRUE(ok) << ok.error().Text();

    auto wrong = co_await wrongPassword->Ping();
    CO_ASSERT(!wrong);
    // Both parts matter: AUTH is the name Dial puts in front of a failed set-up command, and
    // WRONGPASS comes from the server.
    EXPECT_NE(wrong.error().Text().find("AUTH"), std::string::npos) << wrong.error().Text();
    EXPECT_NE(wrong.error().Text().find("WRONGPASS"), std::string::npos) << wrong.error().Text();

    // Without a password no AUTH is sent, so the connection is set up and it is the PING that the
    // server refuses.
    auto none = co_await anonymous->Ping();
    CO_ASSERT(!none);
    EXPECT_NE(none.error().Text().find("NOAUTH"), std::string::npos) << none.error().Text();
  }());
}

TEST(RedisClient, AuthenticatesWithAPasswordAlone) {
  RedisServerOptions so;
  so.password = "only-a-password";
  RedisServer server(so);
  IoThreads io;
  auto o = For(server);
  // With no user set, AUTH carries the password alone.
  o.password = "only-a-password";
  auto good = MakeClient(io, o);
  o.password = "nope";
  auto bad = MakeClient(io, o);
  io.Run([&]() -> asio::awaitable<void> {
    auto ok = co_await good->Ping();
    EXPECT_TRUE(ok) << ok.error().Text();
    auto wrong = co_await bad->Ping();
    CO_ASSERT(!wrong);
    EXPECT_NE(wrong.error().Text().find("WRONGPASS"), std::string::npos) << wrong.error().Text();
  }());
}

class RedisTls : public ::testing::Test {
 protected:
  static RedisServerOptions Tls() {
    RedisServerOptions o;
    o.tls = true;
    return o;
  }
};

TEST_F(RedisTls, TrustedCertificateByNameAndByAddress) {
  RedisServer server(Tls());
  TrustFile trust(server.CaFile());
  IoThreads io;
  const std::vector<std::string> addresses = {server.Address(),
                                              "localhost:" + std::to_string(server.Port())};
  for (const auto& address : addresses) {
    Options o;
    o.addresses = {address};
    o.tls = true;
    auto client = MakeClient(io, o);
    io.Run([&]() -> asio::awaitable<void> {
      auto ping = co_await client->Ping();
      EXPECT_TRUE(ping) << address << ": " << ping.error().Text();
      auto pub = co_await client->Publish("ch", "over tls");
      EXPECT_TRUE(pub) << address;
    }());
  }
}

TEST_F(RedisTls, UntrustedCertificateFailsWithoutFallingBack) {
  RedisServer server(Tls());
  RedisServer other(Tls());  // its CA is not the one that signed `server`
  TrustFile trust(other.CaFile());
  IoThreads io;
  Options o = For(server);
  o.tls = true;
  auto client = MakeClient(io, o);
  io.Run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {  // and again on the next connection
      // A write, so that a client falling back to an unchecked connection would leave a trace on
      // the server.
      auto r = co_await client->Command("SET", "fell-back", "1");
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().kind, ErrorKind::Io);
      // The text comes from the handshake error that Dial reports.
      EXPECT_NE(r.error().Text().find("certificate verify failed"), std::string::npos)
          << r.error().Text();
    }
  }());
  // Asks the server itself, since the client's error alone would not prove that nothing was
  // written.
  EXPECT_EQ(server.Cli({"EXISTS", "fell-back"}), "0\n");
}

TEST_F(RedisTls, CertificateForAnotherHostIsRefused) {
  auto so = Tls();
  // The certificate is signed by a trusted CA and fails only on the name, which separates this
  // case from an untrusted CA.
  so.subjectAltNames = {"DNS:elsewhere.invalid"};
  RedisServer server(so);
  TrustFile trust(server.CaFile());
  IoThreads io;
  const std::vector<std::string> addresses = {server.Address(),
                                              "localhost:" + std::to_string(server.Port())};
  for (const auto& address : addresses) {
    Options o;
    o.addresses = {address};
    o.tls = true;
    auto client = MakeClient(io, o);
    io.Run([&]() -> asio::awaitable<void> {
      auto ping = co_await client->Ping();
      CO_ASSERT(!ping, address);
      // The word comes from the verify result that tlsFailure adds in parentheses, for a host name
      // and an IP address alike.
      EXPECT_NE(ping.error().Text().find("mismatch"), std::string::npos) << ping.error().Text();
    }());
  }
}

TEST_F(RedisTls, HandshakeAgainstAPlainPortEndsAtTheConnectTimeout) {
  RedisServer plain;
  IoThreads io;
  Options o = For(plain);
  o.tls = true;
  // When this runs out, the timer closes the socket, the pending handshake fails, and Dial reports
  // the timeout instead of the handshake error.
  o.connectTimeout = 1000ms;
  auto client = MakeClient(io, o);
  auto started = std::chrono::steady_clock::now();
  io.Run([&]() -> asio::awaitable<void> {
    auto ping = co_await client->Ping();
    CO_ASSERT(!ping);
    EXPECT_EQ(ping.error().kind, ErrorKind::Timeout) << ping.error().Text();
    EXPECT_NE(ping.error().Text().find("timed out"), std::string::npos) << ping.error().Text();
  }());
  // Bounded by the timeout, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(RedisClient, RefusesOptionsWithoutAddress) {
  IoThreads io;
  // An empty address list is refused when the client is made, before any command.
  auto c = NewClient(io.Executor(), Options{});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::Config);
}

TEST(RedisClient, BadAddressIsAClearError) {
  IoThreads io;
  // In order: no colon, a port above 65535, an empty port and a port that is not a number. Making
  // the client succeeds for each; the address is parsed only when a command needs a connection.
  for (std::string address : {"no-port", "host:99999", "host:", " 127.0.0.1:x"}) {
    Options o;
    o.addresses = {address};
    auto client = MakeClient(io, o);
    io.Run([&]() -> asio::awaitable<void> {
      auto ping = co_await client->Ping();
      CO_ASSERT(!ping);
      EXPECT_NE(ping.error().Text().find("bad address"), std::string::npos) << ping.error().Text();
    }());
  }
}

}  // namespace
}  // namespace platform::redis
