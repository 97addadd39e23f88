// The gRPC side shared by the OTLP exporters of every signal: the channel built from the
// exporter settings, and unary calls with the configured headers, compression and deadline
// that Shutdown can cut short. Includes gRPC: for the exporters' .cpp files only.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/error.h"
#include "platform/otel/otlp_exporter.h"

namespace platform::otel::detail {

class OtlpGrpcClient {
 public:
  // signal names the data in error texts ("traces", "metrics", "logs"). Fails when the TLS
  // files cannot be read.
  static Result<std::unique_ptr<OtlpGrpcClient>> Create(const OtlpExporterConfig& config,
                                                        std::string signal);

  const std::shared_ptr<grpc::Channel>& Channel() const noexcept { return channel_; }

  // Runs rpc with a fresh context: the configured metadata and compression, and a deadline of
  // the configured timeout or `deadline`, whichever comes first. A failed status becomes
  // "<signal> export: <CODE>: <message>" (ErrorKind::Timeout for a missed deadline).
  Result<> Call(Deadline deadline, const std::function<grpc::Status(grpc::ClientContext&)>& rpc);

  // Hands a collector's partial success to the process-wide error handler as
  // "<signal> export: collector rejected <rejected> <items>: <message>"; nothing when it
  // rejected nothing and said nothing.
  void ReportPartialSuccess(std::int64_t rejected, const std::string& message,
                            std::string_view items) const;

  // Cancels the calls in progress; later calls fail at once.
  void Shutdown();

 private:
  OtlpGrpcClient(const OtlpExporterConfig& config, std::string signal,
                 std::shared_ptr<grpc::Channel> channel);

  const OtlpExporterConfig config_;
  const std::string signal_;
  const std::shared_ptr<grpc::Channel> channel_;
  std::mutex mutex_;
  bool shutdown_ = false;
  std::unordered_set<grpc::ClientContext*> active_;
};

// One Export call of `stub`, with its partial success reported; `rejected` reads the count of
// rejected `items` from the response's partial success.
template <class Stub, class Request, class Response, class Rejected>
Result<> ExportOnce(OtlpGrpcClient& client, Stub& stub, const Request& request, Response& response,
                    Deadline deadline, std::string_view items, Rejected rejected) {
  auto result = client.Call(deadline, [&](grpc::ClientContext& context) {
    return stub.Export(&context, request, &response);
  });
  if (!result) return result;
  if (response.has_partial_success()) {
    const auto& partial = response.partial_success();
    client.ReportPartialSuccess(rejected(partial), partial.error_message(), items);
  }
  return {};
}

}  // namespace platform::otel::detail
