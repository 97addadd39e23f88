// The traceparent and tracestate headers of an incoming request (from the load balancer or
// whoever calls the service). Input: the two header values separated by a newline.
//
// Properties: what is extracted is valid, remote, and survives inject then extract unchanged;
// a parsed traceparent formats to 55 characters that parse to the same span context; a parsed
// tracestate keeps to its limits, and its header parses to the same list.
#include <string>

#include "fuzz_support.h"
#include "platform/otel/propagation.h"

namespace otel = platform::otel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string traceparent(in.Field('\n'));
  const std::string tracestate(in.Rest());

  if (auto sc = otel::ParseTraceparent(traceparent)) {
    FUZZ_CHECK(sc->IsValid() && sc->remote);
    FUZZ_CHECK((sc->traceFlags & ~otel::TraceFlagSampled) == 0);
    const std::string formatted = otel::FormatTraceparent(*sc);
    FUZZ_CHECK(formatted.size() == 55);
    auto again = otel::ParseTraceparent(formatted);
    FUZZ_CHECK(again && *again == *sc);
  }

  if (auto state = otel::TraceState::Parse(tracestate)) {
    FUZZ_CHECK(state->Size() <= otel::TraceState::MaxMembers);
    for (const auto& [k, v] : state->Entries()) {
      FUZZ_CHECK(otel::TraceState::ValidKey(k) && otel::TraceState::ValidValue(v));
      FUZZ_CHECK(state->Get(k) == v);
    }
    auto again = otel::TraceState::Parse(state->Header());
    FUZZ_CHECK(again && *again == *state);
    if (!state->Empty()) {
      const auto& [key, value] = state->Entries().back();
      auto moved = state->With(key, value);
      FUZZ_CHECK(moved && moved->Size() == state->Size() && moved->Entries().front().first == key);
      FUZZ_CHECK(state->Without(key).Size() == state->Size() - 1);
    }
  }

  otel::TraceContextPropagator propagator;
  otel::MapCarrier carrier{{"traceparent", traceparent}, {"tracestate", tracestate}};
  const otel::Context extracted = propagator.Extract(carrier, otel::Context{});
  const otel::SpanContext& sc = extracted.GetSpanContext();
  FUZZ_CHECK(sc.IsValid() == otel::ParseTraceparent(traceparent).has_value());
  if (!sc.IsValid()) return 0;
  FUZZ_CHECK(sc.remote);
  otel::MapCarrier out;
  propagator.Inject(out, extracted);
  const otel::Context back = propagator.Extract(out, otel::Context{});
  FUZZ_CHECK(back.GetSpanContext() == sc);
  return 0;
}
