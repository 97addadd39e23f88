// The settings of the local MariaDB that a test fixture started (scripts/local-mariadb.sh),
// found through LOCAL_MARIADB_ENV.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace test_support {

inline constexpr const char* MainDatabaseVars[] = {"HALVERIN_DB_PASS", "HALVERIN_DB_USER",
                                                   "HALVERIN_DB_URL", "HALVERIN_DB_SCHEMA"};
inline constexpr const char* ReadDatabaseVars[] = {"HALVERIN_READ_DB_PASS", "HALVERIN_READ_DB_USER",
                                                   "HALVERIN_READ_DB_URL",
                                                   "HALVERIN_READ_DB_SCHEMA"};
// KEY=VALUE lines of an env file written by the MariaDB script; empty when there is none.
inline std::map<std::string, std::string> ReadMariadbSettings(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// The settings of the fixture's server (LOCAL_MARIADB_ENV); empty when the test runs without
// one.
inline std::map<std::string, std::string> LocalMariadbSettings() {
  const char* path = std::getenv("LOCAL_MARIADB_ENV");
  if (path == nullptr || *path == '\0') return {};
  return ReadMariadbSettings(path);
}

inline constexpr const char* NoMariadb = "no local MariaDB (LOCAL_MARIADB_ENV); run through ctest";

}  // namespace test_support
