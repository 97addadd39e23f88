// End to end: spans through the batch processor and the OTLP/gRPC exporter to a real gRPC
// server speaking the collector's protocol.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/otel/batch.h"
#include "platform/otel/otlp_exporter.h"
#include "platform/otel/propagation.h"
#include "support/otlp_receiver.h"
#include "test_helpers.h"

namespace platform::otel {
namespace {

using namespace std::chrono_literals;
using platform::otel::testing::ErrorCapture;
using platform::otel::testing::In;
using platform::otel::testing::ScopedEnv;
using test_support::OtlpReceiver;
using test_support::OtlpReceiverOptions;
namespace pb_trace = opentelemetry::proto::trace::v1;
namespace pb_common = opentelemetry::proto::common::v1;

// Given to both the resource and the tracer, so the first test can look for it at the resource
// level and at the scope level of the request.
constexpr const char* SchemaURL = "https://opentelemetry.io/schemas/1.24.0";

int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The zeroed address leaves sin_port at 0, which asks bind for any free port. getsockname then
  // overwrites addr with the port actually assigned, so it has to come last in this chain.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A loopback TCP relay in front of a server that counts the bytes the client sends.
class CountingProxy {
 public:
  // The throw comes before the thread starts, because a joinable std::thread destroyed during
  // unwinding would terminate the process. The listening socket is already open when the
  // constructor returns, so clients can connect at once.
  explicit CountingProxy(int targetPort) : targetPort_(targetPort) {
    listenFd_ = listenLoopback(&port_);
    if (listenFd_ < 0) throw std::runtime_error("proxy: cannot listen");
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters. The acceptor is joined first because it is the thread that appends to
  // pumps_ and fds_; after that both vectors can be read without a lock. Descriptors are closed
  // after the pumps have ended, so no pump polls a number the system may have reused.
  ~CountingProxy() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listenFd_);
  }
  int Port() const { return port_; }
  // Counts what pump has read from clients so far, including HTTP/2 and gRPC framing as well as
  // the span payload.
  std::uint64_t BytesUp() const { return up_.load(); }

 private:
  // Runs on acceptor_. Each accepted client gets its own connection to targetPort_ and two pump
  // threads, one per direction, so several connections can be relayed side by side.
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      // The 50 ms limit lets the loop look at stop_ again while no client connects; a blocking
      // accept would leave the destructor waiting in join.
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(listenFd_, nullptr, nullptr);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(targetPort_));
      // When the target refuses, the client's connection is closed too and the proxy goes on
      // accepting.
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      // Both descriptors stay open until the destructor, even after their pumps have returned,
      // since two threads share them.
      fds_.push_back(client);
      fds_.push_back(server);
      // Only the client-to-server direction is counted; replies pass through uncounted.
      pumps_.emplace_back([this, client, server] { pump(client, server, true); });
      pumps_.emplace_back([this, client, server] { pump(server, client, false); });
    }
  }

  // Copies bytes one way until end of stream, an error or stop_. Its sibling thread handles the
  // opposite direction on the same two sockets.
  void pump(int from, int to, bool count) {
    char buf[16384];
    while (!stop_) {
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(from, buf, sizeof(buf));
      // End of stream or a read error is passed on as a half-close: the peer sees that no more
      // data comes, while the other direction can still deliver its remaining bytes.
      if (n <= 0) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      // Added before the write, so the total reflects what the client sent, whether or not it
      // reached the server.
      if (count) up_ += static_cast<std::uint64_t>(n);
      // write may accept fewer bytes than offered. With n = 16384 and a first write of 10000, off
      // becomes 10000 and the next round offers the remaining 6384.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
  }

  int targetPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because pump threads add to it while the test thread reads it through BytesUp.
  std::atomic<std::uint64_t> up_{0};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
  std::vector<int> fds_;
};

// Accepts connections and resets them at once.
class ResettingServer {
 public:
  ResettingServer() {
    listenFd_ = listenLoopback(&port_);
    if (listenFd_ < 0) throw std::runtime_error("cannot listen");
    // The same 50 ms polling as in the proxy, so that the destructor's join returns soon after
    // stop_ is set.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        // Lingering enabled with a timeout of zero makes close drop the connection with a TCP
        // reset instead of the normal FIN sequence, so the client sees an abrupt failure.
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        ::close(fd);
        ++resets_;
      }
    });
  }
  ~ResettingServer() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
  }
  int Port() const { return port_; }
  int Resets() const { return resets_.load(); }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> resets_{0};
  std::thread thread_;
};

