#include "middleware_test_util.h"

namespace slideshow::middleware::testing {
namespace {

using platform::http::testing::Get;
using platform::http::testing::RawClient;

const std::vector<std::string> PanicKeys = {"error", "method", "path", "route", "ip", "stack"};

// Index of the first record with `msg`, or the record count.
std::size_t IndexOf(const std::vector<slog::Record>& records, std::string_view msg) {
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].message == msg) return i;
  return records.size();
}

TEST_F(MiddlewareTest, FailureIsLoggedAndAnsweredWith500Json) {
  RawClient client(Port());
  auto response = client.Request(
      "GET /throw?secret=1 HTTP/1.1\r\nHost: test\r\nX-Real-IP: 198.51.100.4\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(response->body, R"({"error":"Internal server error"})");

  auto access = sink_->WaitFor("HTTP request").at(0);
  auto records = sink_->Records();
  const auto panicAt = IndexOf(records, "Panic recovered");
  ASSERT_LT(panicAt, records.size());
  EXPECT_LT(panicAt, IndexOf(records, "HTTP request"));

  const auto& panic = records[panicAt];
  EXPECT_EQ(panic.level, slog::Level::Error);
  EXPECT_EQ(Keys(panic), PanicKeys);
  EXPECT_EQ(Str(panic, "error"), "boom <&> \"quoted\"");
  EXPECT_EQ(Str(panic, "method"), "GET");
  EXPECT_EQ(Str(panic, "path"), "/throw");
  EXPECT_EQ(Str(panic, "route"), "/throw");
  EXPECT_EQ(Str(panic, "ip"), "198.51.100.4");
  const auto stack = Str(panic, "stack");
  EXPECT_NE(stack.find('\n'), std::string::npos) << stack;
  // Frames are named and demangled; the request's task runs under the io_context.
  EXPECT_NE(stack.find("boost::asio::detail::awaitable_frame_base"), std::string::npos) << stack;
  EXPECT_EQ(stack.find("_ZN"), std::string::npos) << stack;
  EXPECT_LT(stack.size(), 16u * 1024) << stack;

  EXPECT_EQ(access.level, slog::Level::Error);
  EXPECT_EQ(Find(access, "status")->Int(), 500);
  EXPECT_EQ(Str(access, "query_params"), "secret");

  // The same connection and a new one still serve.
  auto again = client.Request(Get("/"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  RawClient other(Port());
  auto third = other.Request(Get("/"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(sink_->WaitFor("HTTP request", 3).size(), 3u);
}

TEST_F(MiddlewareTest, ErrorValueByKindOfFailure) {
  struct Case {
    std::string target;
    std::string headers;
    std::string error;
    std::string route;
  };
  const std::vector<Case> cases = {
      {"/throw-int", "", "unknown exception", "/throw-int"},
      {"/throw-text", "", "plain text failure", "/throw-text"},
      {"/slideshow/connect", "slideshowAuth: throw\r\n", "directory exploded",
       "/slideshow/connect"},
  };
  RawClient client(Port());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto response = client.Request(Get(c.target, c.headers));
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->status, 500) << c.target;
    EXPECT_EQ(response->body, R"({"error":"Internal server error"})");
    auto panics = sink_->WaitFor("Panic recovered", i + 1);
    ASSERT_EQ(panics.size(), i + 1);
    EXPECT_EQ(Str(panics[i], "error"), c.error);
    EXPECT_EQ(Str(panics[i], "route"), c.route);
  }
}

TEST_F(MiddlewareTest, FailureAfterTakeOverKeepsStatusAndCollectsWriteError) {
  RawClient client(Port());
  ASSERT_TRUE(client.Send(Get("/slideshow/connect",
                              "slideshowAuth: good\r\nX-After-Upgrade: throw\r\n"
                              "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")));
  auto rest = client.ReadToEnd();
  ASSERT_TRUE(rest);
  // The upgrade answer and nothing after it: no JSON body on the taken-over connection.
  EXPECT_EQ(rest->rfind("HTTP/1.1 101 ", 0), 0u) << *rest;
  EXPECT_EQ(rest->find("Internal server error"), std::string::npos) << *rest;

  auto panic = sink_->WaitFor("Panic recovered").at(0);
  EXPECT_EQ(Str(panic, "error"), "writer exploded");
  auto access = sink_->WaitFor("HTTP request").at(0);
  EXPECT_EQ(Find(access, "status")->Int(), 200);
  EXPECT_EQ(access.level, slog::Level::Info);
  auto keys =
      std::vector<std::string>{"status", "method", "path", "route", "ip", "latency", "user_agent"};
  keys.push_back("errors");
  EXPECT_EQ(Keys(access), keys);
  EXPECT_EQ(Str(access, "errors"), "Error #01: http: connection has been taken over\n");
}

TEST_F(MiddlewareTest, FailureIsRecordedOnARecordingSpan) {
  RawClient client(Port());
  auto response = client.Request(Get("/throw", "X-Test-Span: recording\r\n"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 500);
  auto panic = sink_->WaitFor("Panic recovered").at(0);
  auto keys = PanicKeys;
  keys.push_back("trace_id");
  keys.push_back("span_id");
  EXPECT_EQ(Keys(panic), keys);
  EXPECT_EQ(Str(panic, "trace_id"), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(Str(panic, "span_id"), "00f067aa0ba902b7");
  auto access = sink_->WaitFor("HTTP request").at(0);
  EXPECT_EQ(Str(access, "trace_id"), "4bf92f3577b34da6a3ce929d0e0e4736");

  std::lock_guard lock(span_->mu_);
  ASSERT_EQ(span_->events.size(), 1u);
  EXPECT_EQ(span_->events[0].first, "exception");
  const auto& attrs = span_->events[0].second;
  const auto* message = platform::otel::FindAttribute(attrs, "exception.message");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(*message->If<std::string>(), "panic: boom <&> \"quoted\"");
  const auto* stack = platform::otel::FindAttribute(attrs, "exception.stacktrace");
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(*stack->If<std::string>(), Str(panic, "stack"));
  const auto* type = platform::otel::FindAttribute(attrs, "exception.type");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(*type->If<std::string>(), "std::runtime_error");
  EXPECT_EQ(span_->status, platform::otel::StatusCode::Error);
  EXPECT_EQ(span_->statusDescription, "panic recovered");
}

TEST_F(MiddlewareTest, RemoteParentGivesIdsButNothingIsRecorded) {
  RawClient client(Port());
  auto response = client.Request(Get("/throw", "X-Test-Span: remote\r\n"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 500);
  auto panic = sink_->WaitFor("Panic recovered").at(0);
  EXPECT_EQ(Str(panic, "trace_id"), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(Str(panic, "span_id"), "00f067aa0ba902b7");
  std::lock_guard lock(span_->mu_);
  EXPECT_TRUE(span_->events.empty());
}

}  // namespace
}  // namespace slideshow::middleware::testing
