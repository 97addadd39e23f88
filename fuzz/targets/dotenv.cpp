// The .env file the service reads at start.
//
// Properties: every entry has a key of the documented characters; the entries, written back
// as double-quoted (or single-quoted) lines, parse to the same entries.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "platform/env/env.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

bool documentedKey(std::string_view k) {
  if (k.empty() || (k[0] >= '0' && k[0] <= '9')) return false;
  for (char c : k) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '.' || c == '-')) {
      return false;
    }
  }
  return true;
}

std::string doubleQuoted(const Entries& entries) {
  std::string out;
  for (const auto& [k, v] : entries) {
    out += k + "=\"";
    for (char c : v) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += c;
      }
    }
    out += "\"\n";
  }
  return out;
}

// Single quotes take everything literally, line ends included; only a quote cannot be held.
std::optional<std::string> singleQuoted(const Entries& entries) {
  std::string out;
  for (const auto& [k, v] : entries) {
    if (v.find('\'') != std::string::npos) return std::nullopt;
    out += "export " + k + " = '" + v + "' # written back\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = platform::env::ParseDotEnv(text);
  if (!entries) return 0;
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(entries->size() <= lines);
  for (const auto& [k, v] : *entries) FUZZ_CHECK(documentedKey(k));

  FUZZ_CHECK(platform::env::ParseDotEnv(doubleQuoted(*entries)) == entries);
  if (auto single = singleQuoted(*entries)) {
    FUZZ_CHECK(platform::env::ParseDotEnv(*single) == entries);
  }
  return 0;
}