// Exporter settings for a server on this machine, with every field but the target left at its
// default. Tests adjust the returned copy before creating the exporter.
OtlpExporterConfig plaintext(int port) {
  OtlpExporterConfig config;
  config.target = "127.0.0.1:" + std::to_string(port);
  return config;
}

// A tracer provider exporting through the batch processor.
struct Pipeline {
  // The one-hour schedule delay keeps the batch timer from firing during a test, so the tests
  // decide through ForceFlush when an export happens. A test that wants exports to start by
  // themselves passes its own options.
  explicit Pipeline(Result<std::shared_ptr<SpanExporter>> exporter,
                    BatchOptions options = BatchOptions{.scheduleDelay = 1h}) {
    // A constructor cannot use ASSERT macros, so a failed exporter creation is turned into an
    // exception that gtest reports as a test failure.
    if (!exporter) throw std::runtime_error(exporter.error().message);
    processor = std::make_shared<BatchSpanProcessor>(*exporter, options);
    TracerProviderOptions o;
    o.resource = Resource({{"service.name", "svc"}, {"service.version", "1.0"}}, SchemaURL);
    o.sampler = AlwaysOnSampler();
    // The provider shares the processor with this struct, which keeps its own pointer so that a
    // test can read DroppedSpans.
    o.processors.push_back(processor);
    provider = SdkTracerProvider::Create(std::move(o));
    tracer = provider->GetTracer("e2e", "0.1", SchemaURL);
  }
  // The result is dropped because some tests leave a collector that fails or hangs, or have
  // already shut the provider down. The 5 s deadline is what this call gives the shutdown. Tests
  // declare their receiver before the pipeline, so it still exists while this runs.
  ~Pipeline() { (void)provider->Shutdown(In(5s)); }

  // Starts a span from an empty context, so it has no parent, and ends it at once, which makes it
  // ready for export.
  void Span(const std::string& name, Attributes attributes = {}) {
    tracer->StartSpan(name, Context(), {.attributes = std::move(attributes)})->End();
  }

  std::shared_ptr<BatchSpanProcessor> processor;
  std::shared_ptr<SdkTracerProvider> provider;
  std::shared_ptr<Tracer> tracer;
};

// Linear search for a key. The pointer refers into the message and is valid only as long as that
// message is; a missing key gives nullptr, so a dereference without a check relies on the key
// being there.
const pb_common::AnyValue* attribute(
    const google::protobuf::RepeatedPtrField<pb_common::KeyValue>& attrs, const std::string& key) {
  for (const auto& kv : attrs)
    if (kv.key() == key) return &kv.value();
  return nullptr;
}

