/*
 * Creates, samples and records spans, and hands each finished one to the processors. A tracer
 * picks the ids and asks the sampler; a dropped span becomes a non-recording one, and any other
 * collects data under its own mutex until End moves that data out. Provider, tracers and spans
 * share one State, so a span can still be delivered after the provider object is gone. Shutdown
 * sets a flag in that State which makes later spans non-recording.
 */
#include "platform/otel/tracer_provider.h"

#include <atomic>
#include <mutex>

#include "env_settings.h"
#include "ids.h"
#include "platform/otel/error_handler.h"
#include "platform/text.h"
#include "provider_common.h"

namespace platform::otel {

// Create fills in the resource, sampler, processors and limits before sharing the object, and they
// are then read without a lock. What changes afterwards is the atomic flag and the scope cache,
// which locks itself.
struct SdkTracerProvider::State {
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<const Sampler> sampler;
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  SpanLimits limits;
  std::atomic<bool> shutdown{false};

  detail::ScopeCache scopes;

  void OnEnd(SpanData&& span) noexcept {
    // back() below needs at least one processor.
    if (processors.empty()) return;
    // All processors but the last get a copy, and the last takes the original. Three processors
    // cost two copies, a single one costs none.
    for (std::size_t i = 0; i + 1 < processors.size(); ++i) {
      try {
        processors[i]->OnEnd(SpanData(span));
      } catch (...) {
        // Copying the span failed (out of memory); the other processors still get it.
      }
    }
    processors.back()->OnEnd(std::move(span));
  }
};

namespace {

// An unset variable quietly gives the fallback, while text such as "-5" or "12a" is reported
// first. "0" is a valid limit.
std::size_t limitFromEnv(const char* name, std::size_t fallback) {
  auto raw = detail::GetEnv(name);
  if (!raw) return fallback;
  auto value = detail::ParseDecimal(text::TrimSpace(*raw));
  if (!value) {
    HandleError(Error(
        std::string("invalid ") + name + " \"" + *raw + "\": using " + std::to_string(fallback),
        ErrorKind::Config));
    return fallback;
  }
  return static_cast<std::size_t>(*value);
}

// The mutex guards data_, and ended_ is set while holding it. Once ended_ is true, data_ has been
// moved away and must not be touched, which is why each change checks the flag under the lock.
class SdkSpan final : public Span {
 public:
  // Members are initialised in declaration order, and context_ is declared before data_. The
  // context is therefore copied before data is moved from; swapping the declarations would break
  // this.
  SdkSpan(std::shared_ptr<SdkTracerProvider::State> provider, SpanData data)
      : provider_(std::move(provider)), context_(data.context), data_(std::move(data)) {
    const std::size_t limit = provider_->limits.attributeCount;
    if (data_.attributes.size() > 0) {
      // Start attributes may repeat keys or exceed the limit: apply both rules.
      Attributes given = std::move(data_.attributes);
      // A moved-from list has no guaranteed content, so it is emptied explicitly.
      data_.attributes.clear();
      // No lock is needed, since no other thread can know the span yet. With a limit of 2, the
      // keys a, b, a, c keep a (with its second value) and b, and count one dropped attribute.
      for (auto& kv : given) setLocked(kv.key, std::move(kv.value), limit);
    }
  }

  // Reads the constant copy, so it needs no lock and still works after End has moved data_ away.
  const SpanContext& GetContext() const noexcept override { return context_; }
  bool IsRecording() const noexcept override { return !ended_.load(std::memory_order_acquire); }

  void SetAttribute(std::string_view key, AttributeValue value) override {
    std::lock_guard lock(mutex_);
    // Relaxed order is enough here, because the mutex already orders this read against End.
    if (ended_.load(std::memory_order_relaxed)) return;
    setLocked(key, std::move(value), provider_->limits.attributeCount);
  }

  void AddEvent(std::string_view name, Attributes attributes,
                std::optional<Timestamp> time) override {
    // The event is assembled before the lock is taken, which keeps the locked part short.
    SpanEvent event;
    event.name = std::string(name);
    event.time = time.value_or(std::chrono::system_clock::now());
    const std::size_t limit = provider_->limits.attributePerEventCount;
    for (auto& kv : attributes) {
      // A key already present may be updated even at the limit; only a new key is dropped and
      // counted.
      if (FindAttribute(event.attributes, kv.key) != nullptr || event.attributes.size() < limit)
        otel::SetAttribute(event.attributes, kv.key, std::move(kv.value));
      else
        ++event.droppedAttributes;
    }
    std::lock_guard lock(mutex_);
    if (ended_.load(std::memory_order_relaxed)) return;
    if (data_.events.size() < provider_->limits.eventCount)
      data_.events.push_back(std::move(event));
    else
      ++data_.droppedEvents;
  }

