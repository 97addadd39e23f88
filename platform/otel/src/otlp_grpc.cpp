/*
 * Turns exporter settings into a gRPC channel and runs single calls over it. Create reads the TLS
 * files, picks the credentials and hands the finished channel to the private constructor. Call
 * then gives each RPC its own context and keeps a pointer to it in active_ while the RPC runs.
 * Shutdown uses that set to cancel what is in progress. The mutex guards both the set and the
 * shutdown flag, and it is not held during the RPC itself.
 */
#include "otlp_grpc.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/otel/error_handler.h"
#include "platform/otel/resource.h"

namespace platform::otel::detail {
namespace {

Result<std::string> readFile(const std::string& path, const char* what) {
  // Binary mode hands the bytes over unchanged. An empty file is not an error here and yields an
  // empty string.
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Fail(std::string("cannot read ") + what + " " + path + ": " + std::strerror(errno),
                ErrorKind::Config);
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return Fail(std::string("cannot read ") + what + " " + path, ErrorKind::Config);
  return content.str();
}

const char* codeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    default:
      return "UNKNOWN";
  }
}

// Deadlines are measured on the steady clock, while the gRPC context is given a system clock time.
// Only the time left carries over: 3 seconds left becomes system now plus 3 seconds.
std::chrono::system_clock::time_point toSystemClock(Deadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

}  // namespace

Result<std::unique_ptr<OtlpGrpcClient>> OtlpGrpcClient::Create(const OtlpExporterConfig& config,
                                                               std::string signal) {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (config.useTls) {
    grpc::SslCredentialsOptions tls;
    // With no certificate file the root list stays empty, and gRPC then uses its default roots.
    if (!config.certificateFile.empty()) {
      auto roots = readFile(config.certificateFile, "certificate file");
      if (!roots) return std::unexpected(roots.error());
      tls.pem_root_certs = std::move(*roots);
    }
    // True when exactly one of the two is set. Both empty means TLS without a client certificate.
    if (config.clientKeyFile.empty() != config.clientCertificateFile.empty())
      return Fail("a client key and a client certificate are needed together", ErrorKind::Config);
    if (!config.clientKeyFile.empty()) {
      auto key = readFile(config.clientKeyFile, "client key file");
      if (!key) return std::unexpected(key.error());
      auto chain = readFile(config.clientCertificateFile, "client certificate file");
      if (!chain) return std::unexpected(chain.error());
      tls.pem_private_key = std::move(*key);
      tls.pem_cert_chain = std::move(*chain);
    }
    credentials = grpc::SslCredentials(tls);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }

  grpc::ChannelArguments args;
  args.SetUserAgentPrefix("OTel-OTLP-Exporter-Cpp/" + std::string(SdkVersion));
  // A collector that comes back is found again within seconds, not after gRPC's default
  // backoff of up to two minutes.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  // Creating the channel does not wait for a connection, so an unreachable collector shows up
  // later as a failed Call and not here.
  auto channel = grpc::CreateCustomChannel(config.target, credentials, args);
  if (!channel) return Fail("cannot create a gRPC channel to " + config.target, ErrorKind::Config);
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<OtlpGrpcClient>(
      new OtlpGrpcClient(config, std::move(signal), std::move(channel)));
}

OtlpGrpcClient::OtlpGrpcClient(const OtlpExporterConfig& config, std::string signal,
                               std::shared_ptr<grpc::Channel> channel)
    : config_(config), signal_(std::move(signal)), channel_(std::move(channel)) {}

Result<> OtlpGrpcClient::Call(Deadline deadline,
                              const std::function<grpc::Status(grpc::ClientContext&)>& rpc) {
  const auto now = std::chrono::steady_clock::now();
  // With a configured timeout of 10 seconds and a caller deadline 3 seconds away, the call gets 3
  // seconds.
  deadline = std::min(deadline, now + config_.timeout);
  if (deadline <= now)
    return Fail(signal_ + " export: DEADLINE_EXCEEDED: no time left to export", ErrorKind::Timeout);

  grpc::ClientContext context;
  context.set_deadline(toSystemClock(deadline));
  for (const auto& [name, value] : config_.headers) context.AddMetadata(name, value);
  if (config_.compression == OtlpCompression::Gzip)
    context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  {
    // The flag test and the insert share one lock. A call therefore either sees the shutdown and
    // stops, or is in active_ before Shutdown walks the set. Split into two locks, a call could
    // slip between and run uncancelled.
    std::lock_guard lock(mutex_);
    if (shutdown_) return Fail(signal_ + " export: exporter is shut down", ErrorKind::Closed);
    active_.insert(&context);
  }
  grpc::Status status;
  try {
    // Runs without the lock, so that other calls can proceed and Shutdown can get in to cancel
    // this one.
    status = rpc(context);
  } catch (...) {
    // The pointer must leave active_ before the exception unwinds context, or Shutdown would later
    // use a destroyed object.
    std::lock_guard lock(mutex_);
    active_.erase(&context);
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    active_.erase(&context);
  }
  if (status.ok()) return {};
  // Statuses not named below stay Other. CANCELLED maps to Closed because that is how a call cut
  // short by Shutdown normally ends.
  ErrorKind kind = ErrorKind::Other;
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) kind = ErrorKind::Timeout;
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) kind = ErrorKind::Io;
  if (status.error_code() == grpc::StatusCode::CANCELLED) kind = ErrorKind::Closed;
  return Fail(signal_ + " export: " + codeName(status.error_code()) + ": " + status.error_message(),
              kind);
}

void OtlpGrpcClient::ReportPartialSuccess(std::int64_t rejected, const std::string& message,
                                          std::string_view items) const {
  // A message with a count of 0 is still reported, since a collector can send a warning without
  // rejecting data.
  if (rejected <= 0 && message.empty()) return;
  HandleError(Error(signal_ + " export: collector rejected " + std::to_string(rejected) + " " +
                    std::string(items) + ": " + message));
}

void OtlpGrpcClient::Shutdown() {
  std::lock_guard lock(mutex_);
  shutdown_ = true;
  // TryCancel does not wait: the calls return on their own threads afterwards. Holding the lock
  // keeps the pointers valid, because Call must take it to remove its context. A repeated Shutdown
  // does no harm.
  for (auto* context : active_) context->TryCancel();
}

}  // namespace platform::otel::detail
