/*
 * Tests the decision of which spans reach an inner exporter: a span whose HTTP status is 400 or
 * more passes at any rate, and the others pass when the ratio taken from their trace id is below
 * the success rate. The rate comes from an environment variable, is handed to the filter, and the
 * filter forwards the passing spans to a recording exporter that stands at the end of the chain.
 * The table drives most combinations through that path. The later tests cover status parsing,
 * agreement within one trace, empty batches, shutdown and the logged description.
 */
#include "observability/tracing/sampler.h"

#include <gtest/gtest.h>

#include <mutex>

#include "support.h"

namespace slideshow::tracing {
namespace {

namespace otel = platform::otel;
using testing::ScopedEnv;

// Counts the calls it gets and keeps the spans.
class recordingExporter final : public otel::SpanExporter {
 public:
  // Takes the batch by value, so the spans can be moved into spans_ without touching the caller's
  // copy. The call is counted even for an empty batch, which is what lets a test prove that the
  // filter made no call at all.
  platform::Result<> Export(std::vector<otel::SpanData> batch, otel::Deadline) override {
    std::lock_guard lock(mu_);
    ++calls_;
    for (auto& span : batch) spans_.push_back(std::move(span));
    return {};
  }
  // Counts separately from Export, so a shutdown passed on by the filter can't be mistaken for an
  // export.
  platform::Result<> Shutdown(otel::Deadline) override {
    std::lock_guard lock(mu_);
    ++shutdowns_;
    return {};
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Shutdowns() const {
    std::lock_guard lock(mu_);
    return shutdowns_;
  }
  // Copies the names while holding the lock, so the result stays valid whatever is exported later.
  // Names come in the order in which the spans arrived, over all batches.
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& s : spans_) names.push_back(s.name);
    return names;
  }

 private:
  // Guards the counters and the spans; mutable because the const readers lock it too.
  mutable std::mutex mu_;
  int calls_ = 0;
  int shutdowns_ = 0;
  std::vector<otel::SpanData> spans_;
};

// Builds a span in which just the trace id, attributes and name vary. The span id is the same for
// all spans, so no expectation may depend on it, and the sampled flag is set, so a dropped span
// was dropped by the filter's own rule. The hex text must be valid, since the parse result is
// dereferenced unchecked.
otel::SpanData span(std::string_view traceIdHex, otel::Attributes attributes = {},
                    std::string name = "span") {
  otel::SpanData s;
  s.name = std::move(name);
  s.context.traceId = *otel::TraceIdFromHex(traceIdHex);
  s.context.spanId = *otel::SpanIdFromHex("00f067aa0ba902b7");
  s.context.traceFlags = otel::TraceFlagSampled;
  s.attributes = std::move(attributes);
  return s;
}

// Counts from the moment of the call on the steady clock, so a fresh deadline is needed for each
// export.
otel::Deadline soon() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(5);
}

// The second half of the trace id decides; 1000...0 sits at 1/16 = 0.0625.
constexpr const char* Low = "ffffffffffffffff0000000000000001";
// The second half is the largest 64-bit value, and as a double its ratio rounds up to 1. A strict
// "ratio below rate" would refuse that at rate 1, yet the table expects the span to pass there, so
// rate 1 has to let everything through.
constexpr const char* High = "0000000000000001ffffffffffffffff";
// The ratio 0.0625 lies between the default 0.05 and the next rate used, 0.1. A rate text that
// falls back to the default therefore drops this span, and one read as 0.1 or more keeps it.
constexpr const char* Sixteenth = "abcdef01234567891000000000000000";
// Its ratio of 0 would be below any positive rate, but the table expects it to be dropped at
// 0.999. The zero id is thus an exception to the ratio rule and passes by rate 1 or by a failed
// status.
constexpr const char* Zero = "00000000000000000000000000000000";

// One row: the environment text, the rate it must give, the span to judge and the verdict.
struct sampleCase {
  std::string name;
  std::optional<std::string> rateText;  // OTEL_TRACE_SUCCESS_SAMPLE_RATE; nullopt: unset
  double rate;                          // what getSuccessSampleRate reads from it
  std::string traceId;
  otel::Attributes attributes;
  // Expected both from shouldExport and, as one call or none, at the inner exporter.
  bool exported;
};

