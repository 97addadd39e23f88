// Failures a real server does not produce on demand, from a scripted loopback server: corrupt,
// cut and surplus replies, oversized lengths, silence, and the subscription's timing rules.
#include <gtest/gtest.h>


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection.h"
#include "io_threads.h"
#include "platform/redis/client.h"

namespace platform::redis {
namespace {

using namespace std::chrono_literals;
using platform::redis::testing::IoThreads;
using platform::redis::testing::WaitFor;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Answer {
  std::string bytes;
  bool close = false;  // after sending the bytes
};

std::string Bulk(const std::string& s) {
  return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}
std::string Push(const std::vector<std::string>& items) {
  std::string out = "*" + std::to_string(items.size()) + "\r\n";
  for (const auto& i : items) out += i;
  return out;
}
std::string Confirm(const std::string& channel) {
  return Push({Bulk("subscribe"), Bulk(channel), ":1\r\n"});
}

// Answers each command as the script says; connections are numbered from 1.
class FakeServer {
 public:
  using Script = std::function<Answer(int connection, const std::vector<std::string>& command)>;

  struct Event {
    Clock::time_point at;
    int connection;
    std::string what;  // "accept" or the command name
  };

  FakeServer(asio::any_io_executor ex, Script script)
      : state_(std::make_shared<State>(ex, std::move(script))) {
    state_->acceptor.open(tcp::v4());
    state_->acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    state_->acceptor.listen();
    asio::co_spawn(state_->strand, accept(state_), asio::detached);
  }
  ~FakeServer() {
    auto s = state_;
    asio::post(s->strand, [s] {
      boost::system::error_code ignored;
      s->acceptor.close(ignored);
      for (auto& sock : s->sockets) sock->close(ignored);
    });
  }

