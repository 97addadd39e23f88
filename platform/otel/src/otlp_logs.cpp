// The OTLP/gRPC log exporter and the conversion of log records to OTLP messages.
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "otlp_common.h"
#include "otlp_grpc.h"
#include "platform/otel/logger_provider.h"

namespace platform::otel {
namespace {

namespace pb_logs = opentelemetry::proto::logs::v1;
namespace pb_collector = opentelemetry::proto::collector::logs::v1;
namespace pb_common = opentelemetry::proto::common::v1;

// Deeper nesting than any log bridge produces is cut off rather than risking the stack.
constexpr int MaxDepth = 32;

// Declared ahead because the two overloads call each other: a map value holds attributes, and an
// attribute holds a value.
void toProto(const LogValue& value, pb_common::AnyValue* out, int depth);

// Also used for the entries of a nested map. The depth passes through unchanged, as the caller has
// already added the level.
void toProto(const std::vector<LogAttribute>& attributes,
             google::protobuf::RepeatedPtrField<pb_common::KeyValue>* out, int depth) {
  // Makes room for the new entries on top of those already in the field, so the loop does not grow
  // it step by step.
  out->Reserve(out->size() + static_cast<int>(attributes.size()));
  for (const auto& a : attributes) {
    auto* kv = out->Add();
    detail::SetUtf8(kv->mutable_key(), a.key);
    toProto(a.value, kv->mutable_value(), depth);
  }
}

void toProto(const LogValue& value, pb_common::AnyValue* out, int depth) {
  // The outermost value has depth 0, so depths 0 to 32 are converted and a value at 33 is left
  // unset. Its list slot or map key already exists by then, so list positions do not shift.
  if (depth > MaxDepth) return;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          detail::SetUtf8(out->mutable_string_value(), v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out->set_bool_value(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          out->set_int_value(v);
        } else if constexpr (std::is_same_v<V, double>) {
          out->set_double_value(v);
        } else if constexpr (std::is_same_v<V, LogValue::Bytes>) {
          // Bytes skip the UTF-8 step that strings go through, because a protobuf bytes field may
          // hold arbitrary data.
          out->set_bytes_value(v.data);
        } else if constexpr (std::is_same_v<V, std::shared_ptr<const LogValue::List>>) {
          // Taking the mutable array selects this kind even when the pointer is null, so a null
          // list is sent as an empty list and not as a missing value. The map case below works the
          // same way.
          auto* array = out->mutable_array_value();
          if (v)
            for (const auto& item : *v) toProto(item, array->add_values(), depth + 1);
        } else if constexpr (std::is_same_v<V, std::shared_ptr<const LogValue::Map>>) {
          auto* map = out->mutable_kvlist_value();
          if (v) toProto(*v, map->mutable_values(), depth + 1);
        }
        // An empty value leaves the AnyValue unset.
      },
      value.Get());
}

void toProto(const LogRecord& record, pb_logs::LogRecord* out) {
  // A default timestamp means the event time is unknown. The field then stays 0, and the observed
  // time, which is written in any case, is what the receiver has left.
  if (record.timestamp != Timestamp{}) out->set_time_unix_nano(detail::UnixNanos(record.timestamp));
  out->set_observed_time_unix_nano(detail::UnixNanos(record.observedTimestamp));
  // OTLP defines severity numbers up to 24. A larger one is left out, while the severity text is
  // still sent.
  if (record.severityNumber <= 24)
    out->set_severity_number(static_cast<pb_logs::SeverityNumber>(record.severityNumber));
  detail::SetUtf8(out->mutable_severity_text(), record.severityText);
  if (!record.body.Empty()) toProto(record.body, out->mutable_body(), 0);
  toProto(record.attributes, out->mutable_attributes(), 0);
  // The span id and flags are sent only beside a valid trace id, since a span id means nothing
  // without its trace. Ids go out as raw bytes, not as hex text.
  if (IsValid(record.traceId)) {
    out->set_trace_id(record.traceId.data(), record.traceId.size());
    if (IsValid(record.spanId)) out->set_span_id(record.spanId.data(), record.spanId.size());
    out->set_flags(record.traceFlags);
  }
}

// Records grouped by resource, then by scope, in the order they first appear.
void fillRequest(const std::vector<LogData>& batch,
                 pb_collector::ExportLogsServiceRequest& request) {
  // Groups are found by pointer, not by content: two equal resources at different addresses get
  // separate groups. Records with (R1, S1), (R1, S2), (R1, S1) give one resource group with two
  // scope groups, the first holding records one and three.
  std::vector<std::pair<const Resource*, pb_logs::ResourceLogs*>> resources;
  std::vector<std::tuple<pb_logs::ResourceLogs*, const InstrumentationScope*, pb_logs::ScopeLogs*>>
      scopes;
  for (const auto& data : batch) {
    const Resource* resource = data.resource.get();
    pb_logs::ResourceLogs* resourceLogs = nullptr;
    for (auto& [r, rl] : resources)
      if (r == resource) resourceLogs = rl;
    if (resourceLogs == nullptr) {
      resourceLogs = request.add_resource_logs();
      // Records without a resource share one group whose resource field stays unset.
      if (resource != nullptr) {
        detail::ToProto(*resource, resourceLogs->mutable_resource());
        detail::SetUtf8(resourceLogs->mutable_schema_url(), resource->SchemaUrl());
      }
      resources.emplace_back(resource, resourceLogs);
    }
    const InstrumentationScope* scope = data.scope.get();
    pb_logs::ScopeLogs* scopeLogs = nullptr;
    // The resource group is part of the key, so one scope used under two resources gets a group
    // under each.
    for (auto& [rl, s, sl] : scopes)
      if (rl == resourceLogs && s == scope) scopeLogs = sl;
    if (scopeLogs == nullptr) {
      scopeLogs = resourceLogs->add_scope_logs();
      if (scope != nullptr) {
        detail::ToProto(*scope, scopeLogs->mutable_scope());
        detail::SetUtf8(scopeLogs->mutable_schema_url(), scope->schemaUrl);
      }
      // The stored pointers stay valid as more groups are added, because a repeated message field
      // keeps its elements in place when it grows.
      scopes.emplace_back(resourceLogs, scope, scopeLogs);
    }
    toProto(data.record, scopeLogs->add_log_records());
  }
}

class OtlpLogExporter final : public LogRecordExporter {
 public:
  // The stub is built from client_, not from the parameter, which has been moved from by then.
  // This relies on client_ being declared before stub_.
  explicit OtlpLogExporter(std::unique_ptr<detail::OtlpGrpcClient> client)
      : client_(std::move(client)), stub_(pb_collector::LogsService::NewStub(client_->Channel())) {}

