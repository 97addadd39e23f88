/*
 * Runs an in-process gRPC server that takes OTLP trace, metrics and log exports, keeps a copy of
 * each request and answers it as the test has chosen. The three service classes differ only in
 * their message types and in how they fill in a partial success; Handle does the shared work of
 * recording, waking waiters and picking the answer. Test threads and gRPC threads meet in Impl,
 * where one mutex guards the mode and the recorded calls, and one condition variable announces
 * changes to either. With TLS on, the constructor first creates keys and certificates with the
 * openssl command in a temporary directory, which the destructor deletes.
 */
#include "otlp_receiver.h"

#include <grpcpp/grpcpp.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace test_support {

namespace fs = std::filesystem;
namespace trace_pb = opentelemetry::proto::collector::trace::v1;
namespace metrics_pb = opentelemetry::proto::collector::metrics::v1;
namespace logs_pb = opentelemetry::proto::collector::logs::v1;

namespace {

// The command runs inside dir, so callers can use bare file names. Output and errors are appended
// to openssl.log there, which is why the exception names the directory. The path is put in single
// quotes for the shell, so it must not contain one itself.
void run(const fs::path& dir, const std::string& command) {
  std::string line = "cd '" + dir.string() + "' && " + command + " >>openssl.log 2>&1";
  if (std::system(line.c_str()) != 0)
    throw std::runtime_error("command failed: " + command + " (see " + dir.string() + ")");
}

// A file that can't be opened gives an empty string, not an error.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A CA, a server certificate for localhost and 127.0.0.1, and a client certificate.
void makeCertificates(const fs::path& dir) {
  // With -nodes the private keys are written unencrypted, so openssl asks for no passphrase and
  // the server can load the key as it is.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // This must come first: ca.key and ca.crt sign both of the certificates made below.
  run(dir,
      "openssl req -x509 " + ec + " -keyout ca.key -out ca.crt -days 2 -subj /CN=otlp-test-ca");
  run(dir, "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext");
  run(dir, "openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=localhost");
  run(dir,
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
      " -out server.crt -days 2 -extfile server.ext");
  run(dir, "printf 'extendedKeyUsage=clientAuth\\n' > client.ext");
  run(dir, "openssl req " + ec + " -keyout client.key -out client.csr -subj /CN=otlp-test-client");
  run(dir,
      "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
      " -out client.crt -days 2 -extfile client.ext");
}

}  // namespace

namespace otlp_receiver_detail {

// One service per signal; each hands its calls to the receiver's Impl.
class TraceService final : public trace_pb::TraceService::Service {
 public:
  explicit TraceService(OtlpReceiver::Impl& impl) : impl_(impl) {}
  // Only declared here, because the body uses members of Impl, which is still an incomplete type
  // at this point.
  grpc::Status Export(grpc::ServerContext* context,
                      const trace_pb::ExportTraceServiceRequest* request,
                      trace_pb::ExportTraceServiceResponse* response) override;

 private:
  OtlpReceiver::Impl& impl_;
};

class MetricsService final : public metrics_pb::MetricsService::Service {
 public:
  explicit MetricsService(OtlpReceiver::Impl& impl) : impl_(impl) {}
  grpc::Status Export(grpc::ServerContext* context,
                      const metrics_pb::ExportMetricsServiceRequest* request,
                      metrics_pb::ExportMetricsServiceResponse* response) override;

 private:
  OtlpReceiver::Impl& impl_;
};

class LogsService final : public logs_pb::LogsService::Service {
 public:
  explicit LogsService(OtlpReceiver::Impl& impl) : impl_(impl) {}
  grpc::Status Export(grpc::ServerContext* context,
                      const logs_pb::ExportLogsServiceRequest* request,
                      logs_pb::ExportLogsServiceResponse* response) override;

 private:
  OtlpReceiver::Impl& impl_;
};

}  // namespace otlp_receiver_detail

// The services hold a reference back to this object and are its members, so they live as long as
// it does. The server is declared last and therefore destroyed first, before the services and the
// state its handlers use.
struct OtlpReceiver::Impl {
  enum class Mode { Accept, Fail, Delay, Hang, Partial };

  // Mutable, like the condition variable, so that the const WaitFor can lock and wait.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Mode mode = Mode::Accept;
  int failCode = 0;
  std::string failMessage;
  std::chrono::milliseconds delay{0};
  std::int64_t rejected = 0;
  std::string partialMessage;
  bool stopping = false;
  std::function<void(const google::protobuf::Message&)> onRequest;

  std::vector<TraceCall> traces;
  std::vector<MetricsCall> metrics;
  std::vector<LogsCall> logs;
  // Total over the three signals, raised under the same lock as the vector that receives the call.
  std::size_t calls = 0;

  fs::path dir;
  bool tls = false;
  int port = 0;
  otlp_receiver_detail::TraceService traceService{*this};
  otlp_receiver_detail::MetricsService metricsService{*this};
  otlp_receiver_detail::LogsService logsService{*this};
  std::unique_ptr<grpc::Server> server;

