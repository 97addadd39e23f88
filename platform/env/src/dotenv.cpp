// The .env grammar: KEY=VALUE lines, blank lines, # comments, an optional "export " prefix,
// single-quoted values taken literally, double-quoted values with \n \r \t \" \\ escapes, and
// unquoted values that end at a " #" comment. No variable expansion.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env/env.h"
#include "platform/text.h"

namespace platform::env {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// A line's own blanks, and the \r of a file written with CRLF line ends.
std::string_view trim(std::string_view s) {
  return text::Trim(s, " \t\r");
}

bool validKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return !(k.front() >= '0' && k.front() <= '9');
}

// Parses the text after '='. A quoted value may span lines, so it reads from the whole
// remaining text and reports how much it consumed.
std::optional<std::string> parseValue(std::string_view rest, std::size_t& consumed) {
  std::size_t i = 0;
  while (i < rest.size() && isBlank(rest[i])) ++i;
  if (i < rest.size() && (rest[i] == '"' || rest[i] == '\'')) {
    const char quote = rest[i++];
    std::string out;
    for (; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == quote) {
        ++i;
        // Only blanks or a comment may follow the closing quote.
        std::size_t j = i;
        while (j < rest.size() && rest[j] != '\n') ++j;
        std::string_view tail = trim(rest.substr(i, j - i));
        if (!tail.empty() && tail.front() != '#') return std::nullopt;
        consumed = j;
        return out;
      }
      if (quote == '"' && c == '\\' && i + 1 < rest.size()) {
        char n = rest[++i];
        switch (n) {
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          default:
            out.push_back('\\');
            out.push_back(n);
        }
        continue;
      }
      out.push_back(c);
    }
    return std::nullopt;  // unterminated quote
  }
  std::size_t end = rest.find('\n', i);
  if (end == std::string_view::npos) end = rest.size();
  std::string_view v = rest.substr(i, end - i);
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (v[k] == '#' && (k == 0 || isBlank(v[k - 1]))) {
      v = v.substr(0, k);
      break;
    }
  }
  consumed = end;
  return std::string(trim(v));
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = trim(text.substr(pos, eol - pos));
    if (line.empty() || line.front() == '#') {
      pos = eol + 1;
      continue;
    }
    if (line.starts_with("export") && line.size() > 6 && isBlank(line[6])) {
      line = trim(line.substr(7));
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = trim(line.substr(0, eq));
    if (!validKey(key)) return std::nullopt;
    // The value is parsed from the raw text so that quoted values may span lines.
    const std::size_t valueStart = static_cast<std::size_t>(line.data() - text.data()) + eq + 1;
    std::size_t consumed = 0;
    auto value = parseValue(text.substr(valueStart), consumed);
    if (!value) return std::nullopt;
    out.emplace_back(std::string(key), std::move(*value));
    pos = valueStart + consumed + 1;
  }
  return out;
}

bool LoadDotEnv(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;  // unreadable, a directory among others
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto entries = ParseDotEnv(text);
  if (!entries) return false;
  for (const auto& [key, value] : *entries) {
    // overwrite=0: a variable that is already set keeps its value, even an empty one.
    ::setenv(key.c_str(), value.c_str(), 0);
  }
  return true;
}

}  // namespace platform::env
