// The directory's connection string, "user:password@network(address)/schema?key=value&...",
// read into the settings a connection is opened with.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace slideshow::database {

enum class TlsMode {
  Off,         // plain TCP
  SkipVerify,  // TLS without checking the server's certificate
  Verify,      // TLS, certificate chain and host name checked
};

struct ConnectionConfig {
  std::string user;
  std::string password;
  std::string network;  // "tcp" or "unix"
  std::string host;     // tcp: host name or IP address (IPv6 without brackets)
  std::uint16_t port = 0;
  std::string socketPath;  // unix
  std::string schema;      // empty: no default database
  TlsMode tls = TlsMode::Off;
  std::string tlsCa;  // trusted CA file for Verify; empty: the system's trust store
  // A connection string may change these; zero means no limit. A server that vanished must
  // fail a lookup in seconds, not hold it (and an admission) for good. The client library
  // counts in whole seconds; parsing rounds up.
  std::chrono::seconds connectTimeout{5};
  std::chrono::seconds readTimeout{10};
  std::chrono::seconds writeTimeout{10};
  std::string charset = "utf8mb4";
};

// "%s:%s@%s/%s" filled with user, password, address and schema.
std::string BuildConnectionString(std::string_view user, std::string_view password,
                                  std::string_view address, std::string_view schema);

// Reads a connection string. Error texts never contain the credentials.
platform::Result<ConnectionConfig> ParseConnectionString(std::string_view text);

}  // namespace slideshow::database
