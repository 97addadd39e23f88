/*
 * Supplies the tracing behaviour that works without an SDK, and the process-wide provider through
 * which callers reach tracers. Until a provider is set, GetTracerProvider returns a no-op one
 * whose spans record nothing but still carry the parent's span context. Recording an exception is
 * built on the virtual AddEvent, so it works for whichever span type implements that.
 */
#include "platform/otel/trace.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>

namespace platform::otel {
namespace {

// Holds only a fixed span context and ignores every change, so it needs no lock.
class NonRecordingSpan final : public Span {
 public:
  explicit NonRecordingSpan(SpanContext spanContext) : spanContext_(std::move(spanContext)) {}

  const SpanContext& GetContext() const noexcept override { return spanContext_; }
  bool IsRecording() const noexcept override { return false; }
  void SetAttribute(std::string_view, AttributeValue) override {}
  void AddEvent(std::string_view, Attributes, std::optional<Timestamp>) override {}
  void SetStatus(StatusCode, std::string_view) override {}
  void UpdateName(std::string_view) override {}
  void End(std::optional<Timestamp>) override {}

 private:
  SpanContext spanContext_;
};

class NoopTracer final : public Tracer {
 public:
  std::shared_ptr<Span> StartSpan(std::string_view, const Context& parent,
                                  SpanStartOptions) override {
    // Keeping the parent's ids lets a received trace context flow on to outgoing calls.
    return std::make_shared<NonRecordingSpan>(parent.GetSpanContext());
  }
};

class NoopProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view, std::string_view, std::string_view) override {
    // The tracer has no state, so one object serves every scope name.
    static const auto tracer = std::make_shared<NoopTracer>();
    return tracer;
  }
};

std::mutex providerMutex;
std::shared_ptr<TracerProvider> currentProvider;

std::string demangle(const char* name) {
  int status = 0;
  // Given no buffer, __cxa_demangle allocates one with malloc, which must go back through free.
  // The text is copied into a string before that. If demangling fails, the raw type name is used.
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && readable != nullptr) ? readable : name;
  std::free(readable);
  return out;
}

}  // namespace

void Span::RecordException(std::string_view type, std::string_view message,
                           std::string_view stacktrace, Attributes attributes) {
  if (!IsRecording()) return;
  Attributes attrs;
  attrs.reserve(attributes.size() + 3);
  if (!type.empty()) attrs.emplace_back("exception.type", type);
  if (!message.empty()) attrs.emplace_back("exception.message", message);
  if (!stacktrace.empty()) attrs.emplace_back("exception.stacktrace", stacktrace);
  // Applied after the standard entries, so a caller's own "exception.type" is set over the one
  // above. The otel:: prefix is needed because the member SetAttribute would hide the free
  // function.
  for (auto& kv : attributes) otel::SetAttribute(attrs, kv.key, std::move(kv.value));
  AddEvent("exception", std::move(attrs));
}

void Span::RecordException(const std::exception& error, Attributes attributes) {
  // Checked here as well as in the other overload, so that a span that is not recording skips the
  // demangling.
  if (!IsRecording()) return;
  // typeid on the reference yields the dynamic type: a std::runtime_error caught as std::exception
  // is still recorded as std::runtime_error.
  RecordException(demangle(typeid(error).name()), error.what(), {}, std::move(attributes));
}

std::shared_ptr<Span> MakeNonRecordingSpan(SpanContext spanContext) {
  return std::make_shared<NonRecordingSpan>(std::move(spanContext));
}

std::shared_ptr<TracerProvider> NoopTracerProvider() {
  static const auto provider = std::make_shared<NoopProvider>();
  return provider;
}

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  std::lock_guard lock(providerMutex);
  // Setting null brings back the no-op provider.
  currentProvider = std::move(provider);
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  {
    std::lock_guard lock(providerMutex);
    // Copied under the lock, so the caller keeps its provider alive if another thread swaps it.
    if (currentProvider) return currentProvider;
  }
  return NoopTracerProvider();
}

}  // namespace platform::otel