  Result<> Export(std::vector<LogData> batch, Deadline deadline) override {
    // An empty batch succeeds without a call, even after Shutdown.
    if (batch.empty()) return {};
    pb_collector::ExportLogsServiceRequest request;
    fillRequest(batch, request);
    pb_collector::ExportLogsServiceResponse response;
    return detail::ExportOnce(*client_, *stub_, request, response, deadline, "log records",
                              [](const auto& partial) { return partial.rejected_log_records(); });
  }

  Result<> Shutdown(Deadline) override {
    // The deadline is not used, since the client only requests cancellation and does not wait for
    // the calls to end.
    client_->Shutdown();
    return {};
  }

 private:
  std::unique_ptr<detail::OtlpGrpcClient> client_;
  std::unique_ptr<pb_collector::LogsService::Stub> stub_;
};

}  // namespace

Result<std::shared_ptr<LogRecordExporter>> MakeOtlpLogExporter(const OtlpExporterConfig& config) {
  auto client = detail::OtlpGrpcClient::Create(config, "logs");
  // A bad TLS setup surfaces here, before an exporter exists.
  if (!client) return std::unexpected(client.error());
  return std::shared_ptr<LogRecordExporter>(std::make_shared<OtlpLogExporter>(std::move(*client)));
}

Result<std::shared_ptr<LogRecordExporter>> MakeOtlpLogExporter() {
  // The environment is read on each call, so later changes do not reach an exporter already made.
  return MakeOtlpLogExporter(OtlpExporterConfigFromEnv(OtlpSignal::Logs));
}

}  // namespace platform::otel
