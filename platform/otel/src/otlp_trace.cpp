// The OTLP/gRPC span exporter and the conversion of spans to OTLP messages.
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "otlp_common.h"
#include "otlp_grpc.h"

namespace platform::otel {
namespace {

namespace pb_trace = opentelemetry::proto::trace::v1;
namespace pb_collector = opentelemetry::proto::collector::trace::v1;

// Tells the receiver that the is-remote bit carries information. Without it, a clear FlagIsRemote
// could mean either a local parent or an unknown one.
constexpr std::uint32_t FlagHasIsRemote = 0x100;
constexpr std::uint32_t FlagIsRemote = 0x200;

pb_trace::Span::SpanKind toProto(SpanKind kind) {
  // Each kind is mapped by name, so the two enums need not share numbers. The return after the
  // switch serves only values outside the listed kinds.
  switch (kind) {
    case SpanKind::Internal:
      return pb_trace::Span::SPAN_KIND_INTERNAL;
    case SpanKind::Server:
      return pb_trace::Span::SPAN_KIND_SERVER;
    case SpanKind::Client:
      return pb_trace::Span::SPAN_KIND_CLIENT;
    case SpanKind::Producer:
      return pb_trace::Span::SPAN_KIND_PRODUCER;
    case SpanKind::Consumer:
      return pb_trace::Span::SPAN_KIND_CONSUMER;
  }
  return pb_trace::Span::SPAN_KIND_UNSPECIFIED;
}

void toProto(const SpanData& span, pb_trace::Span* out) {
  // Ids are written as raw bytes, not as hex text.
  out->set_trace_id(span.context.traceId.data(), span.context.traceId.size());
  out->set_span_id(span.context.spanId.data(), span.context.spanId.size());
  if (!span.context.traceState.Empty())
    detail::SetUtf8(out->mutable_trace_state(), span.context.traceState.Header());
  // A root span has no valid parent id. The field is then left empty, which is how OTLP marks a
  // root, and not filled with zero bytes.
  if (IsValid(span.parentSpanId))
    out->set_parent_span_id(span.parentSpanId.data(), span.parentSpanId.size());
  // The trace flags are combined with the remote bits. Trace flags of 0x01 give 0x301 with a
  // remote parent and 0x101 otherwise.
  out->set_flags(span.context.traceFlags | FlagHasIsRemote |
                 (span.parentRemote ? FlagIsRemote : 0));
  detail::SetUtf8(out->mutable_name(), span.name);
  out->set_kind(toProto(span.kind));
  out->set_start_time_unix_nano(detail::UnixNanos(span.startTime));
  out->set_end_time_unix_nano(detail::UnixNanos(span.endTime));
  detail::ToProto(span.attributes, out->mutable_attributes());
  // Dropped counts go out beside the data that was kept, so the receiver can tell a trimmed span
  // from a complete one. Events carry their own count as well.
  out->set_dropped_attributes_count(span.droppedAttributes);
  for (const auto& event : span.events) {
    auto* e = out->add_events();
    e->set_time_unix_nano(detail::UnixNanos(event.time));
    detail::SetUtf8(e->mutable_name(), event.name);
    detail::ToProto(event.attributes, e->mutable_attributes());
    e->set_dropped_attributes_count(event.droppedAttributes);
  }
  out->set_dropped_events_count(span.droppedEvents);
  // An unset status creates no status message at all. The description is sent only with Error, so
  // text attached to any other code is not exported.
  switch (span.status.code) {
    case StatusCode::Unset:
      break;
    case StatusCode::Ok:
      out->mutable_status()->set_code(pb_trace::Status::STATUS_CODE_OK);
      break;
    case StatusCode::Error:
      out->mutable_status()->set_code(pb_trace::Status::STATUS_CODE_ERROR);
      detail::SetUtf8(out->mutable_status()->mutable_message(), span.status.description);
      break;
  }
}

// Spans grouped by resource, then by scope, in the order they first appear.
void fillRequest(const std::vector<SpanData>& batch,
                 pb_collector::ExportTraceServiceRequest& request) {
  // Lookup tables for the groups made so far, searched from the start for each span. The cost
  // grows with the number of distinct resources and scopes, not with the spans already placed.
  std::vector<std::pair<const Resource*, pb_trace::ResourceSpans*>> resources;
  std::vector<
      std::tuple<pb_trace::ResourceSpans*, const InstrumentationScope*, pb_trace::ScopeSpans*>>
      scopes;
  for (const auto& span : batch) {
    const Resource* resource = span.resource.get();
    pb_trace::ResourceSpans* resourceSpans = nullptr;
    // Compares addresses, not contents, so spans share a group only if they point to the same
    // resource object. A null pointer is a key like any other and gets one group.
    for (auto& [r, rs] : resources)
      if (r == resource) resourceSpans = rs;
    if (resourceSpans == nullptr) {
      resourceSpans = request.add_resource_spans();
      if (resource != nullptr) {
        detail::ToProto(*resource, resourceSpans->mutable_resource());
        detail::SetUtf8(resourceSpans->mutable_schema_url(), resource->SchemaUrl());
      }
      // The pointer into the request stays usable while more groups are added, since growing a
      // repeated message field does not move its elements.
      resources.emplace_back(resource, resourceSpans);
    }
    const InstrumentationScope* scope = span.scope.get();
    pb_trace::ScopeSpans* scopeSpans = nullptr;
    // Both parts must match. A scope S1 seen under R1 and then under R2 ends up in two groups, one
    // below each resource.
    for (auto& [rs, s, ss] : scopes)
      if (rs == resourceSpans && s == scope) scopeSpans = ss;
    if (scopeSpans == nullptr) {
      scopeSpans = resourceSpans->add_scope_spans();
      if (scope != nullptr) {
        detail::ToProto(*scope, scopeSpans->mutable_scope());
        detail::SetUtf8(scopeSpans->mutable_schema_url(), scope->schemaUrl);
      }
      scopes.emplace_back(resourceSpans, scope, scopeSpans);
    }
    // By now both groups exist, so spans within a scope group keep their batch order.
    toProto(span, scopeSpans->add_spans());
  }
}

class OtlpTraceExporter final : public SpanExporter {
 public:
  // The parameter is empty once client_ has taken it over, so the channel is read from the member.
  // Initialization follows declaration order, which puts client_ first.
  explicit OtlpTraceExporter(std::unique_ptr<detail::OtlpGrpcClient> client)
      : client_(std::move(client)),
        stub_(pb_collector::TraceService::NewStub(client_->Channel())) {}

