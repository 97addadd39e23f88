// OTLP/gRPC export: the exporter settings every signal shares, read from the standard
// OTEL_EXPORTER_OTLP_ variables, and the trace, metric and log exporters on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/otel/tracer_provider.h"

namespace platform::otel {

class MetricExporter;
class LogRecordExporter;
enum class TemporalityPreference : std::uint8_t;

enum class OtlpSignal { Traces, Metrics, Logs };
enum class OtlpCompression { None, Gzip };

struct OtlpExporterConfig {
  std::string target = "localhost:4317";  // host:port for gRPC
  bool useTls = false;
  std::string certificateFile;        // PEM roots to trust instead of the system's
  std::string clientKeyFile;          // PEM key and certificate chain for mutual TLS
  std::string clientCertificateFile;  //
  std::vector<std::pair<std::string, std::string>> headers;  // sent as gRPC metadata
  std::chrono::milliseconds timeout{10000};                  // per export
  OtlpCompression compression = OtlpCompression::None;
};

// The settings for one signal. Each OTEL_EXPORTER_OTLP_<SIGNAL>_X variable (SIGNAL: TRACES,
// METRICS, LOGS) replaces OTEL_EXPORTER_OTLP_X for its signal:
// - ENDPOINT: "http://host[:port]" plaintext, "https://host[:port]" TLS (ports 80 and 443 when
//   absent; a path is ignored), or a bare "host[:port]" (port 4317), TLS unless INSECURE is
//   true. Default "http://localhost:4317". Whether to export at all is the caller's decision.
// - INSECURE ("true"/"false"), CERTIFICATE, CLIENT_KEY, CLIENT_CERTIFICATE (file paths),
//   HEADERS ("k1=v1,k2=v2", percent-decoded, keys lower-cased), TIMEOUT (milliseconds, above 0),
//   COMPRESSION ("gzip" or "none").
// A malformed value keeps its default (a malformed header member is skipped) and is reported
// to the error handler, without echoing header values.
OtlpExporterConfig OtlpExporterConfigFromEnv(OtlpSignal signal);

// An exporter that sends spans to the collector with the Export call of the OTLP TraceService.
// Fails when the TLS files cannot be read. Creating it does not connect; failures to reach
// the collector show up as export errors.
Result<std::shared_ptr<SpanExporter>> MakeOtlpTraceExporter(const OtlpExporterConfig& config);
// The same with OtlpExporterConfigFromEnv(OtlpSignal::Traces).
Result<std::shared_ptr<SpanExporter>> MakeOtlpTraceExporter();

// An exporter that sends collected metrics with the Export call of the OTLP MetricsService,
// asking for the temporality that the preference gives each kind of instrument. Fails when
// the TLS files cannot be read; creating it does not connect.
Result<std::shared_ptr<MetricExporter>> MakeOtlpMetricExporter(const OtlpExporterConfig& config,
                                                               TemporalityPreference preference);
// The same with OtlpExporterConfigFromEnv(OtlpSignal::Metrics) and
// TemporalityPreferenceFromEnv().
Result<std::shared_ptr<MetricExporter>> MakeOtlpMetricExporter();

// An exporter that sends log records with the Export call of the OTLP LogsService. Fails when
// the TLS files cannot be read; creating it does not connect.
Result<std::shared_ptr<LogRecordExporter>> MakeOtlpLogExporter(const OtlpExporterConfig& config);
// The same with OtlpExporterConfigFromEnv(OtlpSignal::Logs).
Result<std::shared_ptr<LogRecordExporter>> MakeOtlpLogExporter();

}  // namespace platform::otel
