// The tracing API: spans, tracers and tracer providers, with a no-op implementation and the
// process-wide provider. Code that creates spans depends on this header only.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/otel/attributes.h"
#include "platform/otel/context.h"
#include "platform/otel/span_context.h"

namespace platform::otel {

enum class SpanKind : std::uint8_t { Internal, Server, Client, Producer, Consumer };

// Declared in rank order: a status only ever moves up (Unset, then Error, then Ok).
enum class StatusCode : std::uint8_t { Unset, Error, Ok };

struct SpanStartOptions {
  SpanKind kind = SpanKind::Internal;
  Attributes attributes;
  std::optional<Timestamp> startTime;  // now when absent
};

// One operation. All methods may be called from any thread; after End() they do nothing.
class Span {
 public:
  virtual ~Span() = default;

  virtual const SpanContext& GetContext() const noexcept = 0;
  // False for spans that are not sampled, spans of the no-op provider and ended spans.
  virtual bool IsRecording() const noexcept = 0;

  virtual void SetAttribute(std::string_view key, AttributeValue value) = 0;
  virtual void AddEvent(std::string_view name, Attributes attributes = {},
                        std::optional<Timestamp> time = std::nullopt) = 0;
  // A status of higher rank replaces a lower one (Ok over Error over Unset); an equal rank
  // replaces it too. The description is kept for Error only.
  virtual void SetStatus(StatusCode code, std::string_view description = {}) = 0;
  virtual void UpdateName(std::string_view name) = 0;
  virtual void End(std::optional<Timestamp> endTime = std::nullopt) = 0;

  // An "exception" event with exception.type, exception.message and exception.stacktrace
  // (each only when not empty) and the given attributes.
  void RecordException(std::string_view type, std::string_view message,
                       std::string_view stacktrace = {}, Attributes attributes = {});
  // The same with the exception's dynamic type name and what().
  void RecordException(const std::exception& error, Attributes attributes = {});
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // A span whose parent is the parent context's span (local or remote), or a new root when it
  // has none. Never null.
  virtual std::shared_ptr<Span> StartSpan(std::string_view name, const Context& parent = {},
                                          SpanStartOptions options = {}) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version = {},
                                            std::string_view schemaUrl = {}) = 0;
};

// A span that records nothing and only carries a span context (for a no-op provider, for
// unsampled spans, and to pass a remote parent on).
std::shared_ptr<Span> MakeNonRecordingSpan(SpanContext spanContext);

// Spans of the no-op provider record nothing; each carries its parent's span context, so a
// trace received with a request passes through unchanged.
std::shared_ptr<TracerProvider> NoopTracerProvider();

// The process-wide provider; the no-op provider until one is set. Setting null restores it.
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> GetTracerProvider();

}  // namespace platform::otel