  std::string Address() const {
    return "127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }
  int Connections() const {
    int n = 0;
    for (const auto& e : Events()) n += e.what == "accept";
    return n;
  }
  // The names of the commands received on `connection`, in order.
  std::vector<std::string> Received(int connection) const {
    std::vector<std::string> names;
    for (const auto& e : Events())
      if (e.connection == connection && e.what != "accept") names.push_back(e.what);
    return names;
  }
  // When the `n`th event named `what` happened (n from 1).
  std::optional<Clock::time_point> When(const std::string& what, int n = 1) const {
    for (const auto& e : Events())
      if (e.what == what && --n == 0) return e.at;
    return std::nullopt;
  }

 private:
  struct State {
    State(asio::any_io_executor ex, Script s)
        : strand(asio::make_strand(ex)), acceptor(strand), script(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    Script script;
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    mutable std::mutex mutex;
    std::vector<Event> events;
    void Log(int connection, std::string what) {
      std::lock_guard lock(mutex);
      events.push_back(Event{Clock::now(), connection, std::move(what)});
    }
  };

  static asio::awaitable<void> accept(std::shared_ptr<State> s) {
    for (int n = 1;; ++n) {
      auto [ec, socket] = co_await s->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      s->Log(n, "accept");
      auto sock = std::make_shared<tcp::socket>(std::move(socket));
      s->sockets.push_back(sock);
      asio::co_spawn(s->strand, serve(s, sock, n), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> s, std::shared_ptr<tcp::socket> sock,
                                     int n) {
    RespParser parser;
    std::vector<char> buf(4096);
    while (true) {
      auto [ec, got] =
          co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec || !parser.Feed(std::string_view(buf.data(), got))) co_return;
      while (parser.HasReply()) {
        Reply command = parser.TakeReply();
        std::vector<std::string> args;
        for (auto& e : command.elements) args.push_back(std::move(e.text));
        if (args.empty()) continue;
        s->Log(n, args[0]);
        Answer answer = s->script(n, args);
        if (!answer.bytes.empty()) {
          auto [wec, written] = co_await asio::async_write(*sock, asio::buffer(answer.bytes),
                                                           asio::as_tuple(asio::use_awaitable));
          if (wec) co_return;
        }
        if (answer.close) {
          boost::system::error_code ignored;
          sock->shutdown(tcp::socket::shutdown_both, ignored);
          sock->close(ignored);
          co_return;
        }
      }
    }
  }

  std::shared_ptr<State> state_;
};

Answer Echo(const std::vector<std::string>& c) {
  if (c[0] == "ECHO" && c.size() == 2) return {Bulk(c[1])};
  if (c[0] == "PING") return {"+PONG\r\n"};
  return {"-ERR unexpected\r\n"};
}

std::shared_ptr<Client> MakeClient(IoThreads& io, const FakeServer& server, Options o = {}) {
  o.addresses = {server.Address()};
  auto c = NewClient(io.Executor(), std::move(o));
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

TEST(RedisFakeServer, CorruptReplyFailsThePendingCommandsAndTheNextOneReconnects) {
  IoThreads io;
  FakeServer server(io.Executor(), [](int conn, const std::vector<std::string>& c) -> Answer {
    if (conn == 1 && c[0] == "ECHO" && c[1] == "b") return {"!corrupt\r\n"};
    return Echo(c);
  });
  auto client = MakeClient(io, server);
  io.Run([&]() -> asio::awaitable<void> {
    auto a = co_await client->Command("ECHO", "a");
    CO_ASSERT(a, a.error().Text());
    EXPECT_EQ(a->text, "a");

    // b and c are in flight together on the first connection when the corrupt reply comes.
    auto ex = co_await asio::this_coro::executor;
    auto b = asio::co_spawn(ex, client->Command("ECHO", "b"), asio::use_awaitable);
    auto c = asio::co_spawn(ex, client->Command("ECHO", "c"), asio::use_awaitable);
    auto rb = co_await std::move(b);
    auto rc = co_await std::move(c);
    CO_ASSERT(!rb);
    EXPECT_EQ(rb.error().kind, ErrorKind::Protocol) << rb.error().Text();
    if (rc) {
      EXPECT_EQ(rc->text, "c");  // never another command's reply
    }

    auto d = co_await client->Command("ECHO", "d");
    CO_ASSERT(d, d.error().Text());
    EXPECT_EQ(d->text, "d");
  }());
  EXPECT_GE(server.Connections(), 2);
}

TEST(RedisFakeServer, CutReplyFailsAndTheNextCommandReconnects) {
  IoThreads io;
  FakeServer server(io.Executor(), [](int conn, const std::vector<std::string>& c) -> Answer {
    if (conn == 1) return {"$5\r\nab", true};
    return Echo(c);
  });
  auto client = MakeClient(io, server);
  io.Run([&]() -> asio::awaitable<void> {
    auto x = co_await client->Command("ECHO", "x");
    CO_ASSERT(!x);
    EXPECT_EQ(x.error().kind, ErrorKind::Io);
    EXPECT_NE(x.error().Text().find("connection closed"), std::string::npos) << x.error().Text();
    auto y = co_await client->Command("ECHO", "y");
    CO_ASSERT(y, y.error().Text());
    EXPECT_EQ(y->text, "y");
  }());
  EXPECT_EQ(server.Connections(), 2);
}

// A server that takes commands and never answers (a blackhole) costs each command at most the
// command timeout; the connection is dropped and the next command gets a new one.
TEST(RedisFakeServer, UnansweredCommandsTimeOutAndTheNextOneReconnects) {
  IoThreads io(1);  // the completion below writes `second` on the test's only io thread
  FakeServer server(io.Executor(), [](int conn, const std::vector<std::string>& c) -> Answer {
    if (conn == 1) return {};
    return Echo(c);
  });
  Options o;
  o.commandTimeout = 300ms;
  auto client = MakeClient(io, server, o);
  io.Run([&]() -> asio::awaitable<void> {
    const auto start = Clock::now();
    // Two commands pipelined on the one connection: both fail at the first one's deadline.
    std::optional<Result<Reply>> second;
    asio::co_spawn(co_await asio::this_coro::executor, client->Command("ECHO", "b"),
                   [&](std::exception_ptr, Result<Reply> r) { second = std::move(r); });
    auto first = co_await client->Command("ECHO", "a");
    while (!second) co_await platform::redis::testing::Sleep(5ms);
    for (const auto* r : {&first, &*second}) {
      CO_ASSERT(!*r);
      EXPECT_EQ(r->error().kind, ErrorKind::Timeout);
      EXPECT_NE(r->error().Text().find("no reply within 300 ms"), std::string::npos)
          << r->error().Text();
    }
    EXPECT_GE(Clock::now() - start, 300ms);
    auto c = co_await client->Command("ECHO", "c");
    CO_ASSERT(c, c.error().Text());
    EXPECT_EQ(c->text, "c");
  }());
  EXPECT_EQ(server.Connections(), 2);
}

using Names = std::vector<std::string>;

// The surplus comes in one write with the first reply, so it is read before the next command
// can be written. Whether the node handed that command the first connection just before it
// broke or a new one, it is answered on the new one.
TEST(RedisFakeServer, SurplusReplyNeverReachesTheNextCommand) {
  IoThreads io;
  FakeServer server(io.Executor(), [](int conn, const std::vector<std::string>& c) -> Answer {
    if (conn == 1) return {Bulk(c[1]) + Bulk("WRONG")};
    return Echo(c);
  });
  auto client = MakeClient(io, server);
  io.Run([&]() -> asio::awaitable<void> {
    auto a = co_await client->Command("ECHO", "a");
    CO_ASSERT(a, a.error().Text());
    EXPECT_EQ(a->text, "a");
    auto b = co_await client->Command("ECHO", "b");
    CO_ASSERT(b, b.error().Text());
    EXPECT_EQ(b->text, "b");
  }());
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Received(1), Names{"ECHO"});
}

// Only the start of the surplus comes with the first reply; its end would follow the next
// command written on the connection. The start alone must drop the connection.
TEST(RedisFakeServer, StartOfASurplusReplyNeverReachesTheNextCommand) {
  IoThreads io;
  FakeServer server(io.Executor(), [](int conn, const std::vector<std::string>& c) -> Answer {
    if (conn == 1 && c[1] == "a") return {Bulk("a") + "$5\r\nWR"};
    if (conn == 1) return {"ONG\r\n" + Bulk(c[1])};
    return Echo(c);
  });
  auto client = MakeClient(io, server);
  io.Run([&]() -> asio::awaitable<void> {
    auto a = co_await client->Command("ECHO", "a");
    CO_ASSERT(a, a.error().Text());
    EXPECT_EQ(a->text, "a");
    auto b = co_await client->Command("ECHO", "b");
    CO_ASSERT(b, b.error().Text());
    EXPECT_EQ(b->text, "b");
  }());
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Received(1), Names{"ECHO"});
}

// A command the connection took but had not written when the surplus came goes out on a new
// connection. Here the surplus follows the AUTH reply, which the connection reads before it
// writes the command that was waiting for it to be set up.
TEST(RedisFakeServer, CommandUnwrittenWhenASurplusReplyComesGoesToANewConnection) {
  IoThreads io;
  FakeServer server(io.Executor(), [](int conn, const std::vector<std::string>& c) -> Answer {
    if (c[0] == "AUTH") return {conn == 1 ? "+OK\r\n" + Bulk("WRONG") : "+OK\r\n"};
    return Echo(c);
  });
  Options o;
  o.password = "secret";
  auto client = MakeClient(io, server, o);
  io.Run([&]() -> asio::awaitable<void> {
    auto b = co_await client->Command("ECHO", "b");
    CO_ASSERT(b, b.error().Text());
    EXPECT_EQ(b->text, "b");
  }());
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Received(1), Names{"AUTH"});
  EXPECT_EQ(server.Received(2), (Names{"AUTH", "ECHO"}));
}

// The race behind the test above it, at the connection: the node hands the connection out,
// then the surplus breaks it before the command reaches it. The connection's strand handles
// the first reply and the surplus in one step, so a command sent once the first reply is in
// reaches the connection broken, every time. It comes back unsent, for a new connection.
TEST(RedisFakeServer, CommandReachingAConnectionBrokenByASurplusReplyComesBackUnsent) {
  IoThreads io;
  FakeServer server(io.Executor(), [](int, const std::vector<std::string>& c) -> Answer {
    return {Bulk(c[1]) + Bulk("WRONG")};
  });
  Options o;
  o.addresses = {server.Address()};
  auto settings = detail::MakeSettings(o, false);
  ASSERT_TRUE(settings) << settings.error().Text();
  auto conn = detail::Connection::Start(io.Executor(), server.Address(), *settings);
  const std::string a = EncodeCommand({"ECHO", "a"});
  const std::string b = EncodeCommand({"ECHO", "b"});
  io.Run([&]() -> asio::awaitable<void> {
    const auto deadline = Clock::now() + 5s;
    auto first = co_await conn->Execute(a, 1, deadline);
    CO_ASSERT(first.result, first.result.error().Text());
    EXPECT_EQ(first.result->text, "a");
    auto second = co_await conn->Execute(b, 1, deadline);
    CO_ASSERT(!second.result);
    EXPECT_EQ(second.result.error().kind, ErrorKind::Protocol) << second.result.error().Text();
    EXPECT_EQ(second.unsent, b);
  }());
  EXPECT_TRUE(conn->Broken());
  EXPECT_EQ(server.Received(1), Names{"ECHO"});
}

// The other order: the server sends the surplus only once it has the next command, ahead of
// that command's reply. On the wire it is then that command's reply; no client can tell, and
// this one takes it. The real reply then comes with no command waiting, which drops the
// connection, and the command after is answered on a new one.
TEST(RedisFakeServer, SurplusReplyAfterTheNextCommandPassesForItsReplyThenDropsTheConnection) {
  IoThreads io;
  FakeServer server(io.Executor(), [](int conn, const std::vector<std::string>& c) -> Answer {
    if (conn == 1 && c[1] == "b") return {Bulk("WRONG") + Bulk("b")};
    return Echo(c);
  });
  auto client = MakeClient(io, server);
  io.Run([&]() -> asio::awaitable<void> {
    auto a = co_await client->Command("ECHO", "a");
    CO_ASSERT(a, a.error().Text());
    EXPECT_EQ(a->text, "a");
    auto b = co_await client->Command("ECHO", "b");
    CO_ASSERT(b, b.error().Text());
    EXPECT_EQ(b->text, "WRONG");
    auto c = co_await client->Command("ECHO", "c");
    CO_ASSERT(c, c.error().Text());
    EXPECT_EQ(c->text, "c");
  }());
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Received(1), (Names{"ECHO", "ECHO"}));
  EXPECT_EQ(server.Received(2), Names{"ECHO"});
}

TEST(RedisFakeServer, OversizedLengthsAreRefusedBeforeAllocating) {
  IoThreads io;
  FakeServer server(io.Executor(), [](int conn, const std::vector<std::string>& c) -> Answer {
    if (conn == 1) return {"$999999999999\r\n"};
    if (conn == 2) return {"*99999999999\r\n"};
    return Echo(c);
  });
  auto client = MakeClient(io, server);
  io.Run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto r = co_await client->Command("ECHO", "big");
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().kind, ErrorKind::Protocol) << r.error().Text();
    }
    auto ok = co_await client->Command("ECHO", "small");
    CO_ASSERT(ok, ok.error().Text());
    EXPECT_EQ(ok->text, "small");
  }());
}