  void SetStatus(StatusCode code, std::string_view description) override {
    std::lock_guard lock(mutex_);
    if (ended_.load(std::memory_order_relaxed)) return;
    // The status only moves up in the order of the enum's values. An equal code is accepted, so a
    // later error replaces an earlier error's description.
    if (code < data_.status.code) return;
    data_.status.code = code;
    data_.status.description = code == StatusCode::Error ? std::string(description) : std::string();
  }

  void UpdateName(std::string_view name) override {
    std::lock_guard lock(mutex_);
    if (ended_.load(std::memory_order_relaxed)) return;
    data_.name = std::string(name);
  }

  void End(std::optional<Timestamp> endTime) override {
    // Taken before waiting for the lock, so contention does not lengthen the span.
    const Timestamp end = endTime.value_or(std::chrono::system_clock::now());
    SpanData finished;
    {
      std::lock_guard lock(mutex_);
      // Only the first End gets past this point, so the span is delivered once even when threads
      // race.
      if (ended_.exchange(true, std::memory_order_acq_rel)) return;
      data_.endTime = end;
      finished = std::move(data_);
    }
    // Called after the lock is released, so a slow processor does not block other threads that use
    // this span.
    provider_->OnEnd(std::move(finished));
  }

 private:
  // The caller must hold mutex_, except in the constructor. Replacing the value of an existing key
  // ignores the limit.
  void setLocked(std::string_view key, AttributeValue value, std::size_t limit) {
    for (auto& kv : data_.attributes) {
      if (kv.key == key) {
        kv.value = std::move(value);
        return;
      }
    }
    if (data_.attributes.size() < limit)
      data_.attributes.emplace_back(key, std::move(value));
    else
      ++data_.droppedAttributes;
  }

  std::shared_ptr<SdkTracerProvider::State> provider_;
  const SpanContext context_;
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  SpanData data_;
};

class SdkTracer final : public Tracer {
 public:
  SdkTracer(std::shared_ptr<SdkTracerProvider::State> provider,
            std::shared_ptr<const InstrumentationScope> scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}

  std::shared_ptr<Span> StartSpan(std::string_view name, const Context& parent,
                                  SpanStartOptions options) override {
    const SpanContext& parentContext = parent.GetSpanContext();
    const bool hasParent = parentContext.IsValid();

    SpanContext context;
    // A child stays in its parent's trace; a span without a valid parent starts a new trace. The
    // span id is new in both cases.
    context.traceId = hasParent ? parentContext.traceId : detail::NewTraceId();
    context.spanId = detail::NewSpanId();
    if (hasParent) context.traceState = parentContext.traceState;

    // Stays Drop after shutdown, when the sampler is no longer asked.
    SamplingDecision decision = SamplingDecision::Drop;
    if (!provider_->shutdown.load(std::memory_order_acquire))
      decision = provider_->sampler->ShouldSample(parentContext, context.traceId, name,
                                                  options.kind, options.attributes);
    // The sampled flag is set for this decision only. Another decision that is not Drop still
    // records, but with the flag clear.
    if (decision == SamplingDecision::RecordAndSample) context.traceFlags = TraceFlagSampled;
    // The dropped span keeps its new ids and the parent's trace state, so spans started below it
    // stay in the same trace.
    if (decision == SamplingDecision::Drop) return MakeNonRecordingSpan(std::move(context));

    SpanData data;
    data.name = std::string(name);
    data.context = std::move(context);
    if (hasParent) {
      data.parentSpanId = parentContext.spanId;
      data.parentRemote = parentContext.remote;
    }
    data.kind = options.kind;
    data.startTime = options.startTime.value_or(std::chrono::system_clock::now());
    // Moved only now, because the sampler had to read the attributes first.
    data.attributes = std::move(options.attributes);
    data.scope = scope_;
    data.resource = provider_->resource;
    return std::make_shared<SdkSpan>(provider_, std::move(data));
  }

