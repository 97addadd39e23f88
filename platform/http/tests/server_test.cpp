/*
 * Runs the HTTP server and router mostly over real loopback connections. A TestServer serves the
 * routes that a test registers, and a RawClient sends exact bytes and reads back a parsed response
 * or everything up to the close. Address parsing, route registration, error reporting and request
 * parsing are also called directly, without a connection. State that handlers or callbacks write
 * and the test reads, such as Trace, is guarded by a mutex and declared before the server, so that
 * it outlives it. Timing tests start their clocks before the server can start its own, which makes
 * the lower bounds hold.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/http/context.h"
#include "test_support.h"

namespace platform::http {
namespace {

using namespace testing;
namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Listen address

TEST(ListenAddress, ParsesTheAcceptedForms) {
  struct Case {
    std::string_view input;
    std::string host;
    std::uint16_t port;
  };
  // An empty string means port 80, but a host with nothing after the colon means port 0. Brackets
  // are removed from IPv6 hosts, and a service name is accepted as the port, so ":http" gives 80.
  const Case cases[] = {
      {"", "", 80},
      {":9000", "", 9000},
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"localhost:0", "localhost", 0},
      {"[::1]:9000", "::1", 9000},
      {"[::]:1", "::", 1},
      {"host:", "host", 0},
      {":65535", "", 65535},
      {":http", "", 80},
  };
  for (const auto& c : cases) {
    auto parsed = ParseListenAddress(c.input);
    // Stops the test on failure, because the lines below read through the result.
    ASSERT_TRUE(parsed) << "'" << c.input << "': " << parsed.error().message;
    EXPECT_EQ(parsed->host, c.host) << c.input;
    EXPECT_EQ(parsed->port, c.port) << c.input;
  }
}

TEST(ListenAddress, RejectsMalformedForms) {
  struct Case {
    std::string_view input;
    std::string_view why;
  };
  // Without brackets a second colon is ambiguous, so "::1:9000" is refused. 65536 is one more than
  // a 16-bit port can hold. A bare number is not taken as a port: "9000" has no colon and so no
  // port at all.
  const Case cases[] = {
      {"9000", "missing port in address"},
      {"localhost", "missing port in address"},
      {"::1:9000", "too many colons in address"},
      {"[::1]", "missing port in address"},
      {"[::1]9000", "missing port in address"},
      {"[::1:9000", "missing ']' in address"},
      {":65536", "invalid port"},
      {":123456", "invalid port"},
      {":no-such-service", "unknown port"},
      {"a]:80", "unexpected"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseListenAddress(c.input);
    ASSERT_FALSE(parsed) << c.input;
    // Looks for a fragment only, so the message may also carry the input or other detail.
    EXPECT_NE(parsed.error().message.find(c.why), std::string::npos)
        << c.input << ": " << parsed.error().message;
  }
}

TEST(ListenAddress, BareNumberFailsAtOnceWithoutServing) {
  asio::io_context io;
  Router router;
  std::optional<Error> result;
  asio::co_spawn(io, ListenAndServe(io, "9000", router),
                 [&](std::exception_ptr, Error e) { result = std::move(e); });
  // run_for returns as soon as no work is left, so an immediate failure ends the test early. Had
  // the call started to serve, the wait would run out and result would stay empty.
  io.run_for(WaitLimit);
  ASSERT_TRUE(result.has_value());
  EXPECT_NE(result->message.find("missing port in address"), std::string::npos) << result->message;
}

TEST(ListenAddress, PortInUseFails) {
  asio::io_context io;
  Router router;
  Server first(io, router);
  // Port 0 lets the system choose a free port, and Port() then tells which one. Listening is
  // enough to hold it; the first server never has to serve for the second one to collide.
  ASSERT_TRUE(first.Listen("127.0.0.1:0"));
  std::string taken = "127.0.0.1:" + std::to_string(first.Port());

  Server second(io, router);
  auto listening = second.Listen(taken);
  ASSERT_FALSE(listening);
  EXPECT_NE(listening.error().message.find("bind"), std::string::npos) << listening.error().message;

  std::optional<Error> result;
  // The same failure has to come out of ListenAndServe as its result, and the message still names
  // the step that failed.
  asio::co_spawn(io, ListenAndServe(io, taken, router),
                 [&](std::exception_ptr, Error e) { result = std::move(e); });
  io.run_for(WaitLimit);
  ASSERT_TRUE(result.has_value());
  EXPECT_NE(result->message.find("bind"), std::string::npos) << result->message;
}

TEST(ListenAddress, EmptyHostListensOnEveryInterface) {
  TestServer server(
      [](Router& r) {
        r.GET("/", [](Context& c) -> asio::awaitable<void> {
          c.String(200, c.RemoteIP());
          co_return;
        });
      },
      {}, ":0");
  RawClient v4(server.Port());
  auto r4 = v4.Request(Get("/"));
  ASSERT_TRUE(r4);
  // IPv4 peers of the dual-stack socket show as plain IPv4 addresses.
  EXPECT_EQ(r4->body, "127.0.0.1");

  // The constructor throws when it cannot connect. The pointer lets that happen inside the try
  // block while the client stays usable after it.
  std::unique_ptr<RawClient> v6;
  try {
    v6 = std::make_unique<RawClient>(server.Port(), true);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto r6 = v6->Request(Get("/"));
  ASSERT_TRUE(r6);
  EXPECT_EQ(r6->body, "::1");
}

TEST(ListenAddress, EmptyAddressMeansPort80) {
  asio::io_context io;
  Router router;
  Server server(io, router);
  auto listening = server.Listen("");
  // Both outcomes are accepted, since binding port 80 depends on the rights of the process and on
  // what else runs on the machine.
  if (listening) {
    EXPECT_EQ(server.Port(), 80);
  } else {
    // Not allowed to bind or already taken here; the failure names the default port.
    EXPECT_NE(listening.error().message.find(":80"), std::string::npos)
        << listening.error().message;
  }
}

// ---------------------------------------------------------------------------------------------
// Routing and middleware

class Trace {
 public:
  // The lock is needed because handlers add steps while the test may be taking them.
  void Add(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  // Hands over the steps and leaves the list empty, so each call returns only what was added since
  // the previous one.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(steps_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

Handler Around(Trace& trace, std::string name) {
  // The name is copied because the handler outlives the argument, while the trace is held by
  // reference and must outlive the server. The captures live in the lambda object and not in the
  // coroutine frame, so the stored handler has to stay alive while a run of it is suspended.
  return [&trace, name](Context& c) -> asio::awaitable<void> {
    trace.Add(name + ">");
    co_await c.Next();
    trace.Add("<" + name);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest()
      : server_([this](Router& r) {
          r.Use(Around(trace_, "A"), Around(trace_, "B"));
          auto g = r.Group("/g", Around(trace_, "C"));
          // The relative path is joined to the group's prefix with a slash, which FullPath() shows
          // as "/g/x". The status is recorded before the handler sets one, so the 200 in the trace
          // is the initial value.
          g.GET("x", [this](Context& c) -> asio::awaitable<void> {
            trace_.Add("H " + std::string(c.FullPath()) + " " + std::to_string(c.Status()));
            c.String(200, "x");
            co_return;
          });
          // The trailing slash is part of the route, so "/g/noted" is not a match and leads to a
          // redirect.
          g.GET("noted/", [](Context& c) -> asio::awaitable<void> {
            c.String(200, "noted");
            co_return;
          });
          auto guarded = r.Group("/guarded", [this](Context& c) -> asio::awaitable<void> {
            trace_.Add("G!");
            c.AbortWithStatus(401);
            co_await c.Next();  // no effect once aborted
          });
          guarded.GET("in", [this](Context&) -> asio::awaitable<void> {
            trace_.Add("never");
            co_return;
          });
          // Handlers that return without Next let the chain go on.
          r.GET(
              "/plain",
              [this](Context& c) -> asio::awaitable<void> {
                trace_.Add("first");
                // Stores an int. The next handler can read it back only as int: asking for a
                // string gives null, not a conversion.
                c.Set("k", 42);
                co_return;
              },
              [this](Context& c) -> asio::awaitable<void> {
                trace_.Add("second");
                const int* k = c.GetAs<int>("k");
                const std::string* wrong = c.GetAs<std::string>("k");
                c.String(200, std::to_string(k ? *k : -1) + (wrong ? " typed" : " untyped") +
                                  (c.Get("missing") ? " found" : " absent"));
                co_return;
              });
          // The pattern contains a real space, so it can match only after the request path has
          // been percent-decoded.
          r.GET("/a b", [](Context& c) -> asio::awaitable<void> {
            c.String(200, std::string(c.Req().Path()) + "|" + std::string(c.Req().RawQuery()));
            co_return;
          });
          r.GET("/json", [](Context& c) -> asio::awaitable<void> {
            c.SetHeader("X-Extra", "1");
            c.JSON(201, R"({"ok":true})");
            c.SetStatus(500);  // too late: the status is committed
            co_return;
          });
        }) {}

  // Declared before server_, so it is built first and destroyed last; the handlers in the server
  // refer to it.
  Trace trace_;
  TestServer server_;
};

TEST_F(RouterTest, ChainRunsGlobalThenGroupThenHandlerAndUnwinds) {
  RawClient client(server_.Port());
  auto r = client.Request(Get("/g/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "x");
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  // Reading the trace right after the response works only if the chain has fully unwound before
  // the response is sent; otherwise the last "<" steps could be absent.
  EXPECT_EQ(trace_.Take(),
            (std::vector<std::string>{"A>", "B>", "C>", "H /g/x 200", "<C", "<B", "<A"}));
}

TEST_F(RouterTest, AbortWithStatusStopsLaterHandlersButEarlierOnesComplete) {
  RawClient client(server_.Port());
  auto r = client.Request(Get("/guarded/in"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "");
  // The explicit zero tells the client where the response ends on a connection that stays open.
  EXPECT_EQ(r->Header("Content-Length"), "0");
  // "G!" has no closing step because that handler records none. A and B still finish, since an
  // abort stops only handlers that have not started and their own Next() returns normally.
  EXPECT_EQ(trace_.Take(), (std::vector<std::string>{"A>", "B>", "G!", "<B", "<A"}));
}

TEST_F(RouterTest, HandlersWithoutNextLetTheChainContinueAndShareTheStore) {
  RawClient client(server_.Port());
  auto r = client.Request(Get("/plain"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "42 untyped absent");
  // Neither route handler calls Next(), yet both run before B unwinds: the chain itself moves on
  // when a handler returns.
  EXPECT_EQ(trace_.Take(), (std::vector<std::string>{"A>", "B>", "first", "second", "<B", "<A"}));
}

TEST_F(RouterTest, MatchesTheDecodedPathAndKeepsTheRawQuery) {
  RawClient client(server_.Port());
  // Only the path is decoded: %20 becomes the space that the route needs, while %41 in the query
  // reaches the handler unchanged.
  auto r = client.Request(Get("/a%20b?x=%41&y"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "/a b|x=%41&y");
}

TEST_F(RouterTest, CommittedStatusCannotChange) {
  RawClient client(server_.Port());
  auto r = client.Request(Get("/json"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->Header("X-Extra"), "1");
}

TEST_F(RouterTest, UnknownPathRunsGlobalMiddlewareWith404AndPlainBody) {
  RawClient client(server_.Port());
  auto r = client.Request(Get("/nope"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found");
  // The built-in 404 body has no charset, unlike text written by String(), so the header shows
  // which of the two answered.
  EXPECT_EQ(r->Header("Content-Type"), "text/plain");
  // C is absent because group middleware runs only for routes registered in that group, whereas A
  // and B belong to the router itself.
  EXPECT_EQ(trace_.Take(), (std::vector<std::string>{"A>", "B>", "<B", "<A"}));
}

TEST_F(RouterTest, OtherMethodsOnKnownPathsAre404Not405AndHeadHasNoBody) {
  RawClient client(server_.Port());
  // The three body bytes must be consumed although no route wants them. If they stayed in the
  // stream, "abc" would be read as the start of the HEAD request that follows on this connection.
  auto post = client.Request("POST /g/x HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
  EXPECT_EQ(post->body, "404 page not found");

  // The second argument tells the client to expect no body. A HEAD response may announce a length
  // without sending the bytes, and a client that waited for them would hang.
  auto head = client.Request("HEAD /g/x HTTP/1.1\r\nHost: t\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  // No body bytes follow: the next response on the connection starts right away.
  auto next = client.Request(Get("/g/x"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "x");
}

TEST_F(RouterTest, TrailingSlashIsRedirectedWithoutRunningMiddleware) {
  RawClient client(server_.Port());
  auto r = client.Request(Get("/g/x/?q=1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  // The slash is removed from the path only and the query is carried over, so "/g/x/?q=1" becomes
  // "/g/x?q=1".
  EXPECT_EQ(r->Header("Location"), "/g/x?q=1");
  EXPECT_TRUE(trace_.Take().empty());

  auto other = client.Request(Get("/g/noted"));
  // The opposite direction: this route was registered with a slash, so the redirect adds one.
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 301);
  EXPECT_EQ(other->Header("Location"), "/g/noted/");
  EXPECT_TRUE(trace_.Take().empty());

  // Only GET has routes, so HEAD is not redirected.
  auto head = client.Request("HEAD /g/x/ HTTP/1.1\r\nHost: t\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
}

TEST_F(RouterTest, KeepAliveServesSeveralRequestsAndCloseEndsTheConnection) {
  RawClient client(server_.Port());
  for (int i = 0; i < 3; ++i) {
    auto r = client.Request(Get("/g/x"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "x");
    // HTTP/1.1 connections persist by default, so the server does not need to say so.
    EXPECT_FALSE(r->Header("Connection"));
  }
  // Pipelined requests are answered in order.
  auto pipelined = client.Request(Get("/g/x") + Get("/nope"));
  ASSERT_TRUE(pipelined);
  EXPECT_EQ(pipelined->status, 200);
  auto second = client.ReadResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 404);

  auto last = client.Request(Get("/g/x", "Connection: close\r\n"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("Connection"), "close");
  // An empty string means that the server closed without sending more. No value at all would mean
  // that the close was not seen.
  EXPECT_EQ(client.ReadToEnd(), "");

  // HTTP/1.0 needs no Host header and closes by default, so the connection ends without either
  // side sending a Connection header.
  RawClient old(server_.Port());
  auto r10 = old.Request("GET /g/x HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->body, "x");
  EXPECT_EQ(old.ReadToEnd(), "");
}

// One route, GET /x answering "x".
void ServeX(Router& r) {
  r.GET("/x", [](Context& c) -> asio::awaitable<void> {
    c.String(200, "x");
    co_return;
  });
}

// A peer that holds a connection without completing a request, or leaves a kept-alive one idle,
// loses it without an answer; a request that keeps to the limits is served.
TEST(ServerDeadlines, SlowOrIdleConnectionsAreClosedWithoutAnAnswer) {
  ServerOptions options;
  // The two limits are far apart so that a pause between them tells which one applies: 700 ms of
  // idling passes the first but not the second.
  options.requestTimeout = 500ms;
  options.keepAliveIdle = 2000ms;
  TestServer server(ServeX, options);
  using Clock = std::chrono::steady_clock;
  // Each case stalls at a different stage: before the first byte, inside the head, and inside the
  // body with 2 of the 5 announced bytes sent.
  const std::pair<const char*, std::string> cases[] = {
      {"sends nothing", ""},
      {"sends half a head", "GET /x HTTP/1.1\r\nHost: h\r\n"},
      {"sends a head but not its body",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab"},
  };
  for (const auto& [what, bytes] : cases) {
    const auto start = Clock::now();  // before the server can have accepted
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(bytes));
    EXPECT_EQ(client.ReadToEnd(), "") << what;
    // Only a lower bound is checked, because an upper one would depend on how busy the machine is.
    // Closing earlier would cut off clients that are still within the limit.
    EXPECT_GE(Clock::now() - start, 500ms) << what;
  }

  RawClient kept(server.Port());
  auto first = kept.Request(Get("/x"));
  ASSERT_TRUE(first);
  // Idle for longer than the request limit but within the idle limit, then a request whose
  // head arrives in two parts: served.
  std::this_thread::sleep_for(700ms);
  // Starts the second request, so from here the 500 ms request limit applies. The 50 ms pause is
  // well within it.
  ASSERT_TRUE(kept.Send("GET /x HTTP/1.1\r\n"));
  std::this_thread::sleep_for(50ms);
  const auto idleFrom = Clock::now();  // before the response that starts the idle time
  auto second = kept.Request("Host: h\r\n\r\n");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "x");
  EXPECT_EQ(kept.ReadToEnd(), "");
  // The idle time starts with the response, which cannot come before idleFrom, so the measured
  // time is at least the full 2000 ms.
  EXPECT_GE(Clock::now() - idleFrom, 2000ms);
}

// At the cap a new connection gets 503 and is closed; a freed place is taken again. The report
// of refusals comes at most once a second with the count since the last one.
TEST(ServerCap, ConnectionsOverTheCapAreAnswered503) {
  std::mutex mutex;
  std::vector<std::size_t> reports;
  ServerOptions options;
  options.maxConnections = 2;
  // The server may call this while the test reads the list, hence the lock. The mutex and list are
  // captured by reference and must outlive the server.
  options.onRefused = [&](std::size_t n) {
    std::lock_guard lock(mutex);
    reports.push_back(n);
  };
  TestServer server(ServeX, options);
  // Held by pointer so that this connection can be closed in the middle of the test, while b stays
  // open until the end.
  auto a = std::make_unique<RawClient>(server.Port());
  RawClient b(server.Port());
  // A finished request proves that the server has accepted the connection and counted it. A mere
  // connect could still be waiting in the listen queue when the next client arrives.
  ASSERT_TRUE(a->Request(Get("/x")));  // both held open, kept alive
  ASSERT_TRUE(b.Request(Get("/x")));
  for (int i = 0; i < 3; ++i) {
    // This client sends nothing: the refusal comes on accept, without waiting for a request.
    RawClient over(server.Port());
    auto answer = over.ReadToEnd();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer,
              "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  }
  a.reset();
  // The place is free once the server has seen the close.
  std::optional<HttpResponse> served;
  // Tries up to 500 times with 10 ms between attempts, because the server learns of the close at a
  // time the test cannot observe. A refused attempt gives a status other than 200, or no response,
  // and the loop goes on.
  for (int i = 0; i < 500 && !(served && served->status == 200); ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    RawClient next(server.Port());
    served = next.Request(Get("/x"));
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "x");
  // Takes the lock itself, so it must not be called while the mutex is held; std::mutex is not
  // recursive. That is why the final sum below is written out again.
  auto total = [&] {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (auto r : reports) n += r;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
  // Refusals held back by the one-second limit are reported later, so the total may reach 3 only
  // after a wait, for example as reports of 1 and then 2.
  while (total() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  std::lock_guard lock(mutex);
  EXPECT_GE(reports.size(), 1u);
  EXPECT_LE(reports.size(), 3u);
  std::size_t n = 0;
  for (auto r : reports) n += r;
  EXPECT_GE(n, 3u);  // the probes while waiting for the free place may add more
}

TEST(RouterNotFound, MiddlewareMayAnswerOrChangeTheStatus) {
  TestServer server([](Router& r) {
    r.Use([](Context& c) -> asio::awaitable<void> {
      // The root path has a route and does not start at 404, so the checks apply to the other
      // paths only. For those the status is already 404 and FullPath() is empty before any
      // middleware runs.
      if (c.Req().Path() != "/") {
        EXPECT_EQ(c.Status(), 404);
        EXPECT_EQ(c.FullPath(), "");
      }
      // Changing the status is enough to suppress the built-in 404 text, so this response has an
      // empty body.
      if (c.Req().Path() == "/teapot") c.SetStatus(418);
      // The status stays 404, but since a body has been written the default one is not added.
      if (c.Req().Path() == "/custom") c.String(404, "custom");
      co_await c.Next();
    });
    r.GET("/", [](Context&) -> asio::awaitable<void> { co_return; });
  });
  RawClient client(server.Port());
  auto teapot = client.Request(Get("/teapot"));
  ASSERT_TRUE(teapot);
  EXPECT_EQ(teapot->status, 418);
  EXPECT_EQ(teapot->body, "");
  auto custom = client.Request(Get("/custom"));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->status, 404);
  EXPECT_EQ(custom->body, "custom");
  // A handler that sets nothing answers 200 with an empty body.
  auto root = client.Request(Get("/"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->Header("Content-Length"), "0");
}

TEST(RouterRegistration, RejectsBadRoutes) {
  Router r;
  auto h = [](Context&) -> asio::awaitable<void> { co_return; };
  r.GET("/x", h);
  // The same method and path cannot be registered twice; the second attempt throws instead of
  // replacing the first.
  EXPECT_THROW(r.GET("/x", h), std::invalid_argument);
  EXPECT_THROW(r.Handle("", "/y", {h}), std::invalid_argument);
  EXPECT_THROW(r.Handle("GET", "/z", {}), std::invalid_argument);
  // A default-constructed Handler holds nothing to call, so it is refused at registration and not
  // when a request arrives.
  EXPECT_THROW(r.GET("/w", Handler()), std::invalid_argument);
  // Joining puts exactly one slash between the parts and keeps the trailing one.
  EXPECT_EQ(r.Group("/a").Group("b/").BasePath(), "/a/b/");
}

// ---------------------------------------------------------------------------------------------
// Client address

TEST(ClientAddress, ForwardingHeadersThenPeer) {
  TestServer server([](Router& r) {
    r.GET("/ip", [](Context& c) -> asio::awaitable<void> {
      c.String(200, c.ClientIP());
      co_return;
    });
  });
  struct Case {
    std::string headers;
    std::string expected;
  };
  // The first X-Forwarded-For entry wins, but only if the whole list is valid: one bad entry at
  // either end, or the empty one after a trailing comma, discards the header. Next comes
  // X-Real-IP, then the peer address. Leading zeros and zone suffixes count as invalid, and of
  // repeated headers the first is used.
  const Case cases[] = {
      {"", "127.0.0.1"},
      {"X-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n", "203.0.113.7"},
      {"X-Forwarded-For:  203.0.113.7 \r\n", "203.0.113.7"},
      {"x-forwarded-for: 2001:db8::1\r\n", "2001:db8::1"},
      {"X-Forwarded-For: bogus, 10.0.0.1\r\nX-Real-IP: 198.51.100.2\r\n", "198.51.100.2"},
      {"X-Forwarded-For: 10.0.0.1, bogus\r\nX-Real-IP: 198.51.100.2\r\n", "198.51.100.2"},
      {"X-Forwarded-For: bogus\r\n", "127.0.0.1"},
      {"X-Forwarded-For: 1.2.3.4,\r\n", "127.0.0.1"},
      {"X-Forwarded-For: 01.2.3.4\r\n", "127.0.0.1"},
      {"X-Forwarded-For: fe80::1%eth0\r\n", "127.0.0.1"},
      {"X-Real-IP: nope\r\n", "127.0.0.1"},
      {"X-Real-IP: 198.51.100.9\r\n", "198.51.100.9"},
      {"X-Forwarded-For: 1.1.1.1\r\nX-Forwarded-For: 2.2.2.2\r\n", "1.1.1.1"},
  };
  // All cases share one connection, so a header from one request must not carry over into the
  // next.
  RawClient client(server.Port());
  for (const auto& c : cases) {
    auto r = client.Request(Get("/ip", c.headers));
    ASSERT_TRUE(r) << c.headers;
    EXPECT_EQ(r->body, c.expected) << c.headers;
  }
}

TEST(ClientAddress, PeerAddressAndPort) {
  TestServer server([](Router& r) {
    r.GET("/peer", [](Context& c) -> asio::awaitable<void> {
      // RemoteIP() gives the address of the socket's other end and ignores the forwarding header
      // that this request carries.
      c.String(200, c.RemoteIP() + " " + std::to_string(c.RemotePort()));
      co_return;
    });
  });
  RawClient client(server.Port());
  auto r = client.Request(Get("/peer", "X-Forwarded-For: 203.0.113.7\r\n"));
  ASSERT_TRUE(r);
  // The client's local port is what the server sees as the remote port.
  EXPECT_EQ(r->body, "127.0.0.1 " + std::to_string(client.LocalPort()));
}

// ---------------------------------------------------------------------------------------------
// Failures inside handlers

TEST(HandlerExceptions, PropagateThroughNextToACatchingMiddleware) {
  Trace trace;
  TestServer server([&trace](Router& r) {
    auto recovered = r.Group("/safe", [&trace](Context& c) -> asio::awaitable<void> {
      try {
        // An exception from a later handler surfaces at this co_await, so an ordinary try block
        // around it is enough to catch it.
        co_await c.Next();
      } catch (const std::exception& e) {
        trace.Add(std::string("caught ") + e.what());
        c.AbortWithStatusJSON(500, R"({"error":"Internal server error"})");
      }
    });
    recovered.GET("boom", [](Context&) -> asio::awaitable<void> {
      throw std::runtime_error("kaput");
      // Never reached, but it makes the lambda a coroutine. Without it the lambda would be an
      // ordinary function that throws when called, not when awaited.
      co_return;
    });
    r.GET("/unsafe", [](Context&) -> asio::awaitable<void> {
      throw std::runtime_error("nobody catches this");
      co_return;
    });
    r.GET("/ok", [](Context& c) -> asio::awaitable<void> {
      c.String(200, "ok");
      co_return;
    });
  });

  RawClient client(server.Port());
  auto r = client.Request(Get("/safe/boom"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"error":"Internal server error"})");
  EXPECT_EQ(trace.Take(), (std::vector<std::string>{"caught kaput"}));

  // Uncaught: only that connection ends; another one is served meanwhile and afterwards.
  RawClient other(server.Port());
  auto before = other.Request(Get("/ok"));
  ASSERT_TRUE(before);
  RawClient victim(server.Port());
  ASSERT_TRUE(victim.Send(Get("/unsafe")));
  // An uncaught exception ends the connection without any response, not even a 500.
  EXPECT_EQ(victim.ReadToEnd(), "");
  auto after = other.Request(Get("/ok"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "ok");
}

// ---------------------------------------------------------------------------------------------
// Failures that escape: the server's reporter

TEST(UnexpectedFailures, AHandlerExceptionThatEscapesIsReportedWithThePeer) {
  UnexpectedLog log;
  ServerOptions options;
  // The log must outlive the server, which keeps this handler, so it is declared first.
  options.onUnexpected = log.Handler();
  TestServer server(
      [](Router& r) {
        r.GET("/std", [](Context&) -> asio::awaitable<void> {
          throw std::runtime_error("nobody catches this");
          co_return;
        });
        r.GET("/other", [](Context&) -> asio::awaitable<void> {
          // A thrown int has no what() text, so it covers the path where the report falls back to
          // "unknown exception".
          throw 42;
          co_return;
        });
      },
      options);
  struct Case {
    std::string path;
    std::string what;
  };
  const Case cases[] = {{"/std", "nobody catches this"}, {"/other", "unknown exception"}};
  for (const auto& c : cases) {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(Get(c.path)));
    EXPECT_EQ(client.ReadToEnd(), "") << c.path;
    // The peer's port tells this connection's report apart from those of other cases, so WaitFor
    // cannot return an earlier one.
    const std::string where =
        "http: unhandled exception serving 127.0.0.1:" + std::to_string(client.LocalPort());
    auto reported = log.WaitFor(where);
    ASSERT_TRUE(reported) << c.path;
    EXPECT_EQ(reported->where, where);
    EXPECT_EQ(reported->what, c.what);
  }
}

TEST(UnexpectedFailures, AThrowingCapReportIsReportedAndServingGoesOn) {
  UnexpectedLog log;
  ServerOptions options;
  // A single place, which the held connection takes, makes the next connection trigger the
  // callback.
  options.maxConnections = 1;
  options.onRefused = [](std::size_t) { throw std::runtime_error("cap report broke"); };
  options.onUnexpected = log.Handler();
  TestServer server(ServeX, options);
  RawClient held(server.Port());
  ASSERT_TRUE(held.Request(Get("/x")));
  RawClient over(server.Port());
  // The refusal must still reach the client although the callback throws. A missing answer becomes
  // an empty string, which fails the check without reading an absent value.
  EXPECT_TRUE(over.ReadToEnd().value_or("").starts_with("HTTP/1.1 503 "));
  auto reported = log.WaitFor("http: onRefused failed");
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->what, "cap report broke");
  auto again = held.Request(Get("/x"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "x");
}

TEST(UnexpectedFailures, GoToStandardErrorByDefaultWithoutAHandlerOrWhenItThrows) {
  // All three must end in the same line on standard error, so a report is not lost when no handler
  // is set or when the handler itself throws.
  const std::pair<std::string, UnexpectedHandler> handlers[] = {
      {"the default", ServerOptions{}.onUnexpected},
      {"none", nullptr},
      {"a throwing one",
       [](std::string_view, std::string_view) { throw std::runtime_error("reporter broke"); }},
  };
  for (const auto& [name, handler] : handlers) {
    detail::Reporter reporter(handler);
    ::testing::internal::CaptureStderr();
    detail::Reporter::Report(&reporter, "websocket: message handler failed", "boom");
    // Ends the capture and returns its text. Only one capture can be active at a time, so this
    // must happen before the next round starts another.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "websocket: message handler failed: boom\n")
        << name;
  }
  // A connection that no server started has no reporter.
  ::testing::internal::CaptureStderr();
  // This form takes the exception itself and extracts its text. The null reporter is valid because
  // Report is called without an object.
  detail::Reporter::Report(nullptr, "where", std::make_exception_ptr(std::runtime_error("what")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "where: what\n");
}

// ---------------------------------------------------------------------------------------------
// Hostile or broken requests

TEST(BadRequests, AreRefusedWithoutAffectingOtherConnections) {
  ServerOptions options;
  // Small limits keep the oversized cases short: 8000 header bytes exceed 4096, and a body of 5000
  // exceeds 1000.
  options.maxHeaderBytes = 4096;
  options.maxBodyBytes = 1000;
  TestServer server(
      [](Router& r) {
        r.GET("/ok", [](Context& c) -> asio::awaitable<void> {
          c.String(200, "ok");
          co_return;
        });
        r.POST("/upload", [](Context& c) -> asio::awaitable<void> {
          c.String(200, std::to_string(c.Req().Body().size()));
          co_return;
        });
      },
      options);

  // A slow client that never finishes its request holds only its own connection.
  RawClient slow(server.Port());
  // Stops inside a header value, so the server has to keep waiting for the rest while the cases
  // below run. The default request timeout must be longer than they take.
  ASSERT_TRUE(slow.Send("GET /ok HTTP/1.1\r\nHost: t\r\nX-Slow: "));

  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"HELLO\r\n\r\n", 400},
      {"GET /ok HTTP/1.1\r\n\r\n", 400},  // HTTP/1.1 without Host
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET ok HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET /ok HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", 400},
      {"GET /ok HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
      {"POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       413},
      {"GET /ok HTTP/2.0\r\nHost: t\r\n\r\n", 505},
  };
  for (const auto& c : cases) {
    RawClient client(server.Port());
    auto r = client.Request(c.request);
    ASSERT_TRUE(r) << c.request.substr(0, 60);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 60);
    EXPECT_EQ(r->Header("Connection"), "close");
    // Leftover bytes would be accepted here; only the close matters, since after a malformed
    // request the start of the next one cannot be found reliably.
    EXPECT_TRUE(client.ReadToEnd().has_value()) << "connection not closed";
  }

  RawClient good(server.Port());
  auto ok = good.Request(Get("/ok"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ok");
  // Exactly at the body limit, which is still allowed.
  auto upload = good.Request("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" +
                             std::string(1000, 'c'));
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->body, "1000");
  auto chunked = good.Request(
      "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "3");

  // The slow request completes whenever its client finishes it.
  ASSERT_TRUE(slow.Send("1\r\n\r\n"));
  auto late = slow.ReadResponse();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "ok");
}

TEST(ChunkedBodies, TheLastChunkMayArriveAByteAtATime) {
  TestServer server([](Router& r) {
    r.POST("/upload", [](Context& c) -> asio::awaitable<void> {
      c.String(200, c.Req().Body());
      co_return;
    });
  });
  // Beast's own read handed "0\r\n" and then one more byte to its parser, which aborted builds
  // with assertions; every piece here is its own segment.
  RawClient client(server.Port());
  const std::string pieces[] = {
      "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", "2\r\nok\r\n",
      "0\r\n", "\r", "\n"};
  for (const auto& piece : pieces) {
    ASSERT_TRUE(client.Send(piece));
    // The pause gives each piece time to arrive on its own. Without it several could be joined
    // into one read, and the split end of the body would not be tested.
    std::this_thread::sleep_for(50ms);
  }
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");

  // A trailer after the last chunk, and a second request on the same connection.
  ASSERT_TRUE(
      client.Send("POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"));
  std::this_thread::sleep_for(50ms);
  // The trailer name is cut after its first letter. At this point the server can tell that the
  // blank line has not come, but has no complete field yet, so it must go on reading.
  ASSERT_TRUE(client.Send("X"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.Send("-T: 1\r\n\r\n"));
  r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The zero-size chunk came first, so the body is empty, and the trailer must not be counted as
  // part of it.
  EXPECT_EQ(r->body, "");
}

TEST(BadRequests, ExpectContinueGetsAnInterimAnswer) {
  TestServer server([](Router& r) {
    r.POST("/upload", [](Context& c) -> asio::awaitable<void> {
      c.String(200, c.Req().Body());
      co_return;
    });
  });
  RawClient client(server.Port());
  // Sends the head only. The server has to answer before it waits for the body; otherwise each
  // side would wait for the other.
  ASSERT_TRUE(client.Send(
      "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // Reads just up to the blank line, so that the final response is left for ReadResponse() after
  // the body has been sent.
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("data"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "data");
}

// ---------------------------------------------------------------------------------------------
// Pieces without a server

TEST(ErrorFormatting, NumbersErrorsAndPrintsMeta) {
  std::vector<RequestError> errors{{"first failure", std::nullopt}, {"second", "detail"}};
  // Numbers start at 1 and are padded to two digits. The Meta line appears only for an error that
  // has a detail.
  EXPECT_EQ(FormatErrors(errors),
            "Error #01: first failure\nError #02: second\n     Meta: detail\n");
  EXPECT_EQ(FormatErrors({}), "");
}

TEST(RequestParsing, TargetsAndHeaders) {
  // In the absolute form the scheme and host are dropped from the path. The escaped slash is
  // decoded too, so "a%2Fb" can no longer be told apart from two path segments.
  auto r = Request::Make("GET", "http://example.com/a%2Fb?x=1", 1,
                         {{"Host", "example.com"}, {"X-Dup", "1"}, {"x-dup", "2"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Path(), "/a/b");
  EXPECT_EQ(r->RawQuery(), "x=1");
  EXPECT_EQ(r->Header("x-DUP"), "1");
  // Names that differ only in case belong to the same header: HeaderValues() returns both, where
  // Header() gives just the first.
  EXPECT_EQ(r->HeaderValues("X-Dup").size(), 2u);
  EXPECT_EQ(r->Header("Missing"), "");
  // Header() returns an empty string for a missing header, so this call is what tells missing from
  // empty.
  EXPECT_FALSE(r->HasHeader("Missing"));
  EXPECT_EQ(r->ProtocolVersion(), "1.1");

  // "*" is accepted as it stands, although other paths must begin with a slash, as the "relative"
  // case below shows.
  auto star = Request::Make("OPTIONS", "*", 1, {});
  ASSERT_TRUE(star);
  EXPECT_EQ(star->Path(), "*");

  // The escape is cut short after one digit, so the whole request is refused and the text is not
  // kept undecoded.
  EXPECT_FALSE(Request::Make("GET", "/%4", 1, {}));
  EXPECT_FALSE(Request::Make("GET", "relative", 1, {}));
}

TEST(StatusTexts, StandardPhrases) {
  EXPECT_EQ(StatusText(400), "Bad Request");
  EXPECT_EQ(StatusText(403), "Forbidden");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  // A code without a standard phrase gives an empty text, not an error.
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace platform::http
