// The tracing SDK: recorded span data, samplers, span processors and exporters, and the tracer
// provider that ties them to a resource.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/otel/attributes.h"
#include "platform/otel/resource.h"
#include "platform/otel/trace.h"

namespace platform::otel {

struct SpanEvent {
  std::string name;
  Timestamp time{};
  Attributes attributes;
  std::uint32_t droppedAttributes = 0;
};

struct SpanStatus {
  StatusCode code = StatusCode::Unset;
  std::string description;  // Error only
};

// A finished span as processors and exporters see it.
struct SpanData {
  std::string name;
  SpanContext context;
  SpanId parentSpanId{};  // all zero for a root span
  bool parentRemote = false;
  SpanKind kind = SpanKind::Internal;
  Timestamp startTime{};
  Timestamp endTime{};
  Attributes attributes;
  std::uint32_t droppedAttributes = 0;
  std::vector<SpanEvent> events;
  std::uint32_t droppedEvents = 0;
  SpanStatus status;
  std::shared_ptr<const InstrumentationScope> scope;
  std::shared_ptr<const Resource> resource;
};

// How much one span keeps; what goes beyond is counted as dropped.
struct SpanLimits {
  std::size_t attributeCount = 128;
  std::size_t eventCount = 128;
  std::size_t attributePerEventCount = 128;

  // OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT (else OTEL_ATTRIBUTE_COUNT_LIMIT), OTEL_SPAN_EVENT_COUNT_LIMIT,
  // OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT; malformed values keep the defaults.
  static SpanLimits FromEnv();
};

enum class SamplingDecision : std::uint8_t { Drop, RecordOnly, RecordAndSample };

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingDecision ShouldSample(const SpanContext& parent, const TraceId& traceId,
                                        std::string_view name, SpanKind kind,
                                        const Attributes& attributes) const = 0;
  virtual std::string Description() const = 0;
};

// Records and samples every span, whatever its parent says.
std::shared_ptr<const Sampler> AlwaysOnSampler();
std::shared_ptr<const Sampler> AlwaysOffSampler();
// Follows a valid parent's sampled flag; asks root for spans without a parent.
std::shared_ptr<const Sampler> ParentBasedSampler(std::shared_ptr<const Sampler> root);

// Sends finished spans somewhere. Export is never called concurrently with itself; Shutdown
// may be called while an Export is in progress and should make it end soon.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch; gives up at the deadline.
  virtual Result<> Export(std::vector<SpanData> batch, Deadline deadline) = 0;
  // Releases what the exporter holds; Export fails afterwards.
  virtual Result<> Shutdown(Deadline deadline) = 0;
};

// Receives every span that ends. OnEnd runs on the thread that ends the span: it must not
// block.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData&& span) noexcept = 0;
  virtual Result<> ForceFlush(Deadline deadline) = 0;
  virtual Result<> Shutdown(Deadline deadline) = 0;
};

struct TracerProviderOptions {
  // Merged over the environment resource (see ProviderResource); the default resource when
  // absent.
  std::optional<Resource> resource;
  // Parent-based always-on when null.
  std::shared_ptr<const Sampler> sampler;
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  SpanLimits limits = SpanLimits::FromEnv();
};

class SdkTracerProvider final : public TracerProvider {
 public:
  static std::shared_ptr<SdkTracerProvider> Create(TracerProviderOptions options);
  ~SdkTracerProvider() override;

  // Tracers and their spans stay usable after the provider is gone or shut down; spans started
  // after Shutdown do not record.
  std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version = {},
                                    std::string_view schemaUrl = {}) override;

  // Exports what the processors hold; an error when a processor fails or the deadline passes.
  Result<> ForceFlush(Deadline deadline);
  // Flushes and shuts every processor (and so its exporter) down, within the deadline. Only
  // the first call does work; later calls succeed at once.
  Result<> Shutdown(Deadline deadline);

  const Resource& GetResource() const noexcept;

  struct State;

 private:
  explicit SdkTracerProvider(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform::otel
