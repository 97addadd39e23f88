/*
 * Checks the functions behind a WebSocket opening handshake in memory, without opening a socket.
 * Small inputs go straight to the key and Base64 functions, while the header and origin checks
 * read requests built by makeRequest, which lists headers in a fixed order and with repeats. The
 * tests share no state, so they can run in any order.
 */
#include "handshake.h"

#include <gtest/gtest.h>

namespace platform::http::detail {
namespace {

Request makeRequest(std::vector<std::pair<std::string, std::string>> headers) {
  auto r = Request::Make("GET", "/ws", 1, headers);
  EXPECT_TRUE(r);
  // Moves the request out of the local result; returning *r as it is would copy it.
  return std::move(*r);
}

TEST(Handshake, AcceptKeyMatchesTheRfcExample) {
  EXPECT_EQ(WebSocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, Base64) {
  // Inputs of one, two and three bytes cover both padding lengths and none: two '=' for "f", one
  // for "fo", none for "foo".
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
}

// Sixteen bytes encode to 24 characters: five groups of three give 20, and the last byte gives two
// more plus "==". Seventeen bytes also give 24 characters, so a length check alone would not be
// enough.
TEST(Handshake, ChallengeKeyMustBeBase64OfSixteenBytes) {
  EXPECT_TRUE(IsValidChallengeKey("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_TRUE(IsValidChallengeKey("AAAAAAAAAAAAAAAAAAAAAA=="));
  EXPECT_FALSE(IsValidChallengeKey(""));
  EXPECT_FALSE(IsValidChallengeKey("dGhlIHNhbXBsZSBub25jZQ"));    // no padding
  EXPECT_FALSE(IsValidChallengeKey("dGhlIHNhbXBsZSBub25j"));      // 15 bytes
  EXPECT_FALSE(IsValidChallengeKey("dGhlIHNhbXBsZSBub25jZSE="));  // 17 bytes
  EXPECT_FALSE(IsValidChallengeKey("dGhlIHNhbXBsZSBub25j!Q=="));  // not Base64
  EXPECT_FALSE(IsValidChallengeKey(" dGhlIHNhbXBsZSBub25jZQ=="));
}

TEST(Handshake, TokenListsAreSearchedInEveryValue) {
  auto r = makeRequest({{"Connection", "keep-alive, Upgrade"},
                        {"Upgrade", "h2c"},
                        {"upgrade", "WebSocket"},
                        {"X-Bad", "a b, websocket"}});
  EXPECT_TRUE(TokenListContains(r, "Connection", "upgrade"));
  EXPECT_TRUE(TokenListContains(r, "connection", "KEEP-ALIVE"));
  // The first Upgrade value has no match, so the search has to go on to the second, whose header
  // name and token differ in case.
  EXPECT_TRUE(TokenListContains(r, "Upgrade", "websocket"));
  EXPECT_FALSE(TokenListContains(r, "Connection", "close"));
  // A malformed element ends the search of that value.
  EXPECT_FALSE(TokenListContains(r, "X-Bad", "websocket"));
  EXPECT_FALSE(TokenListContains(r, "Missing", "x"));
}

TEST(Handshake, OriginHostParsing) {
  struct Case {
    std::string url;
    std::optional<std::string> host;  // nothing: a malformed URL
  };
  // An empty host is a valid result for text that names no host, such as "null"; an error is kept
  // for malformed URLs. User info is dropped, the port and letter case are kept, and %41 becomes
  // 'A'.
  const Case cases[] = {
      {"http://example.com", "example.com"},
      {"https://Example.com:8443/path?q#f", "Example.com:8443"},
      {"http://user:pw@host:1", "host:1"},
      {"http://[::1]:9000", "[::1]:9000"},
      {"null", ""},
      {"example.com", ""},
      {"http://host:port", std::nullopt},
      {"http://ho st", std::nullopt},
      {"http://host/%zz", std::nullopt},
      {"http://ho%41st", "hoAst"},
      {"://x", std::nullopt},
      {"http://[::1", std::nullopt},
      {std::string("http://a\x01"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto host = UrlHost(c.url);
    if (c.host) {
      ASSERT_TRUE(host) << c.url << ": " << host.error().message;
      EXPECT_EQ(*host, *c.host) << c.url;
    } else {
      // The message is evaluated only if the expectation fails, so *host is read only when there
      // is a value.
      EXPECT_FALSE(host) << c.url << " gave " << *host;
    }
  }
}

TEST(Handshake, SameOriginRule) {
  // A request without Origin passes. Otherwise host and port must both match, ignoring case: "svc"
  // does not equal "svc:8080".
  EXPECT_TRUE(CheckSameOrigin(makeRequest({{"Host", "svc:8080"}})));
  EXPECT_TRUE(CheckSameOrigin(makeRequest({{"Host", "svc:8080"}, {"Origin", "http://SVC:8080"}})));
  EXPECT_FALSE(CheckSameOrigin(makeRequest({{"Host", "svc:8080"}, {"Origin", "http://svc"}})));
  EXPECT_FALSE(CheckSameOrigin(makeRequest({{"Host", "svc"}, {"Origin", "http://evil"}})));
  EXPECT_FALSE(CheckSameOrigin(makeRequest({{"Host", "svc"}, {"Origin", "null"}})));
  EXPECT_FALSE(CheckSameOrigin(makeRequest({{"Host", "svc"}, {"Origin", "http://svc/%zz"}})));
  // Only the first Origin counts.
  EXPECT_TRUE(CheckSameOrigin(
      makeRequest({{"Host", "svc"}, {"Origin", "http://svc"}, {"Origin", "http://evil"}})));
}

}  // namespace
}  // namespace platform::http::detail
