/*
 * Turns a baggage header into an ordered list of members with unique keys, and that list back into
 * a header. Parsing is all or nothing: one malformed member or an exceeded limit yields no
 * baggage. Values are held percent-decoded and encoded again on output, while properties are
 * checked but kept as encoded text. Changes are made on a copy, so the object they are called on
 * stays as it was.
 */
#include "platform/otel/baggage.h"

#include <algorithm>

#include "platform/text.h"

namespace platform::otel {
namespace {

bool isTokenChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// Characters a value may hold unencoded on the wire.
bool isBaggageOctet(char ch) noexcept {
  auto c = static_cast<unsigned char>(ch);
  // The gaps leave out the double quote, comma, semicolon and backslash; space, control characters
  // and bytes above 0x7e fail too.
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) ||
         (c >= 0x3c && c <= 0x5b) || (c >= 0x5d && c <= 0x7e);
}

bool isRawValue(std::string_view s) noexcept {
  // Unlike a token, an empty value passes, so "k=" is accepted.
  return std::all_of(s.begin(), s.end(), isBaggageOctet);
}

// A property: "key" or "key OWS = OWS value".
bool validProperty(std::string_view property) {
  auto eq = property.find('=');
  if (eq == std::string_view::npos) return isToken(property);
  return isToken(text::TrimBlanks(property.substr(0, eq))) &&
         isRawValue(text::TrimBlanks(property.substr(eq + 1)));
}

void appendEncoded(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : value) {
    // '%' is a permitted octet but starts an escape, so it is escaped itself: "50% x" becomes
    // "50%25%20x".
    if (isBaggageOctet(c) && c != '%') {
      out.push_back(c);
    } else {
      // Unsigned, because a negative char would shift to a negative index into hex.
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0x0f]);
    }
  }
}

}  // namespace

std::optional<Baggage> Baggage::Parse(std::string_view header) {
  if (header.size() > MaxHeaderBytes) return std::nullopt;
  Baggage baggage;
  std::size_t count = 0;
  for (auto piece : text::Split(header, ',')) {
    auto member = text::TrimBlanks(piece);
    if (member.empty()) continue;
    // Counted before duplicates are merged, so repeated keys use up the limit too.
    if (++count > MaxMembers) return std::nullopt;
    auto parts = text::Split(member, ';');
    auto pair = parts[0];
    // Only the first '=' separates, so "k=a=b" gives the value "a=b".
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = text::TrimBlanks(pair.substr(0, eq));
    auto raw = text::TrimBlanks(pair.substr(eq + 1));
    if (!isToken(key) || !isRawValue(raw)) return std::nullopt;
    auto value = text::PercentDecode(raw);
    if (!value) return std::nullopt;
    std::string properties;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      auto property = text::TrimBlanks(parts[i]);
      if (!validProperty(property)) return std::nullopt;
      if (i > 1) properties.push_back(';');
      properties += property;
    }
    // The last duplicate wins and takes the later place: "a=1,b=2,a=3" becomes b=2, a=3.
    std::erase_if(baggage.members_, [&](const Member& m) { return m.key == key; });
    baggage.members_.push_back(Member{std::string(key), std::move(*value), std::move(properties)});
  }
  return baggage;
}

std::string Baggage::Header() const {
  std::string out;
  for (const auto& m : members_) {
    if (!out.empty()) out.push_back(',');
    out += m.key;
    out.push_back('=');
    appendEncoded(out, m.value);
    if (!m.properties.empty()) {
      out.push_back(';');
      out += m.properties;
    }
  }
  return out;
}

std::optional<std::string_view> Baggage::Get(std::string_view key) const noexcept {
  for (const auto& m : members_)
    if (m.key == key) return std::string_view(m.value);
  return std::nullopt;
}

std::optional<Baggage> Baggage::With(std::string_view key, std::string_view value) const {
  if (!isToken(key)) return std::nullopt;
  Baggage copy = Without(key);
  // The value is not checked because Header() escapes it; properties the key had before are
  // dropped.
  copy.members_.push_back(Member{std::string(key), std::string(value), {}});
  return copy;
}

Baggage Baggage::Without(std::string_view key) const {
  Baggage copy = *this;
  std::erase_if(copy.members_, [&](const Member& m) { return m.key == key; });
  return copy;
}

}  // namespace platform::otel
