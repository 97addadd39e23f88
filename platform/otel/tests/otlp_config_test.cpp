#include <gtest/gtest.h>

#include "platform/otel/otlp_exporter.h"
#include "test_helpers.h"

namespace platform::otel {
namespace {

using namespace std::chrono_literals;
using platform::otel::testing::ErrorCapture;
using platform::otel::testing::ScopedEnv;

const std::vector<std::string> Suffixes = {"ENDPOINT",   "INSECURE",           "CERTIFICATE",
                                           "CLIENT_KEY", "CLIENT_CERTIFICATE", "HEADERS",
                                           "TIMEOUT",    "COMPRESSION"};

// Every exporter variable unset, then the case's own.
std::map<std::string, std::optional<std::string>> envWith(
    std::map<std::string, std::optional<std::string>> vars) {
  std::map<std::string, std::optional<std::string>> all;
  for (const auto& suffix : Suffixes) {
    all["OTEL_EXPORTER_OTLP_" + suffix] = std::nullopt;
    for (const char* signal : {"TRACES", "METRICS", "LOGS"})
      all["OTEL_EXPORTER_OTLP_" + std::string(signal) + "_" + suffix] = std::nullopt;
  }
  for (auto& [k, v] : vars) all[k] = v;
  return all;
}

struct EndpointCase {
  std::string endpoint;
  std::optional<std::string> insecure;
  std::string target;
  bool tls;
  std::size_t errors = 0;
};

TEST(OtlpExporterConfig, EndpointSchemeAndInsecureDecideTransportSecurity) {
  const std::vector<EndpointCase> cases = {
      {"http://collector:4317", std::nullopt, "collector:4317", false},
      {"https://collector:4317", std::nullopt, "collector:4317", true},
      {"HTTPS://collector:4317", std::nullopt, "collector:4317", true},
      {"http://collector", std::nullopt, "collector:80", false},
      {"https://collector", std::nullopt, "collector:443", true},
      {"collector:4317", std::nullopt, "collector:4317", true},
      {"collector", std::nullopt, "collector:4317", true},
      {"collector:4317", "true", "collector:4317", false},
      {"collector:4317", "TRUE", "collector:4317", false},
      {"collector:4317", "false", "collector:4317", true},
      {"http://collector:4317", "false", "collector:4317", false},  // the scheme wins
      {"https://collector:4317", "true", "collector:4317", true},
      {"http://collector:4317/v1/traces", std::nullopt, "collector:4317", false},
      {"http://10.0.0.7:4317?x=1", std::nullopt, "10.0.0.7:4317", false},
      {"http://[::1]:4317", std::nullopt, "[::1]:4317", false},
      {" http://collector:4317 ", std::nullopt, "collector:4317", false},
      {"http://user:secret@collector:4317", std::nullopt, "collector:4317", false},
      // Malformed: the default endpoint, reported.
      {"ftp://collector:4317", std::nullopt, "localhost:4317", false, 1},
      {"http://", std::nullopt, "localhost:4317", false, 1},
      {"http://collector:99999", std::nullopt, "localhost:4317", false, 1},
      {"http://collector:0", std::nullopt, "localhost:4317", false, 1},
      {"http://collector:", std::nullopt, "localhost:4317", false, 1},
      {"http://col lector:4317", std::nullopt, "localhost:4317", false, 1},
      {"collector:http", std::nullopt, "localhost:4317", false, 1},
      {"::1:4317", std::nullopt, "localhost:4317", false, 1},
      {"[::1", std::nullopt, "localhost:4317", false, 1},
      {"collector:4317", "yes", "collector:4317", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " insecure=" + c.insecure.value_or("unset"));
    ErrorCapture errors;
    ScopedEnv env(envWith({{"OTEL_EXPORTER_OTLP_ENDPOINT", c.endpoint},
                           {"OTEL_EXPORTER_OTLP_INSECURE", c.insecure}}));
    auto config = OtlpExporterConfigFromEnv(OtlpSignal::Traces);
    EXPECT_EQ(config.target, c.target);
    EXPECT_EQ(config.useTls, c.tls);
    EXPECT_EQ(errors.Errors().size(), c.errors);
    for (const auto& message : errors.Messages())
      EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
}

TEST(OtlpExporterConfig, DefaultsWithoutAnyVariable) {
  ErrorCapture errors;
  ScopedEnv env(envWith({}));
  auto config = OtlpExporterConfigFromEnv(OtlpSignal::Metrics);
  EXPECT_EQ(config.target, "localhost:4317");
  EXPECT_FALSE(config.useTls);
  EXPECT_EQ(config.timeout, 10000ms);
  EXPECT_EQ(config.compression, OtlpCompression::None);
  EXPECT_TRUE(config.headers.empty());
  EXPECT_TRUE(config.certificateFile.empty());
  EXPECT_TRUE(errors.Errors().empty());
}

TEST(OtlpExporterConfig, SignalVariablesOverrideTheSharedOnesForTheirSignalOnly) {
  ScopedEnv env(envWith({
      {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://shared:4317"},
      {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "https://traces:4317"},
      {"OTEL_EXPORTER_OTLP_HEADERS", "a=1,b=2"},
      {"OTEL_EXPORTER_OTLP_LOGS_HEADERS", "c=3"},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "5000"},
      {"OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "7000"},
      {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
      {"OTEL_EXPORTER_OTLP_LOGS_COMPRESSION", "none"},
      {"OTEL_EXPORTER_OTLP_CERTIFICATE", "/etc/ca.pem"},
      {"OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE", "/etc/traces-ca.pem"},
      {"OTEL_EXPORTER_OTLP_CLIENT_KEY", "/etc/key.pem"},
      {"OTEL_EXPORTER_OTLP_METRICS_CLIENT_CERTIFICATE", "/etc/metrics-cert.pem"},
  }));
  using Headers = std::vector<std::pair<std::string, std::string>>;
  auto traces = OtlpExporterConfigFromEnv(OtlpSignal::Traces);
  EXPECT_EQ(traces.target, "traces:4317");
  EXPECT_TRUE(traces.useTls);
  EXPECT_EQ(traces.headers, (Headers{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(traces.timeout, 5000ms);
  EXPECT_EQ(traces.compression, OtlpCompression::Gzip);
  EXPECT_EQ(traces.certificateFile, "/etc/traces-ca.pem");
  EXPECT_EQ(traces.clientKeyFile, "/etc/key.pem");
  EXPECT_EQ(traces.clientCertificateFile, "");

  auto metrics = OtlpExporterConfigFromEnv(OtlpSignal::Metrics);
  EXPECT_EQ(metrics.target, "shared:4317");
  EXPECT_FALSE(metrics.useTls);
  EXPECT_EQ(metrics.timeout, 7000ms);
  EXPECT_EQ(metrics.certificateFile, "/etc/ca.pem");
  EXPECT_EQ(metrics.clientCertificateFile, "/etc/metrics-cert.pem");

  auto logs = OtlpExporterConfigFromEnv(OtlpSignal::Logs);
  EXPECT_EQ(logs.headers, (Headers{{"c", "3"}}));
  EXPECT_EQ(logs.compression, OtlpCompression::None);
}

struct HeadersCase {
  std::string text;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t errors;
};

TEST(OtlpExporterConfig, HeadersArePercentDecodedAndBadMembersSkipped) {
  const std::vector<HeadersCase> cases = {
      {"api-key=secret1", {{"api-key", "secret1"}}, 0},
      {" Authorization = Bearer%20secret2 , X-Tenant=a%2Cb ",
       {{"authorization", "Bearer secret2"}, {"x-tenant", "a,b"}},
       0},
      {"a=1,,a=2,", {{"a", "1"}, {"a", "2"}}, 0},
      {"k=v=w", {{"k", "v=w"}}, 0},
      {"k=", {{"k", ""}}, 0},
      {"nokey,good=1", {{"good", "1"}}, 1},
      {"=secret3,good=1", {{"good", "1"}}, 1},
      {"bad=%zzsecret4,good=1", {{"good", "1"}}, 1},
      {"grpc-timeout=1S,good=1", {{"good", "1"}}, 1},
      {"bad header=secret5", {}, 1},
      {"ctl=sec%0Aret6", {}, 1},
      {"trace-bin=%00%01", {{"trace-bin", std::string("\0\1", 2)}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ErrorCapture errors;
    ScopedEnv env(envWith({{"OTEL_EXPORTER_OTLP_HEADERS", c.text}}));
    auto config = OtlpExporterConfigFromEnv(OtlpSignal::Traces);
    EXPECT_EQ(config.headers, c.headers);
    EXPECT_EQ(errors.Errors().size(), c.errors);
    for (const auto& message : errors.Messages())
      EXPECT_EQ(message.find("secret"), std::string::npos) << "value echoed: " << message;
  }
}

struct ScalarCase {
  std::string variable;
  std::string value;
  std::chrono::milliseconds timeout;
  OtlpCompression compression;
  std::size_t errors;
};

TEST(OtlpExporterConfig, TimeoutAndCompressionFallBackWhenMalformed) {
  const auto none = OtlpCompression::None, gzip = OtlpCompression::Gzip;
  const std::vector<ScalarCase> cases = {
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500", 2500ms, none, 0},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", " 2500 ", 2500ms, none, 0},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "0", 10000ms, none, 1},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "-1", 10000ms, none, 1},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "10s", 10000ms, none, 1},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "99999999999999999999", 10000ms, none, 1},
      {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "300", 300ms, none, 0},
      {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip", 10000ms, gzip, 0},
      {"OTEL_EXPORTER_OTLP_COMPRESSION", "GZIP", 10000ms, gzip, 0},
      {"OTEL_EXPORTER_OTLP_COMPRESSION", "none", 10000ms, none, 0},
      {"OTEL_EXPORTER_OTLP_COMPRESSION", "brotli", 10000ms, none, 1},
      {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "gzip", 10000ms, gzip, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    ErrorCapture errors;
    ScopedEnv env(envWith({{c.variable, c.value}}));
    auto config = OtlpExporterConfigFromEnv(OtlpSignal::Traces);
    EXPECT_EQ(config.timeout, c.timeout);
    EXPECT_EQ(config.compression, c.compression);
    EXPECT_EQ(errors.Errors().size(), c.errors);
  }
}

}  // namespace
}  // namespace platform::otel
