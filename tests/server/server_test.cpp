// initHTTPServer as main runs it: the listen address from `port`, the routes, token admission
// against the directory on a real MariaDB, and the health route against a real redis-server.
#include <gtest/gtest.h>

#include "platform/testing/ports.h"
#include "session/session_test_util.h"

namespace {

using namespace slideshow::testing;

using platform::testing::FreeLoopbackPort;

// Sends one request on a new connection and returns the status and body of the answer.
struct Answer {
  int status = 0;
  std::string body;
};
std::optional<Answer> Request(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string data;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (data.size() < 12) return std::nullopt;
  Answer a;
  a.status = std::stoi(data.substr(9, 3));
  const auto end = data.find("\r\n\r\n");
  if (end != std::string::npos) a.body = data.substr(end + 4);
  return a;
}

std::string Get(const std::string& target, const std::string& headers = "",
                const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
         "\r\n";
}

class HttpServer : public test_support::RedisSuite {
 protected:
  void SetUp() override {
    if (!env_.UseLocalMariadb()) GTEST_SKIP() << test_support::NoMariadb;
    env_.UseRedis(Redis());
  }
  void TearDown() override { runner_.Stop(); }

  // Runs initHTTPServer with `port` set to `address`; the future is ready when it returns.
  // `listening` is called once the address is listened on.
  std::future<void> Start(const std::string& address, std::function<void()> listening = {}) {
    env_.Vars().Set("port", address);
    return asio::co_spawn(runner_.Context(),
                          slideshow::initHTTPServer(runner_.Context(), hub_, std::move(listening)),
                          asio::use_future);
  }
  // Serves on a free loopback port and waits until it answers.
  std::uint16_t StartServing() {
    const std::uint16_t port = FreeLoopbackPort();
    serving_ = Start("127.0.0.1:" + std::to_string(port), [this] { listened_.store(true); });
    EXPECT_TRUE(Eventually([&] { return Request(port, Get("/")).has_value(); }))
        << "the server never answered";
    EXPECT_TRUE(listened_.load());
    return port;
  }

  LogCapture log_;
  Runner runner_{2};
  // After the runner: the shared clients go while their io_context still exists.
  test_support::ServiceEnv env_;
  // Sessions it still holds (no dispatch loop takes them) go while their io_context, and its
  // timer service, still exists.
  slideshow::Hub hub_{runner_.Executor(), slideshow::DefaultHubOptions()};
  std::future<void> serving_;
  std::atomic<bool> listened_{false};
};

TEST_F(HttpServer, AdmissionByToken) {
  const std::uint16_t port = StartServing();
  const auto row = AddClient(runner_, 601, "Front desk");
  struct Case {
    std::string name;
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"absent header", "", 400},
      {"empty value", "slideshowAuth:\r\n", 400},
      {"blanks and tabs", "slideshowAuth:  \t \r\n", 400},
      {"unknown token", "slideshowAuth: no-such-token\r\n", 401},
      {"token with blanks around it is looked up as sent", "slideshowAuth: x" + row.Token + "\r\n",
       401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Request(port, Get("/slideshow/connect", c.headers));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, "");
  }
  EXPECT_TRUE(log_.Errors().empty());

  // The header name matches in any letter case; the admitted client gets its session.
  for (const std::string name : {"slideshowauth", "SLIDESHOWAUTH"}) {
    SCOPED_TRACE(name);
    WsClient client(port, name + ": " + row.Token + "\r\n");
    ASSERT_EQ(client.Status(), 101);
    ASSERT_TRUE(Eventually([&] {
      return log_.Count("Client " + std::to_string(row.ID) + " for FB 601 connected!") >= 1;
    }));
    ASSERT_TRUE(client.SendFrame(kClose, ClosePayload(1000)));
    ASSERT_TRUE(client.FramesUntilEnd().has_value());
  }
  ASSERT_TRUE(Eventually(
      [&] { return log_.Count("Client " + std::to_string(row.ID) + " disconnecting") == 2; }));
}

TEST_F(HttpServer, DirectoryFailureDuringAdmissionIs500WithOneErrorLine) {
  const std::uint16_t port = StartServing();
  // A database nobody listens on.
  env_.Vars().Set("HALVERIN_DB_URL", "tcp(127.0.0.1:" + std::to_string(FreeLoopbackPort()) + ")");
  slideshow::database::ResetPoolsForTesting();
  auto answer = Request(port, Get("/slideshow/connect", "slideshowAuth: some-token\r\n"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "");
  EXPECT_EQ(CountStartingWith(log_.Errors(), "Error getting slideshow client via token. Error "),
            1u);
}

TEST_F(HttpServer, HealthPingsRedis) {
  const std::uint16_t port = StartServing();
  auto healthy = Request(port, Get("/"));
  ASSERT_TRUE(healthy.has_value());
  EXPECT_EQ(healthy->status, 200);
  EXPECT_EQ(healthy->body, "");

  Redis().Stop();
  auto unhealthy = Request(port, Get("/"));
  Redis().Restart();
  ASSERT_TRUE(unhealthy.has_value());
  EXPECT_EQ(unhealthy->status, 500);
  EXPECT_EQ(unhealthy->body, "");
  EXPECT_EQ(CountStartingWith(log_.Info(), "Error connecting to redis. Error "), 1u);
}

TEST_F(HttpServer, OtherRequestsAreNotFoundOrRedirected) {
  const std::uint16_t port = StartServing();
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {Get("/slideshow"), 404, "404 page not found"},
      {Get("/slideshow/connect", "slideshowAuth: t\r\n", "POST"), 404, "404 page not found"},
      {Get("/", "", "HEAD"), 404, ""},
      {Get("/slideshow/connect/"), 301, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto answer = Request(port, c.request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(answer->body, c.body);
    }
  }
}

TEST_F(HttpServer, AnUnusableAddressEndsServingAtOnce) {
  for (const std::string address : {"9000", "127.0.0.1:notaport"}) {
    SCOPED_TRACE(address);
    std::atomic<bool> listened{false};
    auto served = Start(address, [&] { listened.store(true); });
    ASSERT_EQ(served.wait_for(WaitLimit), std::future_status::ready);
    served.get();
    EXPECT_FALSE(listened.load());
  }
  // One ERROR each that says why; nothing else.
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, platform::log::Level::Error);
    EXPECT_EQ(line.text, "HTTP server could not listen");
  }
}

}  // namespace