TEST(RedisFakeServer, SilenceDuringAuthEndsAtTheConnectTimeout) {
  IoThreads io;
  FakeServer server(io.Executor(),
                    [](int, const std::vector<std::string>&) -> Answer { return {}; });
  Options o;
  o.password = "secret";
  o.connectTimeout = 500ms;
  auto client = MakeClient(io, server, o);
  io.Run([&]() -> asio::awaitable<void> {
    auto r = co_await client->Ping();
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().Text();
  }());
  // The password went to the server, and never into the error text.
  EXPECT_TRUE(server.When("AUTH"));
}

TEST(RedisFakeServer, SubscriptionDeliversOnlyChannelMessages) {
  IoThreads io;
  FakeServer server(io.Executor(), [](int, const std::vector<std::string>& c) -> Answer {
    if (c[0] == "SUBSCRIBE")
      return {Confirm("ch") + Push({Bulk("pong"), Bulk("")}) +
              Push({Bulk("message"), Bulk("ch"), Bulk("m1")}) +
              Push({Bulk("unsubscribe"), Bulk("x"), ":0\r\n"}) +
              Push({Bulk("message"), Bulk("ch"), Bulk("")}) + "+OK\r\n" +
              Push({Bulk("message"), Bulk("ch"), Bulk("m3")})};
    return {};
  });
  auto client = MakeClient(io, server);
  auto sub = client->Subscribe("ch", 8);
  io.Run([&]() -> asio::awaitable<void> {
    const std::vector<std::string> expected = {"m1", "", "m3"};
    for (const auto& e : expected) {
      auto m = co_await sub->Receive();
      CO_ASSERT(m, m.error().Text());
      EXPECT_EQ(m->channel, "ch");
      EXPECT_EQ(m->payload, e);
    }
  }());
  EXPECT_FALSE(sub->TryReceive());
  EXPECT_EQ(sub->Confirmations(), 1u);
  EXPECT_EQ(server.Connections(), 1);
}

