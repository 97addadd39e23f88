/*
 * Works on raw bytes without any locale: folds ASCII case, trims, splits, decodes percent escapes,
 * and checks, repairs and quotes UTF-8 text. DecodeUtf8 alone decides what a valid sequence is,
 * and a length of 0 from it makes IsValidUtf8 fail, while ToValidUtf8 and AppendJsonString replace
 * one byte and go on. No state is kept between calls. Trimmed views and the pieces from Split
 * point into the caller's bytes, so they must not outlive them.
 */
#include "platform/text.h"

namespace platform::text {
namespace {

char lowerAscii(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isAsciiSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isBlank(char c) noexcept {
  return c == ' ' || c == '\t';
}

// Emptiness is tested before front() and back(), which are undefined on an empty view; text made
// only of dropped bytes is used up by the first loop.
template <class Pred>
std::string_view trim(std::string_view s, Pred drop) noexcept {
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

bool needsJsonEscape(unsigned char c, JsonEscape escape) noexcept {
  if (c < 0x20 || c == '"' || c == '\\') return true;
  return escape == JsonEscape::Html && (c == '<' || c == '>' || c == '&');
}

}  // namespace

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte gives the length and the top bits, and each later byte adds six more. For E2 82
// AC, cp goes 0x2, 0x82, 0x20AC.
Utf8Sequence DecodeUtf8(std::string_view s) noexcept {
  if (s.empty()) return {};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  char32_t cp = 0;
  // Bounds of the second byte; narrower than 80..BF where a lead byte would allow overlong
  // forms, surrogates or code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of code points below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  // The size test comes first, so byte(1) is not read past the end of a truncated sequence.
  if (s.size() < n || byte(1) < lo || byte(1) > hi) return {};
  cp = (cp << 6) | (byte(1) & 0x3Fu);
  for (std::size_t i = 2; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (byte(i) & 0x3Fu);
  }
  return {cp, n};
}

bool IsValidUtf8(std::string_view s) noexcept {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s.front()) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const std::size_t n = DecodeUtf8(s).length;
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  // Each replacement turns one byte into three, so the spare 8 bytes cover four of them before the
  // string may have to grow.
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    const std::size_t n = DecodeUtf8(s).length;
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Dropping just one byte lets a valid sequence right after a bad lead byte survive.
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // i + 2 is the index of the second digit: in "a%2" it is 3, equal to the size, so the escape
    // is truncated.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits, and the loop's ++i skips the '%'. Decoded output is not scanned again,
    // so "%2541" gives "%41".
    i += 2;
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) noexcept {
  return trim(s, isBlank);
}

std::string_view TrimSpace(std::string_view s) noexcept {
  return trim(s, isAsciiSpace);
}

std::string_view Trim(std::string_view s, std::string_view chars) noexcept {
  return trim(s, [chars](char c) { return chars.find(c) != std::string_view::npos; });
}

std::vector<std::string_view> Split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto pos = s.find(separator);
    // When no separator is left, pos is npos and substr takes the rest; pushing before the test is
    // what yields the final empty piece of "a,".
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return parts;
}

std::string_view BackslashEscape(char32_t c) noexcept {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

// Unescaped bytes are copied in runs: the run from start to i is flushed just before an escape is
// written. `s` must not view into `out`, whose growth may move the bytes.
void AppendJsonString(std::string& out, std::string_view s, JsonEscape escape) {
  out.push_back('"');
  std::size_t i = 0;
  std::size_t start = 0;  // first byte not yet copied
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!needsJsonEscape(c, escape)) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (const auto e = BackslashEscape(c); !e.empty()) {
        out.append(e);
      } else {
        out.append("\\u00");
        out.push_back(HexDigits[c >> 4]);
        out.push_back(HexDigits[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const auto seq = DecodeUtf8(s.substr(i));
    if (seq.length == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // Valid JSON, but they end a line in JavaScript that embeds the text.
    if (seq.codePoint == 0x2028 || seq.codePoint == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(seq.codePoint == 0x2028 ? "\\u2028" : "\\u2029");
      start = i + seq.length;
    }
    i += seq.length;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

}  // namespace platform::text
