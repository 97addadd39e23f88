/*
 * Builds the trace pipeline from the exporter outwards and takes it down again. A finished span
 * passes the batch processor, the filtering exporter and then the OTLP exporter. Init publishes
 * the provider twice, process-wide for whoever makes spans and in tracerProvider for shutdown,
 * which Init returns as the caller's handle.
 */
#include "observability/tracing/init.h"

#include <memory>
#include <mutex>

#include "observability/instanceid/instanceid.h"
#include "observability/tracing/identity.h"
#include "observability/tracing/sampler.h"
#include "platform/log/log.h"
#include "platform/otel/batch.h"
#include "platform/otel/error_handler.h"
#include "platform/otel/otlp_exporter.h"
#include "platform/otel/propagation.h"
#include "platform/otel/trace.h"

namespace slideshow::tracing {
namespace {

namespace otel = platform::otel;
namespace slog = platform::log;

// Guards the tracerProvider pointer, not the provider's own work.
std::mutex providerMutex;
std::shared_ptr<otel::SdkTracerProvider> tracerProvider;

}  // namespace

void InstallErrorHandler() {
  otel::SetErrorHandler([](const platform::Error& error) {
    slog::Error("OpenTelemetry tracing error", {{"error", error.message}});
  });
}

platform::ShutdownFunc Init() {
  {
    std::lock_guard lock(providerMutex);
    tracerProvider.reset();  // held only while export is on
  }
  // Set ahead of the endpoint check, so that both early returns leave it in place.
  otel::SetTextMapPropagator(otel::W3CPropagator());

  const auto endpoint = OTLPEndpoint();
  if (!endpoint) {
    slog::Info("OpenTelemetry tracing disabled (OTEL_EXPORTER_OTLP_ENDPOINT not set)");
    return platform::NoopShutdown();
  }

  // Comes before the exporter is made, so that errors reported from then on reach the log.
  InstallErrorHandler();

  auto exporter = otel::MakeOtlpTraceExporter();
  if (!exporter) {
    slog::Error("OpenTelemetry tracing disabled: failed to create OTLP exporter",
                {{"endpoint", *endpoint}, {"error", exporter.error()}});
    return platform::NoopShutdown();
  }

  const double rate = getSuccessSampleRate();
  auto filter = NewFilteringExporter(std::move(*exporter), rate);

  auto resource = BuildResource(ResourceKind::Service,
                                "OpenTelemetry: failed to create resource, using defaults");

  otel::TracerProviderOptions options;
  options.resource = std::move(resource);
  // Every span is recorded and sampled; the filter decides at export what goes out.
  options.sampler = otel::AlwaysOnSampler();
  // The filter sits behind the batching, where spans have ended and carry their HTTP status; a
  // sampler decides at a span's start, too early for that.
  options.processors.push_back(std::make_shared<otel::BatchSpanProcessor>(
      std::move(filter), otel::BatchOptions::SpansFromEnv()));
  auto provider = otel::SdkTracerProvider::Create(std::move(options));

  {
    std::lock_guard lock(providerMutex);
    tracerProvider = provider;
  }
  otel::SetTracerProvider(provider);

  slog::Info("OpenTelemetry tracing active", {{"endpoint", *endpoint},
                                              {"service", getServiceName()},
                                              {"version", getServiceVersion()},
                                              {"environment", getEnvironment()},
                                              {"instance_id", instanceid::Get()},
                                              {"success_sample_rate", rate}});
  return shutdown;
}

platform::Result<> shutdown(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<otel::SdkTracerProvider> provider;
  {
    std::lock_guard lock(providerMutex);
    // Takes a reference of its own and lets the lock go, so that a flush lasting seconds does not
    // hold up Init.
    provider = tracerProvider;
  }
  if (!provider) return {};
  // A deadline 30 seconds off is cut to 5, one 2 seconds off stays.
  const auto bounded = std::min(deadline, std::chrono::steady_clock::now() + shutdownTimeout);
  return provider->Shutdown(bounded);
}

}  // namespace slideshow::tracing
