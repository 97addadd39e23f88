/*
 * Joins the parts of a connection string and splits such a string into a ConnectionConfig. Parsing
 * cuts from the outside in: the last "/" starts the schema, the last "@" before it ends the
 * credentials, and what remains is the network with its address. Helpers then fill the same config
 * by reference, first the tcp address and later the parameters, which override the defaults. The
 * first error ends the parse, and the partly filled config is discarded.
 */
#include "database/connection_string.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "platform/text.h"

namespace slideshow::database {

namespace {

constexpr std::uint16_t DefaultPort = 3306;

platform::Error invalid(std::string_view why) {
  return platform::Error(fmt::format("invalid connection string: {}", why),
                         platform::ErrorKind::Config);
}

// The number is read into a wider type and checked before narrowing; otherwise 70000 would wrap to
// 4464. Comparing end with the end of the text rejects trailing characters such as "3306x".
std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// tcp addresses: HOST, HOST:PORT, [IPV6], [IPV6]:PORT, or a bare IPv6 literal.
platform::Result<> parseTcpAddress(std::string_view address, ConnectionConfig& config) {
  // Remains the whole address unless brackets or exactly one colon are found. So "::1", with two
  // colons, is kept as a host and gets the default port.
  std::string_view host = address;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(invalid("unclosed \"[\" in the address"));
    // For "[::1]:3307" the bracket closes at index 4, so the host is the three characters "::1"
    // and rest is ":3307".
    host = address.substr(1, close - 1);
    auto rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return std::unexpected(invalid("unexpected text after \"]\" in the address"));
      port = rest.substr(1);
      if (port.empty()) return std::unexpected(invalid("empty port in the address"));
    }
  } else if (std::count(address.begin(), address.end(), ':') == 1) {
    auto colon = address.find(':');
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (port.empty()) return std::unexpected(invalid("empty port in the address"));
  }
  // An address such as ":3307" has an empty host and means the local machine.
  config.host = host.empty() ? "127.0.0.1" : std::string(host);
  config.port = DefaultPort;
  if (!port.empty()) {
    auto value = parsePort(port);
    if (!value)
      return std::unexpected(invalid(fmt::format("bad port \"{}\" in the address", port)));
    config.port = *value;
  }
  return {};
}

// A Go-style duration ("30s", "1m30s", "500ms", "1.5h"), rounded up to whole seconds.
std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
  if (text == "0") return std::chrono::seconds(0);
  if (text.empty()) return std::nullopt;
  long double nanos = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Each round reads one number and its unit and adds them to the total: "1m30s" gives 60e9 plus
    // 30e9 nanoseconds, so 90 seconds. A sign is no digit, so negative durations are refused.
    std::size_t start = i;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    if (i == start) return std::nullopt;
    // strtold needs a terminating null, which a string_view does not guarantee, hence the copy.
    std::string number(text.substr(start, i - start));
    if (std::count(number.begin(), number.end(), '.') > 1 || number == ".") return std::nullopt;
    long double value = std::strtold(number.c_str(), nullptr);
    std::size_t unitStart = i;
    while (i < text.size() && !((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    std::string_view unit = text.substr(unitStart, i - unitStart);
    long double scale = 0;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else
      return std::nullopt;
    nanos += value * scale;
  }
  // Rounding up keeps "500ms" at 1 second. Rounding down would give 0, which means no limit.
  long double seconds = std::ceil(nanos / 1e9L);
  // Checked before the cast, because converting a floating-point value that does not fit the
  // integer type is undefined. An infinite total is refused here too.
  if (seconds > 365.0L * 24 * 3600) return std::nullopt;
  return std::chrono::seconds(static_cast<long long>(seconds));
}

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

bool isCharsetName(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

platform::Result<> parseParameters(std::string_view list, ConnectionConfig& config) {
  // Empty means that tls was not given, which differs from tls=false: tlsCA turns an absent
  // setting into Verify but conflicts with an explicit false.
  std::optional<TlsMode> tls;
  bool tlsCaGiven = false;
  while (!list.empty()) {
    auto amp = list.find('&');
    std::string_view pair = list.substr(0, amp);
    list = amp == std::string_view::npos ? std::string_view() : list.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(invalid(fmt::format("parameter \"{}\" has no value", pair)));
    }
    std::string key(pair.substr(0, eq));
    // Decoded only after the split, so a value can hold "&" as %26. The key is compared as
    // written, and a repeated key overwrites the earlier value.
    auto value = platform::text::PercentDecode(pair.substr(eq + 1));
    if (!value) {
      return std::unexpected(invalid(fmt::format("bad percent-encoding in parameter \"{}\"", key)));
    }
    auto badValue = [&key]() {
      return std::unexpected(invalid(fmt::format("bad value for parameter \"{}\"", key)));
    };
    if (key == "tls") {
      if (*value == "skip-verify") {
        tls = TlsMode::SkipVerify;
      } else if (auto on = parseBool(*value)) {
        tls = *on ? TlsMode::Verify : TlsMode::Off;
      } else {
        return badValue();
      }
    } else if (key == "tlsCA") {
      if (value->empty()) return badValue();
      config.tlsCa = *value;
      tlsCaGiven = true;
    } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
      auto d = parseDuration(*value);
      if (!d) return badValue();
      (key == "timeout"       ? config.connectTimeout
       : key == "readTimeout" ? config.readTimeout
                              : config.writeTimeout) = *d;
    } else if (key == "charset") {
      // A list means "the first one the server knows"; the first is taken.
      std::string first = value->substr(0, value->find(','));
      if (!isCharsetName(first)) return badValue();
      config.charset = first;
    } else if (key == "parseTime" || key == "loc" || key == "allowNativePasswords" ||
               key == "interpolateParams" || key == "checkConnLiveness") {
      // Settings of other clients with no effect on these statements: accepted so that an
      // existing schema value keeps working.
    } else {
      return std::unexpected(
          platform::Error(fmt::format("unsupported connection parameter \"{}\"", key),
                          platform::ErrorKind::Config));
    }
  }
  // Done after the loop so that the order of tls and tlsCA in the string does not matter.
  if (tlsCaGiven) {
    if (tls && *tls != TlsMode::Verify) {
      return std::unexpected(invalid("tlsCA needs certificate checks (tls=true)"));
    }
    tls = TlsMode::Verify;
  }
  config.tls = tls.value_or(TlsMode::Off);
  return {};
}

}  // namespace