  // Runs on a gRPC thread, possibly several at once. The vector arrives as a reference and is
  // touched only after the mutex is taken.
  template <class Request, class SetPartial>
  grpc::Status Handle(grpc::ServerContext* context, const Request& request,
                      std::vector<OtlpCall<Request>>& into, SetPartial setPartial) {
    OtlpMetadata metadata;
    // gRPC's string references need not end in a null character, so the strings are built from
    // pointer and length.
    for (const auto& [key, value] : context->client_metadata())
      metadata.emplace(std::string(key.data(), key.size()),
                       std::string(value.data(), value.size()));
    // Called before the lock is taken, so the callback may use the receiver's own methods, for
    // example Fail, without deadlock. The request isn't recorded yet at this moment, and
    // concurrent calls can run the callback in parallel.
    if (onRequest) onRequest(request);
    std::unique_lock lock(mutex);
    // Recorded before the answer is chosen, so requests that are rejected, delayed or cancelled
    // count as well.
    into.push_back(OtlpCall<Request>{request, std::move(metadata)});
    ++calls;
    changed.notify_all();
    const auto start = std::chrono::steady_clock::now();
    // Each pass reads the mode afresh under the lock, and the waits below release it. That is how
    // a call already waiting follows a later change of mode.
    for (;;) {
      if (stopping) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "test receiver stopping");
      if (context->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
      const auto now = std::chrono::steady_clock::now();
      switch (mode) {
        case Mode::Accept:
          return grpc::Status::OK;
        case Mode::Fail:
          return grpc::Status(static_cast<grpc::StatusCode>(failCode), failMessage);
        case Mode::Partial:
          // Fills in the response through the calling service's lambda; the status itself stays
          // OK.
          setPartial(rejected, partialMessage);
          return grpc::Status::OK;
        case Mode::Delay:
          if (now >= start + delay) return grpc::Status::OK;
          // Sleeps until the deadline or for 20 ms, whichever is sooner, so that a cancellation is
          // noticed. With a delay of 50 ms the waits end at about 20, 40 and 50 ms, unless
          // something wakes them earlier. The delay counts from start even if it is changed
          // midway: a call that has waited 30 ms returns at once when the delay becomes 10 ms.
          changed.wait_until(lock, std::min(start + delay, now + std::chrono::milliseconds(20)));
          break;
        case Mode::Hang:
          // Polls for the client's cancellation, which sends no notification of its own.
          changed.wait_for(lock, std::chrono::milliseconds(20));
          break;
      }
    }
  }