// The table is a function-local static, built on the first call, so the returned reference stays
// valid for the whole run.
const std::vector<sampleCase>& sampleCases() {
  using A = otel::Attributes;
  // Two examples: "0.5abc" is read up to the letters as 0.5, and 0.0625 < 0.5 exports the span;
  // "1.5" is out of range and falls back to 0.05, and 0.0625 is not below that, so the span is
  // dropped. Rows with status attributes mostly use rate 0, where sampling by trace id lets
  // nothing through and a pass can come from the status alone.
  static const std::vector<sampleCase> cases = {
      // Trace-id sampling at the default rate; the first half of the id plays no part.
      {"default rate, low second half passes", std::nullopt, 0.05, Low, {}, true},
      {"default rate, high second half fails", std::nullopt, 0.05, High, {}, false},
      {"default rate, first half ignored",
       "0.05",
       0.05,
       "00000000000000010000000000000001",
       {},
       true},
      // Boundaries at one half: equal is not enough, 7fff...ffff rounds to exactly one half.
      {"half, 8000... is equal", "0.5", 0.5, "01020304050607088000000000000000", {}, false},
      {"half, 7fff...ffff rounds to half",
       "0.5",
       0.5,
       "01020304050607087fffffffffffffff",
       {},
       false},
      {"half, 7fff...fc00 is below", "0.5", 0.5, "01020304050607087ffffffffffffc00", {}, true},
      // Failed outcomes pass at any rate; others are sampled by trace id.
      {"404 integer at rate 0", "0", 0, Low, A{{"http.response.status_code", 404}}, true},
      {"400 integer at rate 0", "0", 0, Low, A{{"http.response.status_code", 400}}, true},
      {"399 integer at rate 0", "0", 0, Low, A{{"http.response.status_code", 399}}, false},
      {"200 integer at rate 0", "0", 0, Low, A{{"http.response.status_code", 200}}, false},
      {"200 integer sampled by trace id", "0.5", 0.5, Low, A{{"http.response.status_code", 200}},
       true},
      {"200 integer at rate 1", "1", 1, High, A{{"http.response.status_code", 200}}, true},
      {"old key as text 500", "0", 0, High, A{{"http.status_code", "500"}}, true},
      {"text with plus sign", "0", 0, High, A{{"http.status_code", "+502"}}, true},
      {"text with blank is not a number", "0", 0, High, A{{"http.status_code", " 500"}}, false},
      {"negative text is a status below 400", "0", 0, High, A{{"http.status_code", "-500"}}, false},
      {"text 5xx passed over, later key decides", "0", 0, High,
       A{{"http.status_code", "5xx"}, {"http.response.status_code", 503}}, true},
      {"text 5xx alone", "0", 0, High, A{{"http.status_code", "5xx"}}, false},
      {"double status passed over", "0", 0, High, A{{"http.response.status_code", 500.0}}, false},
      {"bool status passed over", "0", 0, High, A{{"http.response.status_code", true}}, false},
      {"double passed over, later text decides", "0", 0, High,
       A{{"http.response.status_code", 500.0}, {"http.status_code", "404"}}, true},
      {"first key in order decides (200 first)", "0", 0, High,
       A{{"http.response.status_code", 200}, {"http.status_code", 500}}, false},
      {"first key in order decides (500 first)", "0", 0, High,
       A{{"http.status_code", 500}, {"http.response.status_code", 200}}, true},
      {"other keys do not count", "0", 0, High,
       A{{"status_code", 500}, {"http.request.status_code", 500}}, false},
      {"no status, sampled by trace id", "0.5", 0.5, Low, A{{"http.route", "/"}}, true},
      // The all-zero trace id.
      {"zero trace id at rate 1", "1", 1, Zero, {}, true},
      {"zero trace id below rate 1", "0.999", 0.999, Zero, {}, false},
      {"zero trace id with status 500", "0.5", 0.5, Zero, A{{"http.response.status_code", 500}},
       true},
      // Sample-rate texts, seen through a trace at 1/16.
      {"rate unset", std::nullopt, 0.05, Sixteenth, {}, false},
      {"rate empty counts as unset", "", 0.05, Sixteenth, {}, false},
      {"rate 1", "1", 1, Sixteenth, {}, true},
      {"rate 0", "0", 0, Sixteenth, {}, false},
      {"rate followed by letters", "0.5abc", 0.5, Sixteenth, {}, true},
      {"rate after a blank", " 0.2", 0.2, Sixteenth, {}, true},
      {"rate with exponent", "1e-1", 0.1, Sixteenth, {}, true},
      {"rate with fraction only", ".1", 0.1, Sixteenth, {}, true},
      {"rate above 1", "1.5", 0.05, Sixteenth, {}, false},
      {"rate below 0", "-0.1", 0.05, Sixteenth, {}, false},
      {"rate NaN", "NaN", 0.05, Sixteenth, {}, false},
      {"rate infinite", "inf", 0.05, Sixteenth, {}, false},
      {"rate word", "often", 0.05, Sixteenth, {}, false},
      {"rate lone point", ".", 0.05, Sixteenth, {}, false},
  };
  return cases;
}

