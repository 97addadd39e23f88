/*
 * Copies values out of getenv's storage, so a later setenv leaves results intact; GetOr shares
 * Get's empty-is-unset test.
 */
#include "platform/env/env.h"

#include <cstdlib>

namespace platform::env {

std::optional<std::string> Get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string GetOr(const char* name, std::string_view fallback) {
  auto v = Get(name);
  return v ? *v : std::string(fallback);
}

}  // namespace platform::env
