// Reading the SDK's settings from environment variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::otel::detail {

// The environment variable's value; nothing when unset or empty.
std::optional<std::string> GetEnv(const std::string& name);

// A decimal number of digits only (no sign, no blanks) that fits in int64.
std::optional<std::int64_t> ParseDecimal(std::string_view s) noexcept;

}  // namespace platform::otel::detail
