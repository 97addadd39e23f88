// An HTTP request as a display or the load balancer sends it: the head read by the parser the
// server uses, the request built from it, and the WebSocket handshake checks on its headers.
// The same bytes are also taken as a request target and header lines directly, to reach
// Request::Make with bytes the HTTP parser would refuse.
//
// Properties: the target, path and query agree with a plain reading of the target; header
// lookups find the first value of a case-insensitive name; the origin check passes only with
// no Origin or one whose host is the Host header; a valid challenge key is 16 bytes of Base64;
// the accept key is Base64 of the SHA-1 that OpenSSL computes; the UTF-8 check agrees with an
// independent one; Base64 decodes back.
#include <openssl/sha.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "handshake.h"
#include "platform/http/request.h"
#include "platform/text.h"

namespace http = platform::http;
namespace detail = platform::http::detail;
namespace bhttp = boost::beast::http;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      return std::nullopt;
    }
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

std::optional<std::string> base64Decoded(std::string_view s) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char c : s) {
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return std::nullopt;
    auto v = alphabet.find(c);
    if (v == std::string::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (pad > 2) return std::nullopt;
  return out;
}

std::string acceptKeyByOpenSsl(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return detail::Base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

void checkRequest(const http::Request& r, std::string_view method, std::string_view target,
                  const Headers& headers) {
  FUZZ_CHECK(r.Method() == method);
  FUZZ_CHECK(r.Target() == target);
  if (!target.empty() && target.front() == '/') {
    const auto q = target.find('?');
    FUZZ_CHECK(r.Path() == percentDecoded(target.substr(0, q)));
    FUZZ_CHECK(r.RawQuery() == (q == std::string_view::npos ? "" : target.substr(q + 1)));
  }
  FUZZ_CHECK(r.HeaderCount() == headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    FUZZ_CHECK(r.HeaderAt(i).name == headers[i].first);
    FUZZ_CHECK(r.HeaderAt(i).value == headers[i].second);
    // The first header of that name, whatever its case, gives the value.
    std::size_t first = 0;
    while (!platform::text::EqualsIgnoreCase(headers[first].first, headers[i].first)) ++first;
    FUZZ_CHECK(r.Header(headers[i].first) == headers[first].second);
    FUZZ_CHECK(r.HasHeader(headers[i].first));
  }

  // The handshake checks.
  for (const char* name : {"Connection", "Upgrade", "Sec-Websocket-Version"}) {
    for (const char* token : {"upgrade", "websocket", "13"}) {
      if (!detail::TokenListContains(r, name, token)) continue;
      bool somewhere = false;
      for (std::string_view v : r.HeaderValues(name)) {
        for (std::size_t i = 0; i + std::strlen(token) <= v.size() && !somewhere; ++i) {
          somewhere = platform::text::EqualsIgnoreCase(v.substr(i, std::strlen(token)), token);
        }
      }
      FUZZ_CHECK(somewhere);
    }
  }
  if (detail::CheckSameOrigin(r) && r.HasHeader("Origin")) {
    auto host = detail::UrlHost(r.Header("Origin"));
    FUZZ_CHECK(host && platform::text::EqualsIgnoreCase(*host, r.Host()));
  }
  const std::string_view key = r.Header("Sec-Websocket-Key");
  if (detail::IsValidChallengeKey(key)) {
    auto raw = base64Decoded(key);
    FUZZ_CHECK(raw && raw->size() == 16);
  }
}

void checkPieces(std::string_view text) {
  FUZZ_CHECK(platform::text::IsValidUtf8(text) == fuzz::IsWellFormedUtf8(text));
  const std::string encoded = detail::Base64Encode(text);
  FUZZ_CHECK(encoded.size() == (text.size() + 2) / 3 * 4);
  FUZZ_CHECK(base64Decoded(encoded) == std::string(text));
  FUZZ_CHECK(detail::WebSocketAcceptKey(text) == acceptKeyByOpenSsl(text));
  auto host = detail::UrlHost(text);
  if (host) FUZZ_CHECK(host->size() <= text.size());
}

// Through the parser the server reads requests with, and its limits, the bytes arriving in
// pieces of the fuzzer's choosing and handed over as the server does: after need_more only once
// more bytes have come, and the rest of a chunked body only once five bytes of it are at hand
// (Beast 1.81's parser asserts on fewer after the last chunk's "0\r\n"; see the server's
// readBody). An assertion here means that rule is not enough.
void viaHttpParser(std::string_view bytes, std::uint8_t split) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(8 * 1024);
  std::string buffer;
  std::uint32_t state = split * 2654435761u + 1;
  boost::system::error_code ec;
  while (!parser.is_done()) {
    if (bytes.empty()) return;  // the peer stopped sending
    std::size_t n = bytes.size();
    if (split != 0) {
      state = state * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, 1 + (state >> 16) % 64);
    }
    buffer.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    while (!buffer.empty()) {
      if (parser.is_header_done() && parser.chunked() && buffer.size() < 5) break;
      const std::size_t used = parser.put(boost::asio::buffer(buffer), ec);
      buffer.erase(0, used);
      if (parser.is_done()) break;
      if (ec && ec != bhttp::error::need_more) return;
      if (ec || used == 0) break;
    }
  }
  auto& message = parser.get();
  Headers headers;
  for (const auto& field : message) {
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  const std::string method(message.method_string());
  const std::string target(message.target());
  auto request = http::Request::Make(method, target, message.version() % 10, headers,
                                     std::move(message.body()));
  if (request) checkRequest(*request, method, target, headers);
}

// The first line as the target, the rest as "name:value" lines.
void direct(fuzz::Input in) {
  const std::string_view target = in.Field('\n');
  Headers headers;
  while (!in.Empty()) {
    std::string_view line = in.Field('\n');
    const auto colon = line.find(':');
    headers.emplace_back(
        std::string(line.substr(0, colon)),
        colon == std::string_view::npos ? "" : std::string(line.substr(colon + 1)));
  }
  auto request = http::Request::Make("GET", target, 1, headers);
  if (request) checkRequest(*request, "GET", target, headers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  viaHttpParser(text, size > 0 ? data[size - 1] : 0);
  direct(fuzz::Input(data, size));
  checkPieces(text);
  return 0;
}