TEST(OutcomeSampling, Cases) {
  for (const auto& c : sampleCases()) {
    SCOPED_TRACE(c.name);
    // Must be in place before the rate is read. A nullopt text unsets the variable, so a value
    // from the host can't leak into the default-rate rows.
    ScopedEnv env({{"OTEL_TRACE_SUCCESS_SAMPLE_RATE", c.rateText}});
    const double rate = getSuccessSampleRate();
    // Compared exactly, not within a tolerance: the parsed text has to give the same double as the
    // literal, for example "1e-1" the same as 0.1.
    EXPECT_EQ(rate, c.rate);

    auto inner = std::make_shared<recordingExporter>();
    auto filter = NewFilteringExporter(inner, rate);
    const auto s = span(c.traceId, c.attributes);
    // The verdict is checked first by itself and then through an export, so a mismatch shows
    // whether the rule or the forwarding is wrong.
    EXPECT_EQ(filter->shouldExport(s), c.exported);
    ASSERT_TRUE(filter->ExportSpans(soon(), {s}));
    EXPECT_EQ(inner->Calls(), c.exported ? 1 : 0);
  }
}

// A missing status and an unusable one both give nullopt: "5xx" is no number, and twenty nines
// overflow. A negative number is returned as it stands, so judging the range is left to the
// caller, and unrelated keys such as "a" are skipped.
TEST(OutcomeSampling, HttpStatusReportsWhatItFound) {
  EXPECT_EQ(httpStatus(span(Low)), std::nullopt);
  EXPECT_EQ(httpStatus(span(Low, {{"http.status_code", "5xx"}})), std::nullopt);
  EXPECT_EQ(httpStatus(span(Low, {{"http.status_code", "99999999999999999999"}})), std::nullopt);
  EXPECT_EQ(httpStatus(span(Low, {{"http.status_code", "-7"}})), -7);
  EXPECT_EQ(httpStatus(span(Low, {{"a", 1}, {"http.response.status_code", 201}})), 201);
}

// The trace's ratio is about 0.6399, so the rates cover both verdicts: 0.01, 0.05 and 0.3 drop the
// trace, 0.64 and above keep it. The spans carry a route but no status, because a failed status
// would override the sampling.
TEST(OutcomeSampling, EverySpanOfOneTraceGetsTheSameDecision) {
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  for (double rate : {0.01, 0.05, 0.3, 0.64, 0.65, 0.9}) {
    SCOPED_TRACE(rate);
    FilteringExporter filter(std::make_shared<recordingExporter>(), rate);
    const bool first = filter.sampleByTraceID(span(trace, {}, "GET /"));
    for (const char* name : {"db", "redis", "publish"})
      EXPECT_EQ(filter.shouldExport(span(trace, {{"http.route", name}}, name)), first);
  }
  // 0xa3ce929d0e0e4736 / 2^64 is about 0.6399.
  EXPECT_FALSE(keepByTraceID(*otel::TraceIdFromHex(trace), 0.63));
  // Together with the 0.63 above, this pins the ratio between two close rates and shows that the
  // second half of the id is used: the first half, 4bf9..., would give about 0.297 and pass at
  // both.
  EXPECT_TRUE(keepByTraceID(*otel::TraceIdFromHex(trace), 0.64));
}

// At rate 0 the first batch has no passing span: "a" has no status, "b" has 200 and "c" has a text
// that is no number. Export still has to report success, as it does for an empty batch.
TEST(OutcomeSampling, BatchWithoutPassingSpansNeverReachesTheExporter) {
  auto inner = std::make_shared<recordingExporter>();
  FilteringExporter filter(inner, 0);
  ASSERT_TRUE(filter.ExportSpans(
      soon(), {span(Low, {}, "a"), span(High, {{"http.response.status_code", 200}}, "b"),
               span(Zero, {{"http.status_code", "5xx"}}, "c")}));
  ASSERT_TRUE(filter.ExportSpans(soon(), {}));
  EXPECT_EQ(inner->Calls(), 0);

  // Through the SDK's entry point, a mixed batch keeps the order of the spans that pass.
  ASSERT_TRUE(
      filter.Export({span(Low, {{"http.response.status_code", 500}}, "first"),
                     span(Low, {}, "dropped"), span(High, {{"http.status_code", "404"}}, "second")},
                    soon()));
  // The total is 1, so the two earlier batches added nothing and the two passing spans came
  // together in one call.
  EXPECT_EQ(inner->Calls(), 1);
  EXPECT_EQ(inner->Names(), (std::vector<std::string>{"first", "second"}));
}

// Shutdown has to be passed on to the inner exporter exactly once. The description is a group
// whose members are checked by position, so their order is part of what the test fixes.
TEST(OutcomeSampling, ShutdownAndDescription) {
  auto inner = std::make_shared<recordingExporter>();
  FilteringExporter filter(inner, 0.25);
  ASSERT_TRUE(filter.Shutdown(soon()));
  EXPECT_EQ(inner->Shutdowns(), 1);

  const auto description = filter.MarshalLog();
  ASSERT_EQ(description.kind(), platform::log::Value::Kind::Group);
  const auto& members = description.Attrs();
  // Stops the test before members[0] and members[1] are read from a shorter list.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "Type");
  EXPECT_EQ(members[0].value.Str(), "FilteringExporter");
  EXPECT_EQ(members[1].key, "SuccessSampleRate");
  EXPECT_EQ(members[1].value.Double(), 0.25);
}

}  // namespace
}  // namespace slideshow::tracing