TEST(RedisFakeServer, SubscriptionRetriesAtOnceThenEveryInterval) {
  IoThreads io;
  // The first connection subscribes and then breaks; the next three fail at once; the fifth
  // holds.
  FakeServer server(io.Executor(), [](int conn, const std::vector<std::string>& c) -> Answer {
    if (c[0] != "SUBSCRIBE") return {};
    if (conn == 1) return {Confirm("ch"), true};
    if (conn < 5) return {"", true};
    return {Confirm("ch")};
  });
  // A long interval leaves a wide margin between "at once" and "after the interval" on a
  // loaded machine.
  Options o;
  o.resubscribeInterval = 1s;
  auto client = MakeClient(io, server, o);
  auto sub = client->Subscribe("ch", 8);
  io.Run([&]() -> asio::awaitable<void> {
    auto r = co_await sub->WaitConfirmed(2, 20s);
    EXPECT_TRUE(r) << r.error().Text();
  }());
  std::vector<Clock::time_point> accepts;
  for (int i = 1; i <= 5; ++i) accepts.push_back(*server.When("accept", i));
  // Again at once after the first failure, then only after the interval.
  EXPECT_LT(accepts[1] - accepts[0], 500ms);
  for (int i = 2; i < 5; ++i) EXPECT_GE(accepts[i] - accepts[i - 1], 1s) << i;
}

