/*
 * Assembles the metric export pipeline and keeps one shared reference to it, so that starting and
 * stopping can happen in different places. Init drops the previous reference, then builds the
 * exporter, the resource and the provider in that order, and publishes the result twice: in
 * meterProvider for shutdown and as the global provider for code that creates instruments. The
 * mutex guards only the pointer; building and stopping run outside it.
 */
#include "observability/metrics/init.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "observability/instanceid/instanceid.h"
#include "observability/tracing/identity.h"
#include "platform/log/log.h"
#include "platform/otel/meter_provider.h"
#include "platform/otel/otlp_exporter.h"

namespace slideshow::metrics {
namespace {

namespace otel = platform::otel;
namespace slog = platform::log;

std::mutex providerMutex;
std::shared_ptr<otel::SdkMeterProvider> meterProvider;

}  // namespace

platform::ShutdownFunc Init() {
  {
    std::lock_guard lock(providerMutex);
    meterProvider.reset();  // held only while export is on
  }

  const auto endpoint = tracing::OTLPEndpoint();
  if (!endpoint) {
    slog::Info("OpenTelemetry metrics disabled (OTEL_EXPORTER_OTLP_ENDPOINT not set)");
    return platform::NoopShutdown();
  }

  auto exporter = otel::MakeOtlpMetricExporter();
  if (!exporter) {
    slog::Error("OpenTelemetry metrics disabled: failed to create OTLP exporter",
                {{"endpoint", *endpoint}, {"error", exporter.error()}});
    return platform::NoopShutdown();
  }

  otel::MeterProviderOptions options;
  options.resource =
      tracing::BuildResource(tracing::ResourceKind::Service,
                             "OpenTelemetry metrics: failed to create resource, using defaults");
  options.exporter = std::move(*exporter);
  auto provider = otel::SdkMeterProvider::Create(std::move(options));

  {
    std::lock_guard lock(providerMutex);
    meterProvider = provider;
  }
  otel::SetMeterProvider(provider);

  slog::Info("OpenTelemetry metrics active", {{"endpoint", *endpoint},
                                              {"service", tracing::getServiceName()},
                                              {"instance_id", instanceid::Get()}});
  return shutdown;
}

platform::Result<> shutdown(std::chrono::steady_clock::time_point deadline) {
  // The copy keeps the provider alive and lets the final export run without the mutex, so a
  // concurrent Init is not blocked for seconds.
  std::shared_ptr<otel::SdkMeterProvider> provider;
  {
    std::lock_guard lock(providerMutex);
    provider = meterProvider;
  }
  if (!provider) return {};
  // A caller's deadline 30 s away is cut to 5 s; one 2 s away stays.
  const auto bounded = std::min(deadline, std::chrono::steady_clock::now() + shutdownTimeout);
  return provider->Shutdown(bounded);
}

}  // namespace slideshow::metrics
