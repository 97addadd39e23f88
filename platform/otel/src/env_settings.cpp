/*
 * Fetches environment variables and parses them strictly as numbers.
 */
#include "env_settings.h"

#include <charconv>

#include "platform/env/env.h"

namespace platform::otel::detail {

std::optional<std::string> GetEnv(const std::string& name) {
  return env::Get(name.c_str());
}

std::optional<std::int64_t> ParseDecimal(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  // from_chars would accept a leading minus, so non-digits are refused first; what it can still
  // report is overflow, as for 9223372036854775808.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace platform::otel::detail
