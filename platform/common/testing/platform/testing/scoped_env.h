// Environment variables set or unset for the length of a test; the old values come back when
// it ends, so that tests never leak settings into each other.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

class ScopedEnv {
 public:
  using Value = std::optional<std::string>;  // none: unset

  ScopedEnv() = default;
  explicit ScopedEnv(const std::map<std::string, Value>& vars) {
    for (const auto& [name, value] : vars) Set(name, value);
  }
  ~ScopedEnv() { Restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const Value& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? Value(old) : std::nullopt);
    put(name, value);
  }
  void Unset(const std::string& name) { Set(name, std::nullopt); }

  // Puts back every value this object changed, newest change first.
  void Restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
    saved_.clear();
  }

 private:
  static void put(const std::string& name, const Value& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::vector<std::pair<std::string, Value>> saved_;
};

}  // namespace platform::testing
