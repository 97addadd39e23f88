/*
 * Converts trace and span ids to and from hex, and keeps the tracestate list of key and value
 * pairs. Parsing checks everything and answers with nothing on the first fault, so no partly read
 * id or list gets out. A TraceState holds its entries through a shared pointer that is null when
 * there are none. Changing a state means building a new vector, so states that share one never see
 * it change.
 */
#include "platform/otel/span_context.h"

#include <algorithm>

#include "platform/text.h"

namespace platform::otel {
namespace {

template <std::size_t N>
std::string toHex(const std::array<std::uint8_t, N>& bytes) {
  std::string out(2 * N, '0');
  for (std::size_t i = 0; i < N; ++i) {
    out[2 * i] = text::HexDigits[bytes[i] >> 4];
    out[2 * i + 1] = text::HexDigits[bytes[i] & 0x0f];
  }
  return out;
}

int lowerHexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fromHex(std::string_view hex) noexcept {
  // The length must match exactly: 32 digits for a trace id, 16 for a span id. An all-zero id
  // converts without complaint; IsValid is the test for that.
  if (hex.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    int hi = lowerHexValue(hex[2 * i]), lo = lowerHexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

bool isLcAlpha(char c) noexcept {
  return c >= 'a' && c <= 'z';
}
bool isDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}
bool isKeyChar(char c) noexcept {
  return isLcAlpha(c) || isDigit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

// The first character has a stricter rule than the rest: a lower-case letter, or also a digit when
// digitFirst is set.
bool validKeyPart(std::string_view s, std::size_t maxLen, bool digitFirst) noexcept {
  if (s.empty() || s.size() > maxLen) return false;
  if (!isLcAlpha(s[0]) && !(digitFirst && isDigit(s[0]))) return false;
  return std::all_of(s.begin() + 1, s.end(), isKeyChar);
}

// Lets Entries return a reference even when a state holds no vector.
const std::vector<std::pair<std::string, std::string>>& emptyEntries() {
  static const std::vector<std::pair<std::string, std::string>> empty;
  return empty;
}

}  // namespace

bool IsValid(const TraceId& id) noexcept {
  return std::any_of(id.begin(), id.end(), [](std::uint8_t b) { return b != 0; });
}
bool IsValid(const SpanId& id) noexcept {
  return std::any_of(id.begin(), id.end(), [](std::uint8_t b) { return b != 0; });
}

std::string ToHex(const TraceId& id) {
  return toHex(id);
}
std::string ToHex(const SpanId& id) {
  return toHex(id);
}
std::optional<TraceId> TraceIdFromHex(std::string_view hex) noexcept {
  return fromHex<16>(hex);
}
std::optional<SpanId> SpanIdFromHex(std::string_view hex) noexcept {
  return fromHex<8>(hex);
}

bool TraceState::ValidKey(std::string_view key) noexcept {
  // Without '@' the whole key is one part of up to 256 characters. With it, up to 241 come before
  // and up to 14 after, again 256 in total. Only the part before '@' may start with a digit, so
  // "1a@b" is valid and "1a" is not. A second '@' fails because it is not a key character.
  auto at = key.find('@');
  if (at == std::string_view::npos) return validKeyPart(key, 256, false);
  return validKeyPart(key.substr(0, at), 241, true) && validKeyPart(key.substr(at + 1), 14, false);
}

bool TraceState::ValidValue(std::string_view value) noexcept {
  if (value.empty() || value.size() > 256) return false;
  // Bytes from 0x80 up are rejected whether char is signed or not: they are either negative, so
  // below 0x20, or above 0x7e.
  for (char c : value)
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  return value.back() != ' ';
}

std::optional<TraceState> TraceState::Parse(std::string_view header) {
  auto entries = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  for (auto piece : text::Split(header, ',')) {
    auto member = text::TrimBlanks(piece);
    if (member.empty()) continue;
    auto eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = member.substr(0, eq), value = member.substr(eq + 1);
    if (!ValidKey(key) || !ValidValue(value)) return std::nullopt;
    // A repeated key rejects the whole header instead of picking one of the values.
    for (const auto& [k, v] : *entries)
      if (k == key) return std::nullopt;
    // Tested before adding, so exactly MaxMembers entries pass and one more rejects the header.
    if (entries->size() == MaxMembers) return std::nullopt;
    entries->emplace_back(key, value);
  }
  TraceState state;
  if (!entries->empty()) state.entries_ = std::move(entries);
  return state;
}

std::string TraceState::Header() const {
  std::string out;
  for (const auto& [k, v] : Entries()) {
    if (!out.empty()) out.push_back(',');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

const std::vector<std::pair<std::string, std::string>>& TraceState::Entries() const noexcept {
  return entries_ ? *entries_ : emptyEntries();
}

// The view points into the shared entries and is valid only while some state still holds them.
std::optional<std::string_view> TraceState::Get(std::string_view key) const noexcept {
  for (const auto& [k, v] : Entries())
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

std::optional<TraceState> TraceState::With(std::string_view key, std::string_view value) const {
  if (!ValidKey(key) || !ValidValue(value)) return std::nullopt;
  auto entries = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  // The changed entry goes to the front, where W3C tracestate expects the most recent one, and the
  // old entry for the key is left out below. Replacing a key in a full list therefore works, while
  // adding a new one fails the size check.
  entries->emplace_back(key, value);
  for (const auto& entry : Entries())
    if (entry.first != key) entries->push_back(entry);
  if (entries->size() > MaxMembers) return std::nullopt;
  TraceState state;
  state.entries_ = std::move(entries);
  return state;
}

TraceState TraceState::Without(std::string_view key) const {
  // An absent key returns a copy that shares the same entries.
  if (!Get(key)) return *this;
  auto entries = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  for (const auto& entry : Entries())
    if (entry.first != key) entries->push_back(entry);
  TraceState state;
  if (!entries->empty()) state.entries_ = std::move(entries);
  return state;
}

}  // namespace platform::otel
