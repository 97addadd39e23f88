// Text helpers shared by the libraries; in platform::text so short names like Split never clash.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// Lower case: ids, escapes and hashes are written that way.
inline constexpr std::string_view HexDigits = "0123456789abcdef";

// -1 when c is not a hexadecimal digit (either case).
int HexValue(char c) noexcept;

// One UTF-8 sequence; length is 0 when the bytes do not start a valid one.
struct Utf8Sequence {
  char32_t codePoint = 0;
  std::size_t length = 0;
};

// The sequence at the start of s. Overlong forms, surrogates, code points above U+10FFFF and
// truncated sequences are invalid; so is an empty s.
Utf8Sequence DecodeUtf8(std::string_view s) noexcept;

bool IsValidUtf8(std::string_view s) noexcept;

// s with every byte that does not start a valid sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// %XX escapes decoded ('+' stays '+'); nothing when an escape is truncated or not hexadecimal.
std::optional<std::string> PercentDecode(std::string_view s);

// Only A-Z are folded; other bytes compare and copy as they are.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;

// Without leading and trailing blanks: spaces and tabs only.
std::string_view TrimBlanks(std::string_view s) noexcept;
// Without leading and trailing ASCII white space: space, \t, \n, \v, \f, \r.
std::string_view TrimSpace(std::string_view s) noexcept;
// Without leading and trailing bytes found in `chars`.
std::string_view Trim(std::string_view s, std::string_view chars) noexcept;

// The pieces between the separators, empty ones included: one piece more than separators.
std::vector<std::string_view> Split(std::string_view s, char separator);

// The two-character escape of '"', '\\', '\n', '\r' or '\t'; empty for anything else.
std::string_view BackslashEscape(char32_t c) noexcept;

enum class JsonEscape {
  Html,   // also writes < > & as \u003c \u003e \u0026 (wire and relay payloads)
  Plain,  // < > & as they are (log lines)
};

// Appends s as a quoted JSON string: BackslashEscape's forms, \u00XX for other control
// characters, \u2028 and \u2029 escaped, and \ufffd for each byte that does not start a valid
// UTF-8 sequence.
void AppendJsonString(std::string& out, std::string_view s, JsonEscape escape);

}  // namespace platform::text