 private:
  std::shared_ptr<SdkTracerProvider::State> provider_;
  std::shared_ptr<const InstrumentationScope> scope_;
};

class AlwaysOn final : public Sampler {
 public:
  SamplingDecision ShouldSample(const SpanContext&, const TraceId&, std::string_view, SpanKind,
                                const Attributes&) const override {
    return SamplingDecision::RecordAndSample;
  }
  std::string Description() const override { return "AlwaysOnSampler"; }
};

class AlwaysOff final : public Sampler {
 public:
  SamplingDecision ShouldSample(const SpanContext&, const TraceId&, std::string_view, SpanKind,
                                const Attributes&) const override {
    return SamplingDecision::Drop;
  }
  std::string Description() const override { return "AlwaysOffSampler"; }
};

// Follows the parent's sampled flag, which keeps a trace from being recorded in part, and asks
// root_ only when there is no valid parent. ParentBasedSampler makes sure root_ is not null.
class ParentBased final : public Sampler {
 public:
  explicit ParentBased(std::shared_ptr<const Sampler> root) : root_(std::move(root)) {}

  SamplingDecision ShouldSample(const SpanContext& parent, const TraceId& traceId,
                                std::string_view name, SpanKind kind,
                                const Attributes& attributes) const override {
    if (parent.IsValid())
      return parent.IsSampled() ? SamplingDecision::RecordAndSample : SamplingDecision::Drop;
    return root_->ShouldSample(parent, traceId, name, kind, attributes);
  }
  std::string Description() const override {
    return "ParentBased{root:" + root_->Description() + "}";
  }

 private:
  std::shared_ptr<const Sampler> root_;
};

}  // namespace

SpanLimits SpanLimits::FromEnv() {
  SpanLimits limits;
  // The general limit is read first and becomes the fallback for the span-specific one. With 64
  // and 32 set the result is 32; with only the general 64 set it is 64.
  limits.attributeCount = limitFromEnv("OTEL_ATTRIBUTE_COUNT_LIMIT", limits.attributeCount);
  limits.attributeCount = limitFromEnv("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", limits.attributeCount);
  limits.eventCount = limitFromEnv("OTEL_SPAN_EVENT_COUNT_LIMIT", limits.eventCount);
  limits.attributePerEventCount =
      limitFromEnv("OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT", limits.attributePerEventCount);
  return limits;
}

std::shared_ptr<const Sampler> AlwaysOnSampler() {
  static const auto sampler = std::make_shared<const AlwaysOn>();
  return sampler;
}

std::shared_ptr<const Sampler> AlwaysOffSampler() {
  static const auto sampler = std::make_shared<const AlwaysOff>();
  return sampler;
}

std::shared_ptr<const Sampler> ParentBasedSampler(std::shared_ptr<const Sampler> root) {
  return std::make_shared<const ParentBased>(root ? std::move(root) : AlwaysOnSampler());
}

std::shared_ptr<SdkTracerProvider> SdkTracerProvider::Create(TracerProviderOptions options) {
  auto state = std::make_shared<State>();
  state->resource = std::make_shared<const Resource>(ProviderResource(options.resource));
  state->sampler = options.sampler ? std::move(options.sampler) : ParentBasedSampler(nullptr);
  // Null processors are left out here, since State::OnEnd and ForEachProcessor dereference each
  // entry unchecked.
  for (auto& p : options.processors)
    if (p) state->processors.push_back(std::move(p));
  state->limits = options.limits;
  return std::shared_ptr<SdkTracerProvider>(new SdkTracerProvider(std::move(state)));
}

SdkTracerProvider::SdkTracerProvider(std::shared_ptr<State> state) : state_(std::move(state)) {}
// Destruction does not itself call Shutdown or ForceFlush, so an owner that needs either must call
// it first.
SdkTracerProvider::~SdkTracerProvider() = default;

std::shared_ptr<Tracer> SdkTracerProvider::GetTracer(std::string_view name,
                                                     std::string_view version,
                                                     std::string_view schemaUrl) {
  // Each call makes a new tracer, but equal arguments share one scope object.
  return std::make_shared<SdkTracer>(state_, state_->scopes.Get(name, version, schemaUrl));
}

Result<> SdkTracerProvider::ForceFlush(Deadline deadline) {
  // Every processor gets the same deadline, so time used by one is gone for those after it.
  return detail::ForEachProcessor(state_->processors,
                                  [&](auto& p) { return p.ForceFlush(deadline); });
}

Result<> SdkTracerProvider::Shutdown(Deadline deadline) {
  // Only the first call reaches the processors. A later one returns success at once, even if the
  // first is still running or has failed. The flag is set before the processors stop, so spans
  // started from then on are not recorded.
  if (state_->shutdown.exchange(true)) return {};
  return detail::ForEachProcessor(state_->processors,
                                  [&](auto& p) { return p.Shutdown(deadline); });
}

const Resource& SdkTracerProvider::GetResource() const noexcept {
  return *state_->resource;
}

}  // namespace platform::otel