// OTLP carries ids as raw bytes, not as hex text: a trace id is 16 bytes and a span id 8. This
// turns an id into the string type that protobuf uses for bytes fields.
std::string bytes(const auto& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

// Configures the exporter from the environment alone, records a server span with a client child,
// and compares the request the collector received field by field.
TEST(OtlpExport, SendsSpansWithEverythingTheyRecorded) {
  OtlpReceiver receiver;
  // The trace-specific variables take precedence over the general ones, so those the developer's
  // shell may hold are unset here. OTEL_RESOURCE_ATTRIBUTES is cleared too, to keep foreign
  // attributes out of the resource.
  ScopedEnv env({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.Endpoint()},
                 {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", std::nullopt},
                 {"OTEL_EXPORTER_OTLP_INSECURE", std::nullopt},
                 {"OTEL_EXPORTER_OTLP_HEADERS", "api-key=s3cr3t,X-Tenant=food%20bank"},
                 {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", std::nullopt},
                 {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
                 {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", std::nullopt},
                 {"OTEL_EXPORTER_OTLP_TIMEOUT", std::nullopt},
                 {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", std::nullopt},
                 {"OTEL_RESOURCE_ATTRIBUTES", std::nullopt}});
  Pipeline pipeline(MakeOtlpTraceExporter());

  MapCarrier headers({{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
                      {"tracestate", "vendor=x"}});
  // The extracted context is remote, which later shows in the server span's parent id, trace state
  // and flags.
  Context incoming = W3CPropagator()->Extract(headers, Context());
  auto server = pipeline.tracer->StartSpan(
      "GET /slideshow/connect", incoming,
      {.kind = SpanKind::Server, .attributes = {{"http.request.method", "GET"}}});
  server->SetAttribute("http.response.status_code", 404);
  server->SetAttribute("cached", false);
  server->SetAttribute("ratio", 0.25);
  server->SetAttribute("ids", std::vector<std::int64_t>{7, 8});
  server->SetAttribute("names", std::vector<std::string>{"a", "b"});
  server->SetAttribute("flags", std::vector<bool>{true, false});
  server->SetAttribute("weights", std::vector<double>{1.5});
  // The byte 0xff can never occur in UTF-8, and protobuf string fields must hold valid UTF-8. The
  // value has to be repaired before it is sent, or the request could not be encoded properly.
  server->SetAttribute("user_agent", "bad\xff utf-8");
  server->RecordException("std::runtime_error", "boom", "frame 1");
  server->SetStatus(StatusCode::Error, "not found");
  // WithSpan makes the server span the parent, this time a local one, so the two spans cover both
  // settings of the remote flag.
  auto client =
      pipeline.tracer->StartSpan("SELECT", incoming.WithSpan(server), {.kind = SpanKind::Client});
  client->SetStatus(StatusCode::Ok);
  // The child ends first, and spans are exported in the order they end. That is why it is spans(0)
  // below and the server span spans(1).
  client->End();
  server->End();
  ASSERT_TRUE(pipeline.provider->ForceFlush(In(20s)));
  ASSERT_TRUE(receiver.WaitForSpans(2));

  auto calls = receiver.TraceCalls();
  // Both spans ended before the flush, so they must share one request, one resource entry and one
  // scope entry.
  ASSERT_EQ(calls.size(), 1u);
  const auto& request = calls[0].request;
  ASSERT_EQ(request.resource_spans_size(), 1);
  const auto& rs = request.resource_spans(0);
  EXPECT_EQ(rs.schema_url(), SchemaURL);
  ASSERT_NE(attribute(rs.resource().attributes(), "service.name"), nullptr);
  EXPECT_EQ(attribute(rs.resource().attributes(), "service.name")->string_value(), "svc");
  EXPECT_EQ(attribute(rs.resource().attributes(), "service.version")->string_value(), "1.0");
  ASSERT_EQ(rs.scope_spans_size(), 1);
  const auto& ss = rs.scope_spans(0);
  EXPECT_EQ(ss.scope().name(), "e2e");
  EXPECT_EQ(ss.scope().version(), "0.1");
  EXPECT_EQ(ss.schema_url(), SchemaURL);
  ASSERT_EQ(ss.spans_size(), 2);

  const pb_trace::Span& c = ss.spans(0);
  const pb_trace::Span& s = ss.spans(1);
  const std::string traceId = bytes(*TraceIdFromHex("4bf92f3577b34da6a3ce929d0e0e4736"));
  EXPECT_EQ(c.name(), "SELECT");
  EXPECT_EQ(c.trace_id(), traceId);
  EXPECT_EQ(c.parent_span_id(), s.span_id());
  EXPECT_EQ(c.kind(), pb_trace::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(c.status().code(), pb_trace::Status::STATUS_CODE_OK);
  // The low byte holds the W3C trace flags, 0x01 for sampled. 0x100 says that it is known whether
  // the parent is remote, and 0x200 that it is. A local parent gives 0x100 + 0x01 = 0x101; the
  // server span below adds 0x200 and has 0x301.
  EXPECT_EQ(c.flags(), 0x101u);  // sampled; parent known to be local

  EXPECT_EQ(s.name(), "GET /slideshow/connect");
  EXPECT_EQ(s.trace_id(), traceId);
  EXPECT_EQ(s.span_id().size(), 8u);
  EXPECT_EQ(s.parent_span_id(), bytes(*SpanIdFromHex("00f067aa0ba902b7")));
  EXPECT_EQ(s.trace_state(), "vendor=x");
  EXPECT_EQ(s.flags(), 0x301u);  // sampled; parent remote
  EXPECT_EQ(s.kind(), pb_trace::Span::SPAN_KIND_SERVER);
  // 1.6e9 seconds, a moment in 2020, expressed in nanoseconds. A timestamp sent in micro- or
  // milliseconds would fall far below this bound.
  EXPECT_GT(s.start_time_unix_nano(), 1600000000ull * 1000000000ull);
  EXPECT_GE(s.end_time_unix_nano(), s.start_time_unix_nano());
  EXPECT_EQ(s.status().code(), pb_trace::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(s.status().message(), "not found");
  EXPECT_EQ(attribute(s.attributes(), "http.request.method")->string_value(), "GET");
  EXPECT_EQ(attribute(s.attributes(), "http.response.status_code")->int_value(), 404);
  // The case is checked as well as the value, because bool_value() also returns false when another
  // type or nothing is set.
  EXPECT_EQ(attribute(s.attributes(), "cached")->value_case(), pb_common::AnyValue::kBoolValue);
  EXPECT_FALSE(attribute(s.attributes(), "cached")->bool_value());
  EXPECT_EQ(attribute(s.attributes(), "ratio")->double_value(), 0.25);
  const auto& ids = attribute(s.attributes(), "ids")->array_value();
  ASSERT_EQ(ids.values_size(), 2);
  EXPECT_EQ(ids.values(1).int_value(), 8);
  EXPECT_EQ(attribute(s.attributes(), "names")->array_value().values(0).string_value(), "a");
  EXPECT_TRUE(attribute(s.attributes(), "flags")->array_value().values(0).bool_value());
  EXPECT_EQ(attribute(s.attributes(), "weights")->array_value().values(0).double_value(), 1.5);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character; the one bad byte became one
  // such character and the rest stayed.
  EXPECT_EQ(attribute(s.attributes(), "user_agent")->string_value(), "bad\xEF\xBF\xBD utf-8");
  ASSERT_EQ(s.events_size(), 1);
  EXPECT_EQ(s.events(0).name(), "exception");
  EXPECT_EQ(attribute(s.events(0).attributes(), "exception.type")->string_value(),
            "std::runtime_error");
  EXPECT_EQ(attribute(s.events(0).attributes(), "exception.message")->string_value(), "boom");
  EXPECT_EQ(attribute(s.events(0).attributes(), "exception.stacktrace")->string_value(), "frame 1");
  EXPECT_GE(s.events(0).time_unix_nano(), s.start_time_unix_nano());

  // Headers travel as gRPC metadata, names in lower case, values decoded.
  const auto& metadata = calls[0].metadata;
  ASSERT_EQ(metadata.count("api-key"), 1u);
  EXPECT_EQ(metadata.find("api-key")->second, "s3cr3t");
  ASSERT_EQ(metadata.count("x-tenant"), 1u);
  EXPECT_EQ(metadata.find("x-tenant")->second, "food bank");
  ASSERT_EQ(metadata.count("user-agent"), 1u);
  // Only the prefix is compared, since a version follows the slash.
  EXPECT_TRUE(metadata.find("user-agent")->second.starts_with("OTel-OTLP-Exporter-Cpp/"));
}

// Sends the same 300000-byte attribute twice, first plain and then compressed, and compares the
// bytes that pass through a relay.
TEST(OtlpExport, GzipShrinksWhatGoesOnTheWire) {
  OtlpReceiver receiver;
  const std::string blob(300000, 'a');
  std::uint64_t sent[2] = {0, 0};
  for (int gzip = 0; gzip < 2; ++gzip) {
    // A new proxy for each round starts its count at zero, while both rounds feed the same
    // receiver.
    CountingProxy proxy(receiver.Port());
    auto config = plaintext(proxy.Port());
    config.compression = gzip ? OtlpCompression::Gzip : OtlpCompression::None;
    {
      // The inner block ends the pipeline, and with it the provider, before the proxy's count is
      // read.
      Pipeline pipeline(MakeOtlpTraceExporter(config));
      pipeline.Span("big", {{"blob", blob}});
      ASSERT_TRUE(pipeline.provider->ForceFlush(In(20s)));
    }
    sent[gzip] = proxy.BytesUp();
  }
  ASSERT_TRUE(receiver.WaitForSpans(2));
  for (const auto& span : receiver.Spans())
    EXPECT_EQ(attribute(span.attributes(), "blob")->string_value(), blob);  // intact
  EXPECT_GT(sent[0], blob.size());
  // 300000 / 10 gives a limit of 30000 bytes. A run of one repeated letter compresses far better
  // than that, so framing and the other span fields fit in easily.
  EXPECT_LT(sent[1], blob.size() / 10) << "uncompressed: " << sent[0];
}

TEST(OtlpExport, ReportsARejectionAndAPartialSuccess) {
  ErrorCapture errors;
  OtlpReceiver receiver;
  Pipeline pipeline(MakeOtlpTraceExporter(plaintext(receiver.Port())));

  receiver.Fail(3, "bad data");  // INVALID_ARGUMENT
  pipeline.Span("rejected");
  auto flushed = pipeline.provider->ForceFlush(In(20s));
  // An export the collector refuses is returned by ForceFlush and also goes to the error handler,
  // as the captured messages below show.
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message, "traces export: INVALID_ARGUMENT: bad data");

  receiver.PartialSuccess(2, "too old");
  pipeline.Span("partly");
  // A partial success still counts as a successful export, so the flush succeeds and the rejected
  // spans appear only in the error handler.
  ASSERT_TRUE(pipeline.provider->ForceFlush(In(20s)));

  EXPECT_EQ(errors.Messages(),
            (std::vector<std::string>{"traces export: INVALID_ARGUMENT: bad data",
                                      "traces export: collector rejected 2 spans: too old"}));
}

TEST(OtlpExport, ACollectorThatIsDownOrResetsFailsTheExportOnly) {
  ErrorCapture errors;
  int closedPort = 0;
  // Taking a port from the kernel and releasing it yields a number on which a connection is
  // refused, without guessing at a fixed port.
  int fd = listenLoopback(&closedPort);
  ASSERT_GE(fd, 0);
  ::close(fd);  // nothing listens there any more
  ResettingServer resetting;
  for (int port : {closedPort, resetting.Port()}) {
    SCOPED_TRACE(port == closedPort ? "down" : "resetting");
    Pipeline pipeline(MakeOtlpTraceExporter(plaintext(port)));
    for (int i = 0; i < 100; ++i) pipeline.Span("lost");
    auto flushed = pipeline.provider->ForceFlush(In(30s));
    ASSERT_FALSE(flushed);
    // Both a refused and a reset connection must surface as UNAVAILABLE. Only the start is
    // compared, because the rest of the text comes from gRPC and differs between the two.
    EXPECT_TRUE(flushed.error().message.starts_with("traces export: UNAVAILABLE"))
        << flushed.error().message;
  }
  EXPECT_GE(errors.Errors().size(), 2u);
  EXPECT_GE(resetting.Resets(), 1);
}

TEST(OtlpExport, ASlowCollectorHitsTheExportTimeout) {
  ErrorCapture errors;
  OtlpReceiver receiver;
  // The 5 s delay is far beyond the 200 ms export timeout set below, and the flush allows 20 s.
  // The error can therefore come only from the export timeout.
  receiver.Delay(5s);
  auto config = plaintext(receiver.Port());
  config.timeout = 200ms;
  Pipeline pipeline(MakeOtlpTraceExporter(config));
  pipeline.Span("slow");
  auto flushed = pipeline.provider->ForceFlush(In(20s));
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(flushed.error().Is(ErrorKind::Timeout)) << flushed.error().message;
  EXPECT_TRUE(flushed.error().message.starts_with("traces export: DEADLINE_EXCEEDED"))
      << flushed.error().message;
  receiver.Accept();
}

TEST(OtlpExport, AHangingCollectorNeverHoldsUpSpansAndShutdownKeepsItsDeadline) {
  ErrorCapture errors;
  OtlpReceiver receiver;
  receiver.Hang();
  auto config = plaintext(receiver.Port());
  config.timeout = 60s;
  // With no schedule delay the first span is exported without a flush. The 60 s timeouts are long
  // enough not to end the hanging call during the test.
  Pipeline pipeline(MakeOtlpTraceExporter(config),
                    BatchOptions{.scheduleDelay = 0ms, .exportTimeout = 60s});
  pipeline.Span("first");
  ASSERT_TRUE(receiver.WaitForCalls(1));  // the export is now stuck in the collector

  // These spans are started and ended while the export is blocked. They must queue up without
  // waiting for it, and the queue must hold all 1000, as the zero drop count confirms.
  for (int i = 0; i < 1000; ++i) {
    auto span = pipeline.tracer->StartSpan("meanwhile");
    span->SetAttribute("i", i);
    span->End();
  }
  EXPECT_EQ(pipeline.processor->DroppedSpans(), 0u);

  const auto started = std::chrono::steady_clock::now();
  auto result = pipeline.provider->Shutdown(In(500ms));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrorKind::Timeout)) << result.error().message;
  // Deliberately loose for slow machines, yet well under the 60 s export timeout, so it shows that
  // Shutdown followed its own 500 ms deadline.
  EXPECT_LT(took, 10s);
  // After shutdown nothing more is recorded.
  EXPECT_FALSE(pipeline.tracer->StartSpan("after")->IsRecording());
}

TEST(OtlpExport, SpeaksTlsAndMutualTls) {
  {
    OtlpReceiver receiver({.tls = true});
    OtlpExporterConfig config;
    config.target = "localhost:" + std::to_string(receiver.Port());
    config.useTls = true;
    config.certificateFile = receiver.CaFile();
    Pipeline pipeline(MakeOtlpTraceExporter(config));
    pipeline.Span("over tls");
    ASSERT_TRUE(pipeline.provider->ForceFlush(In(20s)));
    ASSERT_TRUE(receiver.WaitForSpans(1));
    EXPECT_EQ(receiver.Spans()[0].name(), "over tls");
  }
  {
    ErrorCapture errors;
    OtlpReceiver receiver({.tls = true, .requireClientCert = true});
    OtlpExporterConfig config;
    config.target = "localhost:" + std::to_string(receiver.Port());
    config.useTls = true;
    config.certificateFile = receiver.CaFile();
    {
      // This client trusts the server but presents no certificate of its own, so the server
      // refuses it and the flush fails. The span must not reach the receiver, which later waits
      // for a single one.
      Pipeline withoutCert(MakeOtlpTraceExporter(config));
      withoutCert.Span("refused");
      EXPECT_FALSE(withoutCert.provider->ForceFlush(In(20s)));
    }
    config.clientKeyFile = receiver.ClientKeyFile();
    config.clientCertificateFile = receiver.ClientCertFile();
    Pipeline withCert(MakeOtlpTraceExporter(config));
    withCert.Span("mutual");
    ASSERT_TRUE(withCert.provider->ForceFlush(In(20s)));
    ASSERT_TRUE(receiver.WaitForSpans(1));
    EXPECT_EQ(receiver.Spans().back().name(), "mutual");
  }
}

// TLS files are read when the exporter is created, so a wrong path shows up there and not at the
// first export.
TEST(OtlpExport, CreationFailsOnUnreadableTlsFiles) {
  OtlpExporterConfig config;
  config.useTls = true;
  config.certificateFile = "/nonexistent/ca.pem";
  auto exporter = MakeOtlpTraceExporter(config);
  ASSERT_FALSE(exporter);
  EXPECT_TRUE(
      exporter.error().message.starts_with("cannot read certificate file /nonexistent/ca.pem"))
      << exporter.error().message;

  config.certificateFile.clear();
  // A client key without a certificate to go with it; creation must fail, whatever the message.
  config.clientKeyFile = "/etc/hostname";
  exporter = MakeOtlpTraceExporter(config);
  ASSERT_FALSE(exporter);

  // Without TLS the files play no part.
  config.useTls = false;
  config.certificateFile = "/nonexistent/ca.pem";
  EXPECT_TRUE(MakeOtlpTraceExporter(config));
}

// Calls the exporter directly, without a processor, to check its own state after Shutdown.
TEST(OtlpExport, AShutDownExporterRefusesToExport) {
  OtlpReceiver receiver;
  auto exporter = MakeOtlpTraceExporter(plaintext(receiver.Port()));
  ASSERT_TRUE(exporter);
  std::vector<SpanData> batch(1);
  batch[0].name = "x";
  ASSERT_TRUE((*exporter)->Export(batch, In(20s)));
  ASSERT_TRUE((*exporter)->Shutdown(In(1s)));
  auto result = (*exporter)->Export(batch, In(20s));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrorKind::Closed));
  // The count is still 1, so the second batch was refused locally and never sent.
  EXPECT_EQ(receiver.CallCount(), 1u);
}

}  // namespace
}  // namespace platform::otel
