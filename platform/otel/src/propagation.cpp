/*
 * Carries trace identity and baggage between a Context and a carrier of text headers. Extract
 * folds what it reads into the Context it is given and returns the result, while Inject writes the
 * Context's values out. A header that is missing or does not parse adds nothing, so extraction
 * reports no errors. The composite runs its parts in order over the same carrier. One process-wide
 * propagator sits behind a mutex, and an empty composite stands in while none is set.
 */
#include "platform/otel/propagation.h"

#include <mutex>

#include "platform/text.h"

namespace platform::otel {
namespace {

constexpr std::size_t TraceparentLength = 55;  // version 00: 2-32-16-2 with separators

// Upper-case digits give -1 as well, because the traceparent format allows lower-case hex only.
int lowerHex(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::mutex propagatorMutex;
std::shared_ptr<const TextMapPropagator> currentPropagator;

// Built once, on first use. With no parts, Extract returns the context unchanged and Inject writes
// nothing, so callers of GetTextMapPropagator need no null check.
std::shared_ptr<const TextMapPropagator> noopPropagator() {
  static const auto noop = std::make_shared<const CompositePropagator>(
      std::vector<std::shared_ptr<const TextMapPropagator>>{});
  return noop;
}

}  // namespace

std::string_view MapCarrier::Get(std::string_view key) const {
  // A missing header and an empty one both come back as an empty view. The view points into the
  // stored string, so it must not outlive that entry or a later Set of the same key.
  auto it = headers_.find(key);
  return it == headers_.end() ? std::string_view() : std::string_view(it->second);
}

void MapCarrier::Set(std::string_view key, std::string_view value) {
  headers_.insert_or_assign(std::string(key), std::string(value));
}

std::string FormatTraceparent(const SpanContext& spanContext) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "00-";
  out += ToHex(spanContext.traceId);
  out.push_back('-');
  out += ToHex(spanContext.spanId);
  out.push_back('-');
  out.push_back(hex[spanContext.traceFlags >> 4]);
  out.push_back(hex[spanContext.traceFlags & 0x0f]);
  return out;
}

std::optional<SpanContext> ParseTraceparent(std::string_view header) noexcept {
  header = text::TrimBlanks(header);
  if (header.size() < TraceparentLength) return std::nullopt;
  int v1 = lowerHex(header[0]), v2 = lowerHex(header[1]);
  if (v1 < 0 || v2 < 0) return std::nullopt;
  // "ff" gives 15 * 16 + 15 = 255, the one version number the format forbids.
  int version = v1 * 16 + v2;
  if (version == 0xff) return std::nullopt;
  // Version 00 is exactly its fields; a later version may append fields after a '-'.
  if (version == 0 && header.size() != TraceparentLength) return std::nullopt;
  if (header.size() > TraceparentLength && header[TraceparentLength] != '-') return std::nullopt;
  // The size check above keeps these indexes in range. The version fills 0-1, the trace id 3-34,
  // the span id 36-51 and the flags 53-54, which leaves the dashes at 2, 35 and 52.
  if (header[2] != '-' || header[35] != '-' || header[52] != '-') return std::nullopt;
  auto traceId = TraceIdFromHex(header.substr(3, 32));
  auto spanId = SpanIdFromHex(header.substr(36, 16));
  int f1 = lowerHex(header[53]), f2 = lowerHex(header[54]);
  if (!traceId || !spanId || f1 < 0 || f2 < 0) return std::nullopt;
  // All-zero ids are well-formed hex, so they pass the conversion and need this separate test.
  if (!IsValid(*traceId) || !IsValid(*spanId)) return std::nullopt;
  SpanContext sc;
  sc.traceId = *traceId;
  sc.spanId = *spanId;
  // Only the sampled flag is defined; other bits are not passed on.
  sc.traceFlags = static_cast<std::uint8_t>((f1 * 16 + f2) & TraceFlagSampled);
  sc.remote = true;
  return sc;
}

Context TraceContextPropagator::Extract(const TextMapCarrier& carrier, Context context) const {
  auto sc = ParseTraceparent(carrier.Get("traceparent"));
  if (!sc) return context;
  // Read only once the traceparent has been accepted. A malformed tracestate is dropped by itself,
  // and the parent ids are still used.
  auto tracestate = carrier.Get("tracestate");
  if (!tracestate.empty()) {
    if (auto state = TraceState::Parse(tracestate)) sc->traceState = std::move(*state);
  }
  return context.WithRemoteSpanContext(std::move(*sc));
}

void TraceContextPropagator::Inject(TextMapCarrier& carrier, const Context& context) const {
  const auto& sc = context.GetSpanContext();
  if (!sc.IsValid()) return;
  carrier.Set("traceparent", FormatTraceparent(sc));
  if (!sc.traceState.Empty()) carrier.Set("tracestate", sc.traceState.Header());
}

Context BaggagePropagator::Extract(const TextMapCarrier& carrier, Context context) const {
  auto header = carrier.Get("baggage");
  if (header.empty()) return context;
  auto baggage = Baggage::Parse(header);
  if (!baggage) return context;
  return context.WithBaggage(std::move(*baggage));
}

void BaggagePropagator::Inject(TextMapCarrier& carrier, const Context& context) const {
  const auto& baggage = context.GetBaggage();
  if (!baggage.Empty()) carrier.Set("baggage", baggage.Header());
}

Context CompositePropagator::Extract(const TextMapCarrier& carrier, Context context) const {
  // Each part receives the context the previous one returned, so their results add up. Null parts
  // are skipped.
  for (const auto& part : parts_)
    if (part) context = part->Extract(carrier, std::move(context));
  return context;
}

void CompositePropagator::Inject(TextMapCarrier& carrier, const Context& context) const {
  for (const auto& part : parts_)
    if (part) part->Inject(carrier, context);
}

std::vector<std::string> CompositePropagator::Fields() const {
  std::vector<std::string> fields;
  for (const auto& part : parts_) {
    if (!part) continue;
    for (auto& f : part->Fields()) fields.push_back(std::move(f));
  }
  return fields;
}

std::shared_ptr<const TextMapPropagator> W3CPropagator() {
  return std::make_shared<const CompositePropagator>(
      std::vector<std::shared_ptr<const TextMapPropagator>>{
          std::make_shared<const TraceContextPropagator>(),
          std::make_shared<const BaggagePropagator>()});
}

void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator) {
  std::lock_guard lock(propagatorMutex);
  // Setting null brings back the no-op propagator.
  currentPropagator = std::move(propagator);
}

std::shared_ptr<const TextMapPropagator> GetTextMapPropagator() {
  {
    std::lock_guard lock(propagatorMutex);
    // The pointer is copied under the lock, so the caller's propagator stays alive even if another
    // thread replaces it right after.
    if (currentPropagator) return currentPropagator;
  }
  return noopPropagator();
}

}  // namespace platform::otel