// The parts are inserted without escaping. address needs its network form, such as tcp(HOST:PORT),
// and schema may carry its own "?key=value" part.
std::string BuildConnectionString(std::string_view user, std::string_view password,
                                  std::string_view address, std::string_view schema) {
  return fmt::format("{}:{}@{}/{}", user, password, address, schema);
}

platform::Result<ConnectionConfig> ParseConnectionString(std::string_view text) {
  ConnectionConfig config;

  // Searching from the end lets a password or a socket path contain slashes:
  // "u:p@unix(/run/a.sock)/db" splits just before "db".
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(invalid("missing \"/\" before the schema"));
  }
  std::string_view server = text.substr(0, slash);
  std::string_view schemaPart = text.substr(slash + 1);

  std::string_view address = server;
  // The last "@" and then the first ":" are used, so the password may contain both:
  // "u:p@s:s@tcp(h)/db" gives user "u" and password "p@s:s". Neither is percent-decoded.
  if (auto at = server.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = server.substr(0, at);
    address = server.substr(at + 1);
    auto colon = credentials.find(':');
    config.user = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos)
      config.password = std::string(credentials.substr(colon + 1));
  }

  std::string_view network = address;
  std::string_view inner;
  if (auto open = address.find('('); open != std::string_view::npos) {
    if (address.back() != ')') {
      // A "?" this early means that the last slash was inside a parameter:
      // "tcp(h)/db?tlsCA=/ca.pem" is cut before "ca.pem", which leaves "tcp(h)/db?tlsCA=" as the
      // address.
      if (address.find('?') != std::string_view::npos) {
        return std::unexpected(
            invalid("a \"/\" in a parameter value must be written %2F (the last \"/\" "
                    "starts the schema)"));
      }
      return std::unexpected(invalid("the address must end with \")\" right before the schema"));
    }
    network = address.substr(0, open);
    // The 2 stands for the parentheses: in "tcp(h:1)", of size 8 with "(" at 3, three characters
    // remain, "h:1".
    inner = address.substr(open + 1, address.size() - open - 2);
  }
  if (network.empty()) network = "tcp";
  if (network == "tcp") {
    config.network = "tcp";
    if (inner.empty()) inner = "127.0.0.1:3306";
    if (auto r = parseTcpAddress(inner, config); !r) return std::unexpected(r.error());
  } else if (network == "unix") {
    config.network = "unix";
    config.socketPath = inner.empty() ? "/tmp/mysql.sock" : std::string(inner);
  } else {
    return std::unexpected(platform::Error(
        fmt::format("unknown network \"{}\" in the connection string: write the address as "
                    "tcp(HOST:PORT) or unix(PATH)",
                    network),
        platform::ErrorKind::Config));
  }

  auto question = schemaPart.find('?');
  // The "?" is located before decoding, so a schema name can contain one written as %3F.
  auto schema = platform::text::PercentDecode(schemaPart.substr(0, question));
  if (!schema) return std::unexpected(invalid("bad percent-encoding in the schema"));
  config.schema = std::move(*schema);
  if (question != std::string_view::npos) {
    if (auto r = parseParameters(schemaPart.substr(question + 1), config); !r) {
      return std::unexpected(r.error());
    }
  }
  return config;
}

}  // namespace slideshow::database
