// A stand-in OpenTelemetry collector for tests: an OTLP/gRPC server (traces, metrics, logs) on
// a free loopback port that records every export request with its metadata, and can be told
// to reject, delay or never answer. Plaintext by default; TLS and mutual TLS with a throwaway
// CA. Failures to start throw std::runtime_error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace test_support {

struct OtlpReceiverOptions {
  bool tls = false;  // serve TLS; trust CaFile() (certificate for localhost, 127.0.0.1)
  bool requireClientCert = false;  // with tls: clients must show ClientCertFile()/ClientKeyFile()
  // Called with each export request as it arrives, on a gRPC thread, before it is answered
  // (so also for calls that then hang or fail).
  std::function<void(const google::protobuf::Message& request)> onRequest;
};

using OtlpMetadata = std::multimap<std::string, std::string>;

template <class Request>
struct OtlpCall {
  Request request;
  OtlpMetadata metadata;  // the client's metadata (user-agent and custom headers among it)
};

using TraceCall = OtlpCall<opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest>;
using MetricsCall =
    OtlpCall<opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest>;
using LogsCall = OtlpCall<opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest>;

class OtlpReceiver {
 public:
  explicit OtlpReceiver(OtlpReceiverOptions options = {});
  ~OtlpReceiver();
  OtlpReceiver(const OtlpReceiver&) = delete;
  OtlpReceiver& operator=(const OtlpReceiver&) = delete;

  int Port() const;
  std::string Address() const;  // "127.0.0.1:<port>"
  // For OTEL_EXPORTER_OTLP_ENDPOINT: "http://127.0.0.1:<port>", or "https://localhost:<port>".
  std::string Endpoint() const;
  std::string CaFile() const;  // TLS only
  std::string ClientCertFile() const;
  std::string ClientKeyFile() const;

  // How calls are answered from now on (calls already waiting follow the change).
  void Accept();  // OK, the default
  // grpcCode: a grpc::StatusCode value (14 UNAVAILABLE, 3 INVALID_ARGUMENT, ...).
  void Fail(int grpcCode, std::string message = "rejected by test receiver");
  void Delay(std::chrono::milliseconds delay);  // OK after the delay
  // No answer until another mode is set, the client cancels or gives up, or the receiver ends.
  void Hang();
  // OK with a partial-success answer naming rejected items.
  void PartialSuccess(std::int64_t rejected, std::string message);

  // Every request received, whatever it was answered, in arrival order.
  std::vector<TraceCall> TraceCalls() const;
  std::vector<MetricsCall> MetricsCalls() const;
  std::vector<LogsCall> LogsCalls() const;
  // The spans of all trace requests, in order.
  std::vector<opentelemetry::proto::trace::v1::Span> Spans() const;
  std::size_t CallCount() const;  // requests of every signal received so far

  // Wait (up to timeout) until so many have arrived; false when they did not.
  bool WaitForSpans(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool WaitForCalls(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool WaitForMetricsCalls(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool WaitForLogRecords(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