  // Applies the change under the lock, then wakes waiting handlers so they see it without sitting
  // out their 20 ms poll.
  template <class Change>
  void Set(Change change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  // The predicate is tested before the first wait, so a condition already met returns true at
  // once. It runs with the mutex held and must read the Impl fields directly: calling a locking
  // method such as Spans() from it would lock the same mutex twice.
  template <class Pred>
  bool WaitFor(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
};

namespace otlp_receiver_detail {

grpc::Status TraceService::Export(grpc::ServerContext* context,
                                  const trace_pb::ExportTraceServiceRequest* request,
                                  trace_pb::ExportTraceServiceResponse* response) {
  return impl_.Handle(context, *request, impl_.traces, [&](std::int64_t n, const std::string& m) {
    response->mutable_partial_success()->set_rejected_spans(n);
    response->mutable_partial_success()->set_error_message(m);
  });
}

grpc::Status MetricsService::Export(grpc::ServerContext* context,
                                    const metrics_pb::ExportMetricsServiceRequest* request,
                                    metrics_pb::ExportMetricsServiceResponse* response) {
  return impl_.Handle(context, *request, impl_.metrics, [&](std::int64_t n, const std::string& m) {
    response->mutable_partial_success()->set_rejected_data_points(n);
    response->mutable_partial_success()->set_error_message(m);
  });
}

grpc::Status LogsService::Export(grpc::ServerContext* context,
                                 const logs_pb::ExportLogsServiceRequest* request,
                                 logs_pb::ExportLogsServiceResponse* response) {
  return impl_.Handle(context, *request, impl_.logs, [&](std::int64_t n, const std::string& m) {
    response->mutable_partial_success()->set_rejected_log_records(n);
    response->mutable_partial_success()->set_error_message(m);
  });
}

}  // namespace otlp_receiver_detail

OtlpReceiver::OtlpReceiver(OtlpReceiverOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->tls = options.tls;
  // Set before the server starts, because handlers read it without the lock.
  impl_->onRequest = std::move(options.onRequest);
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (options.tls) {
    // mkdtemp replaces the six X characters in place, hence the writable string, whose final
    // content is the directory's path.
    std::string tmpl = (fs::temp_directory_path() / "otlp-receiver-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    impl_->dir = tmpl;
    makeCertificates(impl_->dir);
    grpc::SslServerCredentialsOptions tls(
        options.requireClientCert ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                                  : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    // The CA against which client certificates are checked when they are required.
    tls.pem_root_certs = readFile(impl_->dir / "ca.crt");
    tls.pem_key_cert_pairs.push_back(
        {readFile(impl_->dir / "server.key"), readFile(impl_->dir / "server.crt")});
    credentials = grpc::SslServerCredentials(tls);
  }
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port. The number is stored through the pointer during
  // BuildAndStart, so it is not valid before that.
  builder.AddListeningPort("127.0.0.1:0", credentials, &impl_->port);
  builder.RegisterService(&impl_->traceService);
  builder.RegisterService(&impl_->metricsService);
  builder.RegisterService(&impl_->logsService);
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || impl_->port == 0)
    throw std::runtime_error("OTLP test receiver did not start");
}

OtlpReceiver::~OtlpReceiver() {
  // Must precede Shutdown: it makes hanging and delayed handlers return UNAVAILABLE, where they
  // would otherwise hold the shutdown up until its two-second deadline.
  impl_->Set([&] { impl_->stopping = true; });
  if (impl_->server) {
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    impl_->server->Wait();
  }
  if (!impl_->dir.empty()) {
    // The error_code overload keeps a failed deletion from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(impl_->dir, ignored);
  }
}

int OtlpReceiver::Port() const {
  return impl_->port;
}
std::string OtlpReceiver::Address() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}
std::string OtlpReceiver::Endpoint() const {
  return impl_->tls ? "https://localhost:" + std::to_string(impl_->port)
                    : "http://127.0.0.1:" + std::to_string(impl_->port);
}
std::string OtlpReceiver::CaFile() const {
  return (impl_->dir / "ca.crt").string();
}
std::string OtlpReceiver::ClientCertFile() const {
  return (impl_->dir / "client.crt").string();
}
std::string OtlpReceiver::ClientKeyFile() const {
  return (impl_->dir / "client.key").string();
}

void OtlpReceiver::Accept() {
  impl_->Set([&] { impl_->mode = Impl::Mode::Accept; });
}
void OtlpReceiver::Fail(int grpcCode, std::string message) {
  // Mode, code and message change under one lock, so no handler can pair the new mode with an old
  // message.
  impl_->Set([&] {
    impl_->mode = Impl::Mode::Fail;
    impl_->failCode = grpcCode;
    impl_->failMessage = std::move(message);
  });
}
void OtlpReceiver::Delay(std::chrono::milliseconds delay) {
  impl_->Set([&] {
    impl_->mode = Impl::Mode::Delay;
    impl_->delay = delay;
  });
}
void OtlpReceiver::Hang() {
  impl_->Set([&] { impl_->mode = Impl::Mode::Hang; });
}
void OtlpReceiver::PartialSuccess(std::int64_t rejected, std::string message) {
  impl_->Set([&] {
    impl_->mode = Impl::Mode::Partial;
    impl_->rejected = rejected;
    impl_->partialMessage = std::move(message);
  });
}

// Returns a copy made under the lock, so requests arriving later don't alter what the caller
// holds.
std::vector<TraceCall> OtlpReceiver::TraceCalls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->traces;
}
std::vector<MetricsCall> OtlpReceiver::MetricsCalls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->metrics;
}
std::vector<LogsCall> OtlpReceiver::LogsCalls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->logs;
}

namespace {

// Takes no lock itself; WaitForSpans calls it from a predicate, where the mutex is already held.
// Two requests with 2 and 3 spans give 5.
std::size_t spanCount(const std::vector<TraceCall>& calls) {
  std::size_t n = 0;
  for (const auto& call : calls)
    for (const auto& rs : call.request.resource_spans())
      for (const auto& ss : rs.scope_spans()) n += static_cast<std::size_t>(ss.spans_size());
  return n;
}

std::size_t logRecordCount(const std::vector<LogsCall>& calls) {
  std::size_t n = 0;
  for (const auto& call : calls)
    for (const auto& rl : call.request.resource_logs())
      for (const auto& sl : rl.scope_logs()) n += static_cast<std::size_t>(sl.log_records_size());
  return n;
}

}  // namespace

std::vector<opentelemetry::proto::trace::v1::Span> OtlpReceiver::Spans() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<opentelemetry::proto::trace::v1::Span> spans;
  for (const auto& call : impl_->traces)
    for (const auto& rs : call.request.resource_spans())
      for (const auto& ss : rs.scope_spans())
        for (const auto& span : ss.spans()) spans.push_back(span);
  return spans;
}

std::size_t OtlpReceiver::CallCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

bool OtlpReceiver::WaitForSpans(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [&] { return spanCount(impl_->traces) >= count; });
}
// Counts requests of any signal: one trace and one log export satisfy a count of 2.
bool OtlpReceiver::WaitForCalls(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [&] { return impl_->calls >= count; });
}
// Counts export requests, not the data points in them.
bool OtlpReceiver::WaitForMetricsCalls(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [&] { return impl_->metrics.size() >= count; });
}
bool OtlpReceiver::WaitForLogRecords(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [&] { return logRecordCount(impl_->logs) >= count; });
}

}  // namespace test_support
