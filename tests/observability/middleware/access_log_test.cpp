/*
 * Sends raw HTTP requests to a running test server and checks the access log record that each one
 * leaves in the fixture's sink. The tests cover the level, the order of the fields, decoding,
 * latency, trace ids and the moment a record is written. They wait on the sink after reading the
 * response, so they do not depend on which of the two comes first. The query name helper is tested
 * directly, without a server.
 */
#include <regex>

#include "middleware_test_util.h"

namespace slideshow::middleware::testing {
namespace {

using platform::http::testing::Get;
using platform::http::testing::RawClient;

// The order counts: tests compare it with the keys of a record as a list, and append the optional
// keys at the end.
const std::vector<std::string> BaseKeys = {"status", "method",  "path",      "route",
                                           "ip",     "latency", "user_agent"};

// In the first case the names are b, a, b, an empty one, another empty one and c. Dropping the
// empty ones and the repeat and sorting the rest gives "a,b,c". Values never appear in the result,
// so "token=secret" leaves only "token". Sorting is by byte, which puts "B" and "Z" before "a".
TEST(QueryParamNames, NamesAreDistinctSortedAndUndecoded) {
  struct Case {
    std::string raw;
    std::string names;
  };
  const std::vector<Case> cases = {
      {"b=2&a=1&b=3&=x&&c", "a,b,c"},
      {"x%20y=1&x+y=2", "x%20y,x+y"},
      {"", ""},
      {"&&&", ""},
      {"=only-a-value", ""},
      {"solo", "solo"},
      {"a=1=2&a", "a"},
      {"Z=1&a=1&B", "B,Z,a"},
      {"token=secret&x=", "token,x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryParamNames(c.raw), c.names) << "query: " << c.raw;
  }
}

// Status 200 gives Info, the 4xx cases give Warn and 500 gives Error. The route is empty when
// nothing matched, which includes a POST to a path that is served for GET.
TEST_F(MiddlewareTest, LevelFollowsStatus) {
  struct Case {
    std::string request;
    int status;
    slog::Level level;
    std::string route;
  };
  const std::vector<Case> cases = {
      {Get("/slideshow/connect", "slideshowAuth: unknown\r\n"), 401, slog::Level::Warn,
       "/slideshow/connect"},
      {Get("/slideshow/connect"), 400, slog::Level::Warn, "/slideshow/connect"},
      {Get("/no/such/path"), 404, slog::Level::Warn, ""},
      {"POST /slideshow/connect HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\n\r\n", 404,
       slog::Level::Warn, ""},
      {Get("/", "X-Redis: down\r\n"), 500, slog::Level::Error, "/"},
      {Get("/"), 200, slog::Level::Info, "/"},
  };
  // One connection carries all the requests, so it must stay usable after each error response too.
  RawClient client(Port());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto response = client.Request(c.request);
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->status, c.status) << c.request;
    auto records = sink_->WaitFor("HTTP request", i + 1);
    // The sink keeps earlier records, so an exact count of i + 1 means one record per request, and
    // index i is the newest.
    ASSERT_EQ(records.size(), i + 1) << c.request;
    const auto& rec = records[i];
    EXPECT_EQ(rec.level, c.level) << c.request;
    EXPECT_EQ(Keys(rec), BaseKeys) << c.request;  // no query, no trace, no errors
    EXPECT_EQ(Find(rec, "status")->Int(), c.status);
    EXPECT_EQ(Str(rec, "route"), c.route) << c.request;
  }
}

TEST_F(MiddlewareTest, RecordCarriesRequestFieldsInOrder) {
  RawClient client(Port());
  auto response = client.Request(
      "GET /slideshow/connect?b=2&a=1&b=3&=x&&c HTTP/1.1\r\nHost: test\r\n"
      "slideshowAuth: unknown\r\nX-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n"
      "User-Agent: display/1.0\r\n\r\n");
  ASSERT_TRUE(response);
  ASSERT_EQ(response->status, 401);

  auto records = sink_->WaitFor("HTTP request");
  ASSERT_EQ(records.size(), 1u);
  const auto& rec = records[0];
  auto keys = BaseKeys;
  keys.push_back("query_params");
  EXPECT_EQ(Keys(rec), keys);
  EXPECT_EQ(Find(rec, "status")->kind(), slog::Value::Kind::Int);
  EXPECT_EQ(Str(rec, "method"), "GET");
  EXPECT_EQ(Str(rec, "path"), "/slideshow/connect");
  EXPECT_EQ(Str(rec, "route"), "/slideshow/connect");
  // The first X-Forwarded-For entry wins over later ones and over the peer address. Without the
  // header the peer address is logged, as the next test shows.
  EXPECT_EQ(Str(rec, "ip"), "203.0.113.7");
  EXPECT_EQ(Find(rec, "latency")->kind(), slog::Value::Kind::Duration);
  EXPECT_EQ(Str(rec, "user_agent"), "display/1.0");
  EXPECT_EQ(Str(rec, "query_params"), "a,b,c");
  // The logger gets no request context: no trace fields of its own.
  EXPECT_TRUE(rec.source.has_value());
}

// The path is logged decoded, but the query names stay as sent: "%20" becomes a space in one and
// is kept in the other.
TEST_F(MiddlewareTest, PathIsDecodedAndAbsentUserAgentIsEmpty) {
  RawClient client(Port());
  auto response = client.Request("GET /a%20b?x%20y=1&x+y=2 HTTP/1.1\r\nHost: test\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  // at(0) throws if no record came in time, so the test fails there instead of reading past the
  // end.
  auto rec = sink_->WaitFor("HTTP request").at(0);
  EXPECT_EQ(Str(rec, "path"), "/a b");
  EXPECT_EQ(Str(rec, "user_agent"), "");
  EXPECT_EQ(Str(rec, "ip"), "127.0.0.1");
  EXPECT_EQ(Str(rec, "query_params"), "x%20y,x+y");
}

TEST_F(MiddlewareTest, LatencyCoversTheHandlersAndIsWrittenAsNanoseconds) {
  RawClient client(Port());
  auto response = client.Request(Get("/wait"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  auto rec = sink_->WaitFor("HTTP request").at(0);
  const auto* latency = Find(rec, "latency");
  ASSERT_NE(latency, nullptr);
  ASSERT_EQ(latency->kind(), slog::Value::Kind::Duration);
  // Only a lower bound is checked, because a busy machine can make the request take longer.
  EXPECT_GE(latency->Duration(), std::chrono::milliseconds(50));

  // In the JSON line, an integer count of nanoseconds.
  auto json = slog::NewJsonHandler(slog::Stderr(), {});
  std::string line;
  // Encode puts the line into the string, where the test can search it.
  json->Encode(line, rec);
  std::smatch m;
  // Digits followed directly by a comma: a quoted value, a fraction or a unit suffix would not
  // match.
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"("latency":([0-9]+),)"))) << line;
  EXPECT_EQ(std::stoll(m[1].str()), latency->Duration().count());
  EXPECT_NE(line.find(R"("msg":"HTTP request","status":200,"method":"GET","path":"/wait")"),
            std::string::npos)
      << line;
}

TEST_F(MiddlewareTest, TraceIdsComeFromTheRequestSpan) {
  RawClient client(Port());
  // Counts over both modes because the sink is not emptied between them; back() is then the record
  // of the current request.
  std::size_t seen = 0;
  for (std::string mode : {"recording", "remote"}) {
    auto response = client.Request(Get("/", "X-Test-Span: " + mode + "\r\n"));
    ASSERT_TRUE(response);
    auto rec = sink_->WaitFor("HTTP request", ++seen).back();
    auto keys = BaseKeys;
    keys.push_back("trace_id");
    keys.push_back("span_id");
    // The trace fields follow the base keys, and both kinds of span must give the same ids.
    EXPECT_EQ(Keys(rec), keys) << mode;
    EXPECT_EQ(Str(rec, "trace_id"), "4bf92f3577b34da6a3ce929d0e0e4736") << mode;
    EXPECT_EQ(Str(rec, "span_id"), "00f067aa0ba902b7") << mode;
  }
  // Nothing is recorded on a span by a request that did not fail.
  std::lock_guard lock(span_->mu_);
  EXPECT_TRUE(span_->events.empty());
  EXPECT_EQ(span_->status, platform::otel::StatusCode::Unset);
}

// An upgraded connection gets its record when the session is over, not when the 101 response goes
// out.
TEST_F(MiddlewareTest, SessionIsLoggedWhenItEndsWithStatus200) {
  RawClient client(Port());
  ASSERT_TRUE(client.Send(Get("/slideshow/connect",
                              "slideshowAuth: good\r\nConnection: Upgrade\r\n"
                              "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")));
  auto head = client.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->rfind("HTTP/1.1 101 ", 0), 0u) << *head;
  // The record waits for the session: the handler is still reading.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sink_->Records().empty());

  // Opcode 8 is a WebSocket close frame. Its payload is the status code in network byte order: 3 *
  // 256 + 232 = 1000, normal closure.
  auto close = platform::http::testing::EncodeClientFrame({.opcode = 8, .payload = "\x03\xe8"});
  ASSERT_TRUE(client.Send(close));
  auto rec = sink_->WaitFor("HTTP request").at(0);
  // The log says 200 although the client saw 101 on the wire.
  EXPECT_EQ(Find(rec, "status")->Int(), 200);
  EXPECT_EQ(rec.level, slog::Level::Info);
  EXPECT_EQ(Str(rec, "route"), "/slideshow/connect");
  EXPECT_EQ(Keys(rec), BaseKeys);
}

}  // namespace
}  // namespace slideshow::middleware::testing
