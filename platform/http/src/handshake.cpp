/*
 * Supplies the checks and the computed answer for a WebSocket opening handshake. Header tokens and
 * the shape of the challenge key are tested here, and WebSocketAcceptKey passes the key through
 * sha1 and Base64Encode to form the reply. CheckSameOrigin relies on UrlHost, which parses a URL
 * only as far as its host requires and fails on malformed input. The functions keep no state
 * between calls, so they can be used in any order.
 */
#include "handshake.h"

#include <array>
#include <cstdint>
#include <utility>

#include "platform/text.h"

namespace platform::http::detail {

namespace {

constexpr std::string_view Base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Fixed by the WebSocket protocol: clients append the same text when they verify the answer, so
// changing it breaks the handshake.
constexpr std::string_view WebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Plain SHA-1, the hash the WebSocket protocol prescribes for the accept key. It copies the input
// because padding has to be appended.
std::array<std::uint8_t, 20> sha1(std::string_view data) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  std::string msg(data);
  std::uint64_t bitLength = static_cast<std::uint64_t>(data.size()) * 8;
  // Padding is one 0x80 byte, zeros up to 56 modulo 64, then the unpadded length in bits as eight
  // bytes. A 24-character key plus the 36-character GUID makes 60 bytes, which leaves no room for
  // the length in the first block, so the message grows to 128 bytes and two rounds of the loop.
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>((bitLength >> (i * 8)) & 0xff));
  for (std::size_t chunk = 0; chunk < msg.size(); chunk += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      // Read as unsigned bytes, most significant first, so that values from 0x80 up are not
      // sign-extended and the host's byte order does not matter.
      const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + chunk + 4 * i);
      w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
             (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    // Adding to the earlier state carries each block's result into the next one.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::array<std::uint8_t, 20> out{};
  for (int i = 0; i < 5; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(h[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(h[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(h[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(h[i]);
  }
  return out;
}

// Two hex digits must follow a percent sign: "%41" passes, "%4" and "%zz" do not. Text without
// escapes passes, as does an empty string.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || text::HexValue(s[i + 1]) < 0 || text::HexValue(s[i + 2]) < 0) {
      return false;
    }
    i += 2;
  }
  return true;
}

// Applied to the host before decoding, which is why the percent sign is in the set; PercentDecode
// has already had its say on the escapes themselves.
bool validHostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

// Expects the colon to be part of the argument. Nothing at all and a lone ":" both pass; the
// number's range is not looked at.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Looks through each value of a repeated header, so "keep-alive, Upgrade" contains "upgrade". An
// empty or malformed item ends the scan of its own value only; items before it were already
// compared, and the next value is still tried.
bool TokenListContains(const Request& request, std::string_view name, std::string_view token) {
  for (std::string_view value : request.HeaderValues(name)) {
    std::string_view s = value;
    for (;;) {
      s = text::TrimBlanks(s);
      std::size_t n = 0;
      while (n < s.size() && isTokenChar(s[n])) ++n;
      if (n == 0) break;
      std::string_view t = s.substr(0, n);
      s = text::TrimBlanks(s.substr(n));
      // Tested before the comparison, so a token followed by anything but a comma, such as
      // "upgrade/1", does not count as a match.
      if (!s.empty() && s.front() != ',') break;
      if (text::EqualsIgnoreCase(t, token)) return true;
      if (s.empty()) break;
      s.remove_prefix(1);
    }
  }
  return false;
}

// Checks the encoded form alone: length, padding and alphabet. The key is not decoded.
bool IsValidChallengeKey(std::string_view key) {
  // 16 bytes encode to 22 significant characters and two pads.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    if (Base64Alphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Three bytes become four characters, with the last group padded. The 20 bytes of a SHA-1 digest
// make six full groups and two left over, 28 characters, exactly what is reserved.
std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char so that a byte from 0x80 up does not spread sign bits into its
  // neighbours.
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += Base64Alphabet[(v >> 18) & 63];
    out += Base64Alphabet[(v >> 12) & 63];
    out += Base64Alphabet[(v >> 6) & 63];
    out += Base64Alphabet[v & 63];
  }
  // One byte left fills two characters and takes two pads; two bytes fill three and take one. The
  // missing low bits are zero.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += Base64Alphabet[(v >> 18) & 63];
    out += Base64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += Base64Alphabet[(v >> 18) & 63];
    out += Base64Alphabet[(v >> 12) & 63];
    out += Base64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Hashes the key's Base64 text as received, not the 16 bytes it stands for. The digest is passed
// on with its size because it may contain zero bytes.
std::string WebSocketAcceptKey(std::string_view key) {
  std::string input(key);
  input += WebSocketGuid;
  auto digest = sha1(input);
  return Base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<std::string> UrlHost(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return Fail("invalid control character in URL", ErrorKind::Protocol);
  }
  // Fragment and query do not take part in the host.
  std::string_view rest = url.substr(0, url.find('#'));
  // Scheme.
  std::size_t i = 0;
  // Stops at the first character a scheme cannot hold; only a colon found there makes the part
  // before it a scheme. Digits, plus, minus and dot count from the second character on, so "1a:b"
  // is treated as having no scheme and fails on its colon.
  while (i < rest.size()) {
    char c = rest[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (alpha || (i > 0 && other)) {
      ++i;
      continue;
    }
    break;
  }
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return Fail("missing protocol scheme", ErrorKind::Protocol);
    rest = rest.substr(i + 1);
  } else if (!rest.empty() && rest.front() == ':') {
    return Fail("missing protocol scheme", ErrorKind::Protocol);
  } else {
    // No scheme: a relative reference, whose first segment may not hold a colon.
    auto firstSegment = rest.substr(0, rest.find_first_of("/?"));
    if (firstSegment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon", ErrorKind::Protocol);
    }
  }
  // The query is cut off before the search for "//", "/" and "@", so none of these inside a query
  // can be taken for part of the authority.
  auto query = rest.find('?');
  std::string_view beforeQuery = rest.substr(0, query);
  std::string host;
  if (beforeQuery.substr(0, 2) == "//") {
    std::string_view authority = beforeQuery.substr(2);
    auto slash = authority.find('/');
    std::string_view path =
        slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (!validEscapes(path)) return Fail("invalid URL escape in path", ErrorKind::Protocol);
    // The last "@" ends the user information, so an earlier one stays out of the host.
    auto at = authority.rfind('@');
    std::string_view h = at == std::string_view::npos ? authority : authority.substr(at + 1);
    // An IPv6 literal has colons of its own, so a port is looked for only after the closing
    // bracket.
    if (!h.empty() && h.front() == '[') {
      auto close = h.find(']');
      if (close == std::string_view::npos) return Fail("missing ']' in host", ErrorKind::Protocol);
      if (!validOptionalPort(h.substr(close + 1))) {
        return Fail("invalid port after host", ErrorKind::Protocol);
      }
    } else {
      // Without brackets the last colon starts the port: "h:81" passes and "h:x" fails.
      auto colon = h.rfind(':');
      if (colon != std::string_view::npos && !validOptionalPort(h.substr(colon))) {
        return Fail("invalid port after host", ErrorKind::Protocol);
      }
    }
    // Percent-escapes in the host stand for their bytes.
    auto decoded = text::PercentDecode(h);
    if (!decoded) return Fail("invalid URL escape in host", ErrorKind::Protocol);
    for (char c : h) {
      if (!validHostChar(c)) return Fail("invalid character in host name", ErrorKind::Protocol);
    }
    host = std::move(*decoded);
  } else if (!validEscapes(beforeQuery)) {
    return Fail("invalid URL escape in path", ErrorKind::Protocol);
  }
  return host;
}

// A request without an Origin header passes, since clients other than browsers commonly send none.
// The scheme is ignored but the port counts, so an origin host "h" does not match the Host "h:81".
bool CheckSameOrigin(const Request& request) {
  if (!request.HasHeader("Origin")) return true;
  auto host = UrlHost(request.Header("Origin"));
  // An origin that cannot be parsed is refused. The literal "null" does parse, as a relative
  // reference with an empty host, and so differs from a Host that is not empty.
  if (!host) return false;
  return text::EqualsIgnoreCase(*host, request.Host());
}

}  // namespace platform::http::detail
