// Environment helpers. An empty variable counts as unset everywhere in this project.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::env {

// The variable's value, or nothing when it is unset or empty.
std::optional<std::string> Get(const char* name);

// The variable's value, or fallback when it is unset or empty.
std::string GetOr(const char* name, std::string_view fallback);

// Loads KEY=VALUE lines from the file into the environment without overriding variables that
// are already set. A missing, unreadable or malformed file is ignored as a whole (nothing is
// set). Returns whether the file was applied.
bool LoadDotEnv(const std::string& path);

// The KEY=VALUE entries of a .env text in file order; nothing when the text is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text);

}  // namespace platform::env
