/*
 * Checks how trace context and baggage travel in W3C headers: parsing, printing and the
 * propagators that move them between a header carrier and a Context. The parser tests run tables
 * of headers through Parse functions, where an empty optional means the header was rejected. The
 * propagator tests then extract from one MapCarrier, inject into another and compare the two. The
 * last tests use the process-wide propagator and tracer provider, so they set that state
 * themselves before relying on it.
 */
#include <gtest/gtest.h>

#include "platform/otel/propagation.h"
#include "platform/otel/trace.h"

namespace platform::otel {
namespace {

constexpr const char* TraceIdHex = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* SpanIdHex = "00f067aa0ba902b7";

// An accepted header must yield the two ids above; sampled matters only when valid is true.
struct TraceparentCase {
  std::string header;
  bool valid;
  bool sampled = false;
};

// The rules differ by version. Version 00 must end after the flags, a higher version may carry
// more after another dash, and ff is forbidden. Upper-case hex, all-zero ids and wrong lengths are
// rejected in any position.
TEST(Traceparent, AcceptsOnlyWellFormedHeaders) {
  const std::string ids = std::string(TraceIdHex) + "-" + SpanIdHex;
  const std::vector<TraceparentCase> cases = {
      {"00-" + ids + "-01", true, true},
      {"00-" + ids + "-00", true, false},
      {"00-" + ids + "-09", true, true},  // unknown flags are not passed on, sampled is
      {"00-" + ids + "-02", true, false},
      {" 00-" + ids + "-01 ", true, true},  // blanks around a header value
      {"01-" + ids + "-01", true, true},
      {"cc-" + ids + "-01-what-the-future-holds", true, true},
      {"cc-" + ids + "-01", true, true},
      {"ff-" + ids + "-01", false},
      {"00-" + ids + "-01-extra", false},  // version 00 has nothing after the flags
      {"cc-" + ids + "-01x", false},
      {"00-" + ids + "-1", false},
      {"00-" + ids, false},
      {"", false},
      {"00", false},
      {"0-" + ids + "-01", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + std::string(SpanIdHex) + "-01", false},
      {"00-" + std::string(TraceIdHex) + "-00F067AA0BA902B7-01", false},
      {"00-" + std::string(32, '0') + "-" + SpanIdHex + "-01", false},
      {"00-" + std::string(TraceIdHex) + "-" + std::string(16, '0') + "-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e473g-" + std::string(SpanIdHex) + "-01", false},
      {"00_" + ids + "-01", false},
      {"00-" + std::string(TraceIdHex) + "_" + SpanIdHex + "-01", false},
      {"00-" + ids + "-0g", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e47-" + std::string(SpanIdHex) + "a-01", false},
      {"00-" + ids + "-01" + std::string(10000, 'a'), false},
      {"cc-" + ids + "-01-" + std::string(100000, 'a'), true, true},
  };
  for (const auto& c : cases) {
    // Some headers are up to 100000 characters long, so the trace shows just the first 80.
    SCOPED_TRACE(c.header.substr(0, 80));
    auto sc = ParseTraceparent(c.header);
    ASSERT_EQ(sc.has_value(), c.valid);
    if (!sc) continue;
    EXPECT_EQ(ToHex(sc->traceId), TraceIdHex);
    EXPECT_EQ(ToHex(sc->spanId), SpanIdHex);
    // Only bit 0 of the flags means sampled: 09 is binary 1001 and counts as sampled, 02 is binary
    // 0010 and does not.
    EXPECT_EQ(sc->IsSampled(), c.sampled);
    EXPECT_TRUE(sc->remote);
  }
}

// No entries means that Parse must reject the header, which is different from an empty list, the
// result for an empty header.
struct TraceStateCase {
  std::string header;
  std::optional<std::vector<std::pair<std::string, std::string>>> entries;
};

// One bad member discards the whole list. Blank members between commas are skipped, but a
// duplicate key, unlike in baggage, is an error.
TEST(TraceState, ParsesTheW3CListOrDropsItWhole) {
  std::string members32, members33;
  // Builds k0=v,k1=v and so on: up to k31 for the limit of 32 members, and up to k32 for one too
  // many.
  for (int i = 0; i < 33; ++i) {
    std::string m = "k" + std::to_string(i) + "=v";
    if (i < 32) members32 += (i ? "," : "") + m;
    members33 += (i ? "," : "") + m;
  }
  using E = std::vector<std::pair<std::string, std::string>>;
  const std::vector<TraceStateCase> cases = {
      {"rojo=00f067aa0ba902b7,congo=t61rcWkgMzE",
       E{{"rojo", "00f067aa0ba902b7"}, {"congo", "t61rcWkgMzE"}}},
      {" rojo=1 ,\tcongo=2\t", E{{"rojo", "1"}, {"congo", "2"}}},
      {"a=1,,b=2, ,", E{{"a", "1"}, {"b", "2"}}},
      {"tenant1@vendor=x,1tenant@sys-2=y", E{{"tenant1@vendor", "x"}, {"1tenant@sys-2", "y"}}},
      {"k=a value with spaces", E{{"k", "a value with spaces"}}},
      {"k_-*/9=v!~", E{{"k_-*/9", "v!~"}}},
      {"", E{}},
      {members32, std::nullopt},  // filled in below
      {members33, std::nullopt},
      {"Rojo=1", std::nullopt},
      {"1rojo=1", std::nullopt},
      {"rojo=1,rojo=2", std::nullopt},
      {"rojo", std::nullopt},
      {"rojo=", std::nullopt},
      {"=1", std::nullopt},
      {"rojo=a=b", std::nullopt},
      {"rojo=a,b", std::nullopt},
      {"tenant@Vendor=1", std::nullopt},
      {"tenant@vendorwaytoolong1=1", std::nullopt},
      {std::string(257, 'k') + "=1", std::nullopt},
      {"k=" + std::string(257, 'v'), std::nullopt},
      {"k=caf\xC3\xA9", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.header.substr(0, 80));
    auto state = TraceState::Parse(c.header);
    // The full-size list is recognised by its text and checked by size and by printing it back, so
    // the entries in its table row are not used.
    if (c.header == members32) {
      ASSERT_TRUE(state);
      EXPECT_EQ(state->Size(), 32u);
      EXPECT_EQ(state->Header(), members32);
      continue;
    }
    ASSERT_EQ(state.has_value(), c.entries.has_value());
    if (state) {
      EXPECT_EQ(state->Entries(), *c.entries);
    }
  }
  // 256 characters is the longest key or value allowed; the table above holds the rejected 257.
  EXPECT_TRUE(TraceState::ValidKey(std::string(256, 'k')));
  EXPECT_TRUE(TraceState::ValidValue(std::string(256, 'v')));
}

TEST(TraceState, UpdatesPutTheKeyFirst) {
  auto state = TraceState::Parse("a=1,b=2");
  ASSERT_TRUE(state);
  // With returns a new state: the old b is removed and the new one goes to the front, so a=1,b=2
  // becomes b=3,a=1.
  auto updated = state->With("b", "3");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Header(), "b=3,a=1");
  EXPECT_EQ(state->Header(), "a=1,b=2");  // the original is unchanged
  // An upper-case key and a value with a comma would both break the header, so With returns
  // nothing for them.
  EXPECT_FALSE(state->With("B", "1"));
  EXPECT_FALSE(state->With("c", "x,y"));
  EXPECT_EQ(updated->Without("a").Header(), "b=3");
  // Without also works on a copy, so the state it was called on still has the key.
  EXPECT_EQ(updated->Get("a"), std::optional<std::string_view>("1"));
}

// A member holds key, decoded value and the properties after the first semicolon as raw text.
struct BaggageCase {
  std::string header;
  std::optional<std::vector<Baggage::Member>> members;
};

// As with the trace state, one malformed member drops everything. Here a repeated key is allowed
// and its last value wins, and an empty value is valid.
TEST(Baggage, ParsesTheW3CFormatOrDropsItWhole) {
  std::string many180, many181;
  // 180 members is the limit: many180 runs from k0 to k179, and many181 adds k180.
  for (int i = 0; i < 181; ++i) {
    std::string m = "k" + std::to_string(i) + "=v";
    if (i < 180) many180 += (i ? "," : "") + m;
    many181 += (i ? "," : "") + m;
  }
  using M = std::vector<Baggage::Member>;
  const std::vector<BaggageCase> cases = {
      {"userId=alice,serverNode=DF%2028,isProduction=false",
       M{{"userId", "alice", ""}, {"serverNode", "DF 28", ""}, {"isProduction", "false", ""}}},
      {" k1 = v1 ; prop1 ; prop2 = x ,k2=v2", M{{"k1", "v1", "prop1;prop2 = x"}, {"k2", "v2", ""}}},
      {"k=%E4%BD%A0%E5%A5%BD", M{{"k", "\xE4\xBD\xA0\xE5\xA5\xBD", ""}}},
      {"k=", M{{"k", "", ""}}},
      {"a=1,,b=2,", M{{"a", "1", ""}, {"b", "2", ""}}},
      {"a=1,a=2", M{{"a", "2", ""}}},
      {"", M{}},
      {"k", std::nullopt},
      {"=v", std::nullopt},
      {"k=v v", std::nullopt},
      {"k=\"quoted\"", std::nullopt},
      {"k=a\\b", std::nullopt},
      {"k=%zz", std::nullopt},
      {"k(=v", std::nullopt},
      {"k=v;=p", std::nullopt},
      {"k=" + std::string(Baggage::MaxHeaderBytes, 'v'), std::nullopt},
      {many181, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.substr(0, 80));
    auto baggage = Baggage::Parse(c.header);
    ASSERT_EQ(baggage.has_value(), c.members.has_value());
    if (baggage) {
      EXPECT_EQ(baggage->Members(), *c.members);
    }
  }
  auto most = Baggage::Parse(many180);
  ASSERT_TRUE(most);
  EXPECT_EQ(most->Members().size(), 180u);
}

// Characters with a meaning in the header, and bytes outside ASCII, are percent-encoded. The
// percent sign itself must be among them: %e becomes %25e, since a bare %e would be read as the
// start of an escape.
TEST(Baggage, EncodesValuesThatNeedIt) {
  auto baggage = Baggage().With("k", "a b,c;d%e\"\\\xC3\xA9");
  ASSERT_TRUE(baggage);
  baggage = baggage->With("plain", "x-y_z");
  ASSERT_TRUE(baggage);
  EXPECT_EQ(baggage->Header(), "k=a%20b%2Cc%3Bd%25e%22%5C%C3%A9,plain=x-y_z");
  auto back = Baggage::Parse(baggage->Header());
  ASSERT_TRUE(back);
  // Parsing the printed header must restore the original members, so encoding and decoding are
  // each other's inverse here.
  EXPECT_EQ(*back, *baggage);
  EXPECT_FALSE(Baggage().With("bad key", "v"));
  EXPECT_EQ(baggage->Without("k").Header(), "plain=x-y_z");
}

TEST(TraceContextPropagator, ExtractsAndInjectsTheSameHeaders) {
  const std::string traceparent = std::string("00-") + TraceIdHex + "-" + SpanIdHex + "-01";
  MapCarrier in({{"traceparent", traceparent}, {"tracestate", "rojo=1,congo=2"}});
  TraceContextPropagator propagator;
  Context context = propagator.Extract(in, Context());
  const auto& sc = context.GetSpanContext();
  ASSERT_TRUE(sc.IsValid());
  EXPECT_TRUE(sc.remote);
  EXPECT_TRUE(sc.IsSampled());
  EXPECT_EQ(sc.traceState.Header(), "rojo=1,congo=2");
  // Extraction stores just the remote span context; no span object exists on this side yet.
  EXPECT_EQ(context.GetSpan(), nullptr);

  MapCarrier out;
  propagator.Inject(out, context);
  EXPECT_EQ(out.Get("traceparent"), traceparent);
  EXPECT_EQ(out.Get("tracestate"), "rojo=1,congo=2");
}

// The tracestate is optional beside the traceparent, so a bad one is dropped without losing the
// trace.
TEST(TraceContextPropagator, KeepsTheParentWhenOnlyTheTracestateIsBad) {
  MapCarrier in({{"traceparent", std::string("00-") + TraceIdHex + "-" + SpanIdHex + "-00"},
                 {"tracestate", "Bad Key=1"}});
  Context context = TraceContextPropagator().Extract(in, Context());
  EXPECT_TRUE(context.GetSpanContext().IsValid());
  EXPECT_FALSE(context.GetSpanContext().IsSampled());
  EXPECT_TRUE(context.GetSpanContext().traceState.Empty());
}

TEST(TraceContextPropagator, IgnoresABadTraceparentAndInjectsNothingWithoutATrace) {
  const std::string good = std::string("00-") + TraceIdHex + "-" + SpanIdHex + "-01";
  Context before = TraceContextPropagator().Extract(MapCarrier({{"traceparent", good}}), Context());
  // A malformed header later on leaves what the context had.
  Context after = TraceContextPropagator().Extract(
      MapCarrier({{"traceparent", "ff-" + good.substr(3)}, {"tracestate", "a=1"}}), before);
  // Extraction starts from the context it is given, and a rejected traceparent leaves that
  // untouched. The tracestate that came with it is ignored as well.
  EXPECT_EQ(after.GetSpanContext(), before.GetSpanContext());

  MapCarrier out;
  TraceContextPropagator().Inject(out, Context());
  // Neither propagator may write an empty header when it has nothing to send.
  BaggagePropagator().Inject(out, Context());
  EXPECT_TRUE(out.Headers().empty());
}

TEST(W3CPropagator, CarriesTraceAndBaggageTogether) {
  auto propagator = W3CPropagator();
  // The combined propagator lists the trace fields first and then baggage.
  EXPECT_EQ(propagator->Fields(),
            (std::vector<std::string>{"traceparent", "tracestate", "baggage"}));
  MapCarrier in({{"traceparent", std::string("00-") + TraceIdHex + "-" + SpanIdHex + "-01"},
                 {"baggage", "user=alice%20b"}});
  Context context = propagator->Extract(in, Context());
  EXPECT_EQ(ToHex(context.GetSpanContext().traceId), TraceIdHex);
  EXPECT_EQ(context.GetBaggage().Get("user"), std::optional<std::string_view>("alice b"));

  MapCarrier out;
  propagator->Inject(out, context);
  EXPECT_EQ(out.Get("traceparent"), in.Get("traceparent"));
  EXPECT_EQ(out.Get("baggage"), "user=alice%20b");
  // No tracestate came in, so none goes out; Get gives an empty string for it.
  EXPECT_EQ(out.Get("tracestate"), "");

  // A malformed baggage header keeps the trace and no baggage.
  Context partial = propagator->Extract(
      MapCarrier({{"traceparent", std::string(in.Get("traceparent"))}, {"baggage", "broken"}}),
      Context());
  EXPECT_TRUE(partial.GetSpanContext().IsValid());
  EXPECT_TRUE(partial.GetBaggage().Empty());
}

// The global propagator is shared by the whole process, so the test clears it at the start and
// again at the end.
TEST(GlobalPropagator, DoesNothingUntilSet) {
  MapCarrier in({{"traceparent", std::string("00-") + TraceIdHex + "-" + SpanIdHex + "-01"}});
  SetTextMapPropagator(nullptr);
  EXPECT_FALSE(GetTextMapPropagator()->Extract(in, Context()).GetSpanContext().IsValid());
  SetTextMapPropagator(W3CPropagator());
  EXPECT_TRUE(GetTextMapPropagator()->Extract(in, Context()).GetSpanContext().IsValid());
  SetTextMapPropagator(nullptr);
}

// With no provider set, a service still has to forward the caller's trace, or the trace would
// break at this hop.
TEST(DisabledTracing, StillPassesAReceivedTraceOn) {
  SetTracerProvider(nullptr);
  const std::string traceparent = std::string("00-") + TraceIdHex + "-" + SpanIdHex + "-01";
  Context incoming =
      W3CPropagator()->Extract(MapCarrier({{"traceparent", traceparent}}), Context());

  auto span = GetTracerProvider()->GetTracer("test")->StartSpan("GET /", incoming,
                                                                {.kind = SpanKind::Server});
  // Attributes and End are accepted on a span that does not record, so callers need no special
  // case.
  EXPECT_FALSE(span->IsRecording());
  span->SetAttribute("http.response.status_code", 200);
  span->End();
  Context inSpan = incoming.WithSpan(span);
  EXPECT_EQ(ToHex(inSpan.GetSpanContext().traceId), TraceIdHex);
  // The span id is still the caller's and not a new one, because a span that is never exported
  // would leave children with an unknown parent.
  EXPECT_EQ(ToHex(inSpan.GetSpanContext().spanId), SpanIdHex);

  MapCarrier out;
  W3CPropagator()->Inject(out, inSpan);
  EXPECT_EQ(out.Get("traceparent"), traceparent);

  // Without a received trace there is nothing to pass on.
  auto root = GetTracerProvider()->GetTracer("test")->StartSpan("GET /");
  EXPECT_FALSE(root->GetContext().IsValid());
}

}  // namespace
}  // namespace platform::otel
