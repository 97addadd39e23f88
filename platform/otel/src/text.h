// Small text helpers shared by the parsers of headers and environment variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::otel::detail {

// Without leading and trailing blanks and tabs.
std::string_view TrimBlanks(std::string_view s) noexcept;
// Without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s) noexcept;
std::string AsciiLower(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;

// Pieces between the separators (empty pieces included).
std::vector<std::string_view> Split(std::string_view s, char separator);

// %XX escapes decoded; nothing when an escape is truncated or not hexadecimal.
std::optional<std::string> PercentDecode(std::string_view s);

// A decimal number of digits only (no sign, no blanks) that fits in int64.
std::optional<std::int64_t> ParseDecimal(std::string_view s) noexcept;

int HexValue(char c) noexcept;  // -1 when not a hexadecimal digit

// The text itself when it is valid UTF-8, else a copy with each invalid sequence replaced by
// U+FFFD (protobuf string fields must hold valid UTF-8, or receivers reject the message).
bool IsValidUtf8(std::string_view s) noexcept;
std::string ToValidUtf8(std::string_view s);

// The environment variable's value; nothing when unset or empty.
std::optional<std::string> GetEnv(const std::string& name);

}  // namespace platform::otel::detail
