// The baggage header of an incoming request.
//
// Properties: a parsed header keeps to its limits, with token keys and unique members; its
// header form is no longer than the input and parses to the same baggage; lookups find each
// member; inject then extract gives the same baggage.
#include <set>
#include <string>

#include "fuzz_support.h"
#include "platform/otel/propagation.h"

namespace otel = platform::otel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string header(reinterpret_cast<const char*>(data), size);
  auto baggage = otel::Baggage::Parse(header);
  if (!baggage) return 0;
  FUZZ_CHECK(header.size() <= otel::Baggage::MaxHeaderBytes);
  FUZZ_CHECK(baggage->Members().size() <= otel::Baggage::MaxMembers);
  std::set<std::string> keys;
  for (const auto& m : baggage->Members()) {
    FUZZ_CHECK(!m.key.empty());
    FUZZ_CHECK(keys.insert(m.key).second);
    FUZZ_CHECK(baggage->Get(m.key) == m.value);
    FUZZ_CHECK(baggage->With(m.key, m.value).has_value());
    FUZZ_CHECK(baggage->Without(m.key).Members().size() == baggage->Members().size() - 1);
  }

  const std::string formatted = baggage->Header();
  FUZZ_CHECK(formatted.size() <= header.size());
  auto again = otel::Baggage::Parse(formatted);
  FUZZ_CHECK(again && *again == *baggage);

  otel::BaggagePropagator propagator;
  otel::MapCarrier carrier{{"baggage", header}};
  const otel::Context extracted = propagator.Extract(carrier, otel::Context{});
  FUZZ_CHECK(extracted.GetBaggage() == *baggage);
  otel::MapCarrier out;
  propagator.Inject(out, extracted);
  FUZZ_CHECK(propagator.Extract(out, otel::Context{}).GetBaggage() == *baggage);
  return 0;
}