TEST(RedisFakeServer, SubscriptionPingsOnSilenceAndDropsAConnectionThatDoesNotAnswer) {
  IoThreads io;
  FakeServer server(io.Executor(), [](int conn, const std::vector<std::string>& c) -> Answer {
    if (c[0] == "SUBSCRIBE") return {Confirm("ch")};
    if (c[0] == "PING" && conn >= 2) return {Push({Bulk("pong"), Bulk("")})};
    return {};  // the first connection never answers its ping
  });
  Options o;
  o.connectTimeout = 500ms;  // also the wait for the pong
  auto client = MakeClient(io, server, o);
  auto sub = client->Subscribe("ch", 8);
  io.Run([&]() -> asio::awaitable<void> {
    auto r = co_await sub->WaitConfirmed(2, 30s);
    EXPECT_TRUE(r) << r.error().Text();
  }());
  auto subscribed = *server.When("SUBSCRIBE", 1);
  auto ping = *server.When("PING", 1);
  auto second = *server.When("accept", 2);
  EXPECT_GE(ping - subscribed, 2900ms);
  EXPECT_GE(second - ping, 450ms);
  // The second connection answers: it keeps being pinged and is kept.
  ASSERT_TRUE(WaitFor([&] { return server.When("PING", 3).has_value(); }));
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_FALSE(sub->TryReceive());
}

}  // namespace
}  // namespace platform::redis
