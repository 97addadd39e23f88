/*
 * Builds the exporter settings for one signal from the OTEL_EXPORTER_OTLP_ environment variables.
 * For each setting a lookup picks one variable, a small parser turns its text into a value, and
 * the result goes into the config. The parsers answer bad text with an empty optional, except the
 * header parser, which drops faulty members one at a time. Bad input does not stop the build: it
 * goes to the error handler and the field keeps the value it was constructed with. The insecure
 * flag has to be read before the endpoint, which uses it.
 */
#include <optional>
#include <string>
#include <string_view>

#include "env_settings.h"
#include "platform/otel/error_handler.h"
#include "platform/otel/otlp_exporter.h"
#include "platform/text.h"

namespace platform::otel {
namespace {

struct Setting {
  std::string name;  // the variable it came from
  std::string value;
};

const char* signalName(OtlpSignal signal) {
  switch (signal) {
    case OtlpSignal::Traces:
      return "TRACES";
    case OtlpSignal::Metrics:
      return "METRICS";
    case OtlpSignal::Logs:
      return "LOGS";
  }
  return "TRACES";
}

// The signal's own variable when set, else the shared one.
std::optional<Setting> setting(OtlpSignal signal, std::string_view suffix) {
  // Traces with suffix ENDPOINT looks up OTEL_EXPORTER_OTLP_TRACES_ENDPOINT, then
  // OTEL_EXPORTER_OTLP_ENDPOINT. The choice is made before the value is parsed, so an invalid
  // signal variable does not fall back to a valid shared one.
  std::string own =
      std::string("OTEL_EXPORTER_OTLP_") + signalName(signal) + "_" + std::string(suffix);
  if (auto v = detail::GetEnv(own)) return Setting{own, *v};
  std::string shared = "OTEL_EXPORTER_OTLP_" + std::string(suffix);
  if (auto v = detail::GetEnv(shared)) return Setting{shared, *v};
  return std::nullopt;
}

void reportInvalid(const std::string& what) {
  HandleError(Error(what, ErrorKind::Config));
}

struct Endpoint {
  std::string target;
  std::optional<bool> tls;  // decided by the scheme, when there is one
};

bool validHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Scheme https with host collector and path /v1 gives collector:443 with tls true; a bare
// collector gives collector:4317 with tls left empty. An unknown scheme, a bad host or a bad port
// gives nullopt.
std::optional<Endpoint> parseEndpoint(std::string_view raw) {
  auto s = text::TrimSpace(raw);
  Endpoint endpoint;
  int defaultPort = 4317;
  if (auto sep = s.find("://"); sep != std::string_view::npos) {
    auto scheme = text::AsciiLower(s.substr(0, sep));
    if (scheme == "http") {
      endpoint.tls = false;
      defaultPort = 80;
    } else if (scheme == "https") {
      endpoint.tls = true;
      defaultPort = 443;
    } else {
      return std::nullopt;
    }
    s = s.substr(sep + 3);
    s = s.substr(0, s.find_first_of("/?#"));  // gRPC has no use for a path
    // The path is already gone, so an @ inside it cannot be taken for the end of the user info.
    // The last @ counts, since a password may contain one itself.
    if (auto at = s.rfind('@'); at != std::string_view::npos) s = s.substr(at + 1);
  }
  if (s.empty()) return std::nullopt;

  std::string_view host, port;
  // An IPv6 address needs brackets because its own colons would look like the port separator. The
  // brackets stay in host, so [::1] becomes [::1]:4317. The test for close == 1 refuses an empty
  // pair.
  if (s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (char c : s.substr(1, close - 1))
      if (!(text::HexValue(c) >= 0 || c == ':' || c == '.')) return std::nullopt;
    host = s.substr(0, close + 1);
    auto rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    // Without a colon, substr takes the whole text as host. An unbracketed ::1 splits at its first
    // colon and is refused for its empty host.
    auto colon = s.find(':');
    host = s.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = s.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
      if (!validHostChar(c)) return std::nullopt;
  }
  int portNumber = defaultPort;
  if (!port.empty()) {
    auto n = detail::ParseDecimal(port);
    if (!n || *n < 1 || *n > 65535) return std::nullopt;
    portNumber = static_cast<int>(*n);
  }
  endpoint.target = std::string(host) + ":" + std::to_string(portNumber);
  return endpoint;
}

std::optional<bool> parseBool(std::string_view raw) {
  auto s = text::TrimSpace(raw);
  // Other spellings, such as 1 or yes, count as invalid and not as true.
  if (text::EqualsIgnoreCase(s, "true")) return true;
  if (text::EqualsIgnoreCase(s, "false")) return false;
  return std::nullopt;
}

bool validHeaderName(std::string_view name) {
  // gRPC keeps the grpc- prefix for itself and takes only lowercase metadata keys, so the caller
  // lowercases the name before this check.
  if (name.empty() || name.starts_with("grpc-")) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
      return false;
  return true;
}

bool validHeaderValue(std::string_view name, std::string_view value) {
  if (name.ends_with("-bin")) return true;  // binary headers travel base64-encoded
  for (char c : value)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Values are never echoed: headers often carry credentials.
std::vector<std::pair<std::string, std::string>> parseHeaders(const Setting& s) {
  std::vector<std::pair<std::string, std::string>> headers;
  int position = 0;
  for (auto piece : text::Split(s.value, ',')) {
    auto member = text::TrimSpace(piece);
    if (member.empty()) continue;
    // Empty members are not counted, so in "a=1,,b" the faulty b is reported as member 2.
    ++position;
    auto eq = member.find('=');
    if (eq == std::string_view::npos) {
      reportInvalid("invalid member " + std::to_string(position) + " of " + s.name +
                    " ignored: missing '='");
      continue;
    }
    // Splitting and trimming come before decoding, so an encoded comma, equals sign or space
    // survives as part of the value. Only the first = separates: k=a=b gives the value a=b.
    auto key = text::PercentDecode(text::TrimSpace(member.substr(0, eq)));
    auto value = text::PercentDecode(text::TrimSpace(member.substr(eq + 1)));
    if (!key || !value) {
      reportInvalid("invalid member " + std::to_string(position) + " of " + s.name +
                    " ignored: bad percent-encoding");
      continue;
    }
    std::string name = text::AsciiLower(*key);
    if (!validHeaderName(name)) {
      reportInvalid("invalid member " + std::to_string(position) + " of " + s.name +
                    " ignored: unusable header name");
      continue;
    }
    if (!validHeaderValue(name, *value)) {
      reportInvalid("invalid member " + std::to_string(position) + " of " + s.name +
                    " ignored: unusable value for header " + name);
      continue;
    }
    // Repeated names are all kept, in input order.
    headers.emplace_back(std::move(name), std::move(*value));
  }
  return headers;
}

}  // namespace

OtlpExporterConfig OtlpExporterConfigFromEnv(OtlpSignal signal) {
  OtlpExporterConfig config;

  bool insecure = false;
  if (auto s = setting(signal, "INSECURE")) {
    if (auto v = parseBool(s->value))
      insecure = *v;
    else
      reportInvalid("invalid " + s->name + " \"" + s->value + "\": using false");
  }

  if (auto s = setting(signal, "ENDPOINT")) {
    if (auto endpoint = parseEndpoint(s->value)) {
      config.target = endpoint->target;
      // A scheme overrides the insecure flag. A bare host uses TLS unless the flag is true, and
      // with no endpoint set the flag has no effect.
      config.useTls = endpoint->tls.value_or(!insecure);
    } else {
      // User info in a URL may hold a password: then the value is not repeated.
      const bool secret = s->value.find('@') != std::string::npos;
      reportInvalid("invalid " + s->name + (secret ? std::string() : " \"" + s->value + "\"") +
                    ": using http://localhost:4317");
    }
  }

  // Only the paths are stored here; the files are read when the client is created.
  if (auto s = setting(signal, "CERTIFICATE")) config.certificateFile = s->value;
  if (auto s = setting(signal, "CLIENT_KEY")) config.clientKeyFile = s->value;
  if (auto s = setting(signal, "CLIENT_CERTIFICATE")) config.clientCertificateFile = s->value;
  if (auto s = setting(signal, "HEADERS")) config.headers = parseHeaders(*s);

  if (auto s = setting(signal, "TIMEOUT")) {
    auto v = detail::ParseDecimal(text::TrimSpace(s->value));
    // The range is 1 to 2147483648 milliseconds, so 0 is refused and does not mean "no limit".
    if (v && *v > 0 && *v <= (std::int64_t{1} << 31))
      config.timeout = std::chrono::milliseconds(*v);
    else
      reportInvalid("invalid " + s->name + " \"" + s->value + "\": using 10000");
  }

  if (auto s = setting(signal, "COMPRESSION")) {
    auto v = text::AsciiLower(text::TrimSpace(s->value));
    if (v == "gzip")
      config.compression = OtlpCompression::Gzip;
    else if (v == "none")
      config.compression = OtlpCompression::None;
    else
      reportInvalid("invalid " + s->name + " \"" + s->value + "\": using none");
  }
  return config;
}

}  // namespace platform::otel