  Result<> Export(std::vector<SpanData> batch, Deadline deadline) override {
    // Nothing to send counts as success, and the client is not asked, so this holds after Shutdown
    // too.
    if (batch.empty()) return {};
    pb_collector::ExportTraceServiceRequest request;
    fillRequest(batch, request);
    pb_collector::ExportTraceServiceResponse response;
    // The response is filled by the call, and the lambda picks out the rejected count. A partial
    // success is reported to the error handler, while the export itself still returns success.
    return detail::ExportOnce(*client_, *stub_, request, response, deadline, "spans",
                              [](const auto& partial) { return partial.rejected_spans(); });
  }

  Result<> Shutdown(Deadline) override {
    // Cancels exports running on other threads and makes later non-empty ones fail. It returns
    // without waiting, so the deadline plays no part.
    client_->Shutdown();
    return {};
  }

 private:
  std::unique_ptr<detail::OtlpGrpcClient> client_;
  std::unique_ptr<pb_collector::TraceService::Stub> stub_;
};

}  // namespace

Result<std::shared_ptr<SpanExporter>> MakeOtlpTraceExporter(const OtlpExporterConfig& config) {
  // The signal name becomes the prefix of this exporter's error texts, as in "traces export:
  // UNAVAILABLE: ...".
  auto client = detail::OtlpGrpcClient::Create(config, "traces");
  if (!client) return std::unexpected(client.error());
  return std::shared_ptr<SpanExporter>(std::make_shared<OtlpTraceExporter>(std::move(*client)));
}

Result<std::shared_ptr<SpanExporter>> MakeOtlpTraceExporter() {
  // Invalid variables are reported and replaced by defaults. Failures in creating the client, such
  // as an unreadable certificate file, are returned to the caller.
  return MakeOtlpTraceExporter(OtlpExporterConfigFromEnv(OtlpSignal::Traces));
}

}  // namespace platform::otel
