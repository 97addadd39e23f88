// The OTLP/gRPC metric exporter and the conversion of collected metrics to OTLP messages.
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "otlp_common.h"
#include "otlp_grpc.h"
#include "platform/otel/meter_provider.h"

namespace platform::otel {
namespace {

namespace pb_metrics = opentelemetry::proto::metrics::v1;
namespace pb_collector = opentelemetry::proto::collector::metrics::v1;

pb_metrics::AggregationTemporality toProto(Temporality temporality) {
  // Anything other than Delta is sent as cumulative.
  return temporality == Temporality::Delta ? pb_metrics::AGGREGATION_TEMPORALITY_DELTA
                                           : pb_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE;
}

void toProto(const NumberPoint& point, pb_metrics::NumberDataPoint* out) {
  detail::ToProto(point.attributes, out->mutable_attributes());
  // A default start time means the point has none, and the field is then left at 0.
  if (point.startTime != Timestamp{})
    out->set_start_time_unix_nano(detail::UnixNanos(point.startTime));
  out->set_time_unix_nano(detail::UnixNanos(point.time));
  // The point keeps its number type: an integer 5 is sent as an integer, not as 5.0. If the
  // variant held neither type, std::get would throw.
  if (const auto* i = std::get_if<std::int64_t>(&point.value))
    out->set_as_int(*i);
  else
    out->set_as_double(std::get<double>(point.value));
}

void toProto(const HistogramPoint& point, pb_metrics::HistogramDataPoint* out) {
  detail::ToProto(point.attributes, out->mutable_attributes());
  out->set_start_time_unix_nano(detail::UnixNanos(point.startTime));
  out->set_time_unix_nano(detail::UnixNanos(point.time));
  out->set_count(point.count);
  out->set_sum(point.sum);
  // With no measurements there is no smallest or largest value. Leaving the fields unset lets the
  // receiver tell that from a real minimum of 0.
  if (point.count > 0) {
    out->set_min(point.min);
    out->set_max(point.max);
  }
  // Counts and bounds are copied as they stand. OTLP expects one more count than bounds: bounds 5
  // and 10 need three counts, for up to 5, above 5 up to 10, and above 10.
  out->mutable_bucket_counts()->Add(point.bucketCounts.begin(), point.bucketCounts.end());
  out->mutable_explicit_bounds()->Add(point.boundaries.begin(), point.boundaries.end());
}

void toProto(const MetricData& metric, pb_metrics::Metric* out) {
  detail::SetUtf8(out->mutable_name(), metric.name);
  detail::SetUtf8(out->mutable_description(), metric.description);
  detail::SetUtf8(out->mutable_unit(), metric.unit);
  // The kind of data selects which field of the message is filled. If none of the three matches,
  // the metric goes out with its name, description and unit but no data.
  if (const auto* sum = std::get_if<SumData>(&metric.data)) {
    // Taking the mutable sum marks the metric as a sum even when there are no points to add.
    auto* s = out->mutable_sum();
    s->set_aggregation_temporality(toProto(sum->temporality));
    s->set_is_monotonic(sum->monotonic);
    for (const auto& p : sum->points) toProto(p, s->add_data_points());
  } else if (const auto* gauge = std::get_if<GaugeData>(&metric.data)) {
    // No temporality is set here, because an OTLP gauge has no such field.
    auto* g = out->mutable_gauge();
    for (const auto& p : gauge->points) toProto(p, g->add_data_points());
  } else if (const auto* histogram = std::get_if<HistogramData>(&metric.data)) {
    auto* h = out->mutable_histogram();
    h->set_aggregation_temporality(toProto(histogram->temporality));
    for (const auto& p : histogram->points) toProto(p, h->add_data_points());
  }
}

void fillRequest(const ResourceMetrics& metrics,
                 pb_collector::ExportMetricsServiceRequest& request) {
  // One collection belongs to a single resource, so the request holds one resource entry and no
  // grouping is needed. Scopes and metrics keep their input order.
  auto* resourceMetrics = request.add_resource_metrics();
  // A missing resource leaves its field unset, and the metrics are still sent.
  if (metrics.resource) {
    detail::ToProto(*metrics.resource, resourceMetrics->mutable_resource());
    detail::SetUtf8(resourceMetrics->mutable_schema_url(), metrics.resource->SchemaUrl());
  }
  for (const auto& scope : metrics.scopes) {
    auto* scopeMetrics = resourceMetrics->add_scope_metrics();
    // Metrics of a null scope still get an entry of their own, just without scope details or
    // schema URL.
    if (scope.scope) {
      detail::ToProto(*scope.scope, scopeMetrics->mutable_scope());
      detail::SetUtf8(scopeMetrics->mutable_schema_url(), scope.scope->schemaUrl);
    }
    for (const auto& metric : scope.metrics) toProto(metric, scopeMetrics->add_metrics());
  }
}

class OtlpMetricExporter final : public MetricExporter {
 public:
  OtlpMetricExporter(std::unique_ptr<detail::OtlpGrpcClient> client,
                     TemporalityPreference preference)
      : client_(std::move(client)),
        stub_(pb_collector::MetricsService::NewStub(client_->Channel())),
        preference_(preference) {}

  Temporality TemporalityFor(InstrumentKind kind) const override {
    // The otel:: prefix is needed: without it the name would find this member function, which
    // hides the free function of the same name.
    return otel::TemporalityFor(preference_, kind);
  }

  Result<> Export(const ResourceMetrics& metrics, Deadline deadline) override {
    // Only the list of scopes is tested. A scope that holds no metrics still leads to a call.
    if (metrics.scopes.empty()) return {};
    pb_collector::ExportMetricsServiceRequest request;
    fillRequest(metrics, request);
    pb_collector::ExportMetricsServiceResponse response;
    // Rejections are counted in data points, not metrics, so one metric with many points can
    // account for a large number.
    return detail::ExportOnce(*client_, *stub_, request, response, deadline, "data points",
                              [](const auto& partial) { return partial.rejected_data_points(); });
  }

  Result<> Shutdown(Deadline) override {
    // Calls in progress are asked to stop, and later exports that have scopes fail with
    // ErrorKind::Closed. The deadline is unused, as nothing here waits.
    client_->Shutdown();
    return {};
  }

 private:
  // Must stay declared before stub_, which is created from this client's channel. Members are
  // destroyed in reverse order, so the stub goes first.
  std::unique_ptr<detail::OtlpGrpcClient> client_;
  std::unique_ptr<pb_collector::MetricsService::Stub> stub_;
  // Fixed for the exporter's lifetime, so an instrument kind does not change temporality between
  // exports.
  const TemporalityPreference preference_;
};

}  // namespace

Result<std::shared_ptr<MetricExporter>> MakeOtlpMetricExporter(const OtlpExporterConfig& config,
                                                               TemporalityPreference preference) {
  auto client = detail::OtlpGrpcClient::Create(config, "metrics");
  // The client's error is passed on unchanged, and no exporter is made.
  if (!client) return std::unexpected(client.error());
  return std::shared_ptr<MetricExporter>(
      std::make_shared<OtlpMetricExporter>(std::move(*client), preference));
}

Result<std::shared_ptr<MetricExporter>> MakeOtlpMetricExporter() {
  // The two environment readers may run in either order, as C++ does not fix the order of
  // arguments. Neither may depend on the other having run.
  return MakeOtlpMetricExporter(OtlpExporterConfigFromEnv(OtlpSignal::Metrics),
                                TemporalityPreferenceFromEnv());
}

}  // namespace platform::otel
