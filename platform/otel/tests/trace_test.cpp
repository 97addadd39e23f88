/*
 * Tests the tracing SDK from the outside: spans are started through a tracer, ended, and then
 * checked as the data that reached an in-memory processor. Most tests build a Fixture, which wires
 * that processor into a provider of its own, so spans of one test do not show up in another. A
 * span reaches the recorder when it ends, so checks on recorded data come after End and rely on
 * the order of ending. The global provider, the error handler and environment variables are
 * process-wide, and the tests that touch them put them back or scope the change.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "platform/otel/propagation.h"
#include "platform/otel/tracer_provider.h"
#include "test_helpers.h"

namespace platform::otel {
namespace {

using platform::otel::testing::ErrorCapture;
using platform::otel::testing::In;
using platform::otel::testing::RecordingProcessor;

// A provider with a recorder attached and one tracer ready to use. The recorder is shared with the
// provider, so a test can read it at any time. It is appended after processors the caller passed,
// and this must happen before `options` is moved into Create. The "test" resource is filled in
// only when the caller gave none.
struct Fixture {
  explicit Fixture(TracerProviderOptions options = {}) {
    recorder = std::make_shared<RecordingProcessor>();
    options.processors.push_back(recorder);
    if (!options.resource) options.resource = Resource(Attributes{{"service.name", "test"}});
    provider = SdkTracerProvider::Create(std::move(options));
    tracer = provider->GetTracer("scope-name", "1.0", "https://opentelemetry.io/schemas/1.24.0");
  }
  std::shared_ptr<RecordingProcessor> recorder;
  std::shared_ptr<SdkTracerProvider> provider;
  std::shared_ptr<Tracer> tracer;
};

// One row of the table: `calls` are made in order on a fresh span, and `code` and `description`
// are what must be left at the end.
struct StatusCase {
  const char* name;
  std::vector<std::pair<StatusCode, std::string>> calls;
  StatusCode code;
  std::string description;
};

// Ok is final, Error yields to Ok or to a newer Error, and Unset changes nothing. Only Error
// carries a description: {Error, "boom"} then {Ok, ""} ends as Ok with an empty text.
TEST(SpanStatus, RanksOkOverErrorOverUnset) {
  using enum StatusCode;
  const std::vector<StatusCase> cases = {
      {"never set", {}, Unset, ""},
      {"error keeps its description", {{Error, "boom"}}, Error, "boom"},
      {"ok drops its description", {{Ok, "ignored"}}, Ok, ""},
      {"unset drops its description", {{Unset, "ignored"}}, Unset, ""},
      {"ok replaces error", {{Error, "boom"}, {Ok, ""}}, Ok, ""},
      {"error cannot replace ok", {{Ok, ""}, {Error, "late"}}, Ok, ""},
      {"unset cannot replace error", {{Error, "boom"}, {Unset, ""}}, Error, "boom"},
      {"unset cannot replace ok", {{Ok, ""}, {Unset, ""}}, Ok, ""},
      {"a later error replaces an earlier one",
       {{Error, "first"}, {Error, "second"}},
       Error,
       "second"},
      {"error without description", {{Error, ""}}, Error, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each row, so the row's span is the only one and sits at index 0.
    Fixture f;
    auto span = f.tracer->StartSpan("op");
    for (const auto& [code, description] : c.calls) span->SetStatus(code, description);
    span->End();
    span->SetStatus(Error, "after end");  // ignored
    auto spans = f.recorder->Spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].status.code, c.code);
    EXPECT_EQ(spans[0].status.description, c.description);
  }
}

// Sends one span through each way of adding data, then compares the whole result. Exact comparison
// of the attributes also catches extras, such as the "late" one set after End.
TEST(Span, RecordsWhatItIsGiven) {
  Fixture f;
  const Timestamp start = std::chrono::system_clock::now();
  auto span = f.tracer->StartSpan(
      "GET /slides", Context(),
      {.kind = SpanKind::Server, .attributes = {{"http.method", "GET"}, {"retries", 1}}});
  span->SetAttribute("retries", 2);  // replaced in place
  span->SetAttribute("ratio", 0.5);
  span->SetAttribute("ok", true);
  span->SetAttribute("tags", std::vector<std::string>{"a", "b"});
  span->AddEvent("cache miss", {{"key", "k1"}});
  span->RecordException("std::runtime_error", "disk full", "frame 1\nframe 2");
  span->RecordException(std::invalid_argument("bad id"), {{"handled", true}});
  span->UpdateName("GET /slides/:id");
  EXPECT_TRUE(span->IsRecording());
  span->End();
  EXPECT_FALSE(span->IsRecording());
  span->SetAttribute("late", 1);
  span->AddEvent("late");
  span->End();  // a second end changes nothing

  auto spans = f.recorder->Spans();
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& s = spans[0];
  EXPECT_EQ(s.name, "GET /slides/:id");
  EXPECT_EQ(s.kind, SpanKind::Server);
  EXPECT_TRUE(s.context.IsValid());
  EXPECT_TRUE(s.context.IsSampled());
  // Started from an empty context, so the span is a root and its parent id stays invalid.
  EXPECT_FALSE(IsValid(s.parentSpanId));
  EXPECT_GE(s.startTime, start);
  EXPECT_GE(s.endTime, s.startTime);
  EXPECT_EQ(s.attributes, (Attributes{{"http.method", "GET"},
                                      {"retries", 2},
                                      {"ratio", 0.5},
                                      {"ok", true},
                                      {"tags", std::vector<std::string>{"a", "b"}}}));
  // One AddEvent and two RecordException calls make three; the event added after End must not be a
  // fourth.
  ASSERT_EQ(s.events.size(), 3u);
  EXPECT_EQ(s.events[0].name, "cache miss");
  EXPECT_EQ(s.events[1].name, "exception");
  EXPECT_EQ(s.events[1].attributes, (Attributes{{"exception.type", "std::runtime_error"},
                                                {"exception.message", "disk full"},
                                                {"exception.stacktrace", "frame 1\nframe 2"}}));
  // Given an exception object, the type name and message are taken from it and the caller's
  // attributes are added. There is no stack trace entry, unlike the overload that is passed one as
  // text.
  EXPECT_EQ(s.events[2].attributes, (Attributes{{"exception.type", "std::invalid_argument"},
                                                {"exception.message", "bad id"},
                                                {"handled", true}}));
  ASSERT_NE(s.scope, nullptr);
  EXPECT_EQ(s.scope->name, "scope-name");
  EXPECT_EQ(s.scope->version, "1.0");
  ASSERT_NE(s.resource, nullptr);
  EXPECT_EQ(*s.resource->Find("service.name"), AttributeValue("test"));
}

// Covers a parent in the same process and one that arrives in headers; both must pass on the trace
// id, but only the second is marked remote.
TEST(Span, ChildrenShareTheTraceOfTheirParent) {
  Fixture f;
  auto parent = f.tracer->StartSpan("parent");
  Context context = Context().WithSpan(parent);
  auto child = f.tracer->StartSpan("child", context);
  EXPECT_EQ(child->GetContext().traceId, parent->GetContext().traceId);
  EXPECT_NE(child->GetContext().spanId, parent->GetContext().spanId);
  child->End();
  parent->End();

  // A remote parent: its trace, its span id as parent, its trace state.
  MapCarrier headers({{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
                      {"tracestate", "vendor=x"}});
  // The last header field, 01, marks the parent as sampled. It matters here: the default sampler
  // follows the parent, so with 00 the "server" span would not be recorded.
  Context remote = TraceContextPropagator().Extract(headers, Context());
  auto server = f.tracer->StartSpan("server", remote, {.kind = SpanKind::Server});
  server->End();

  // Ending order gives the indexes: child is 0, parent 1, server 2.
  auto spans = f.recorder->Spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].parentSpanId, parent->GetContext().spanId);
  EXPECT_FALSE(spans[0].parentRemote);
  EXPECT_EQ(ToHex(spans[2].context.traceId), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(ToHex(spans[2].parentSpanId), "00f067aa0ba902b7");
  EXPECT_TRUE(spans[2].parentRemote);
  EXPECT_EQ(spans[2].context.traceState.Header(), "vendor=x");
}

// Each span starts without a parent and so draws a new trace id as well as a new span id. A repeat
// would leave a set smaller than 2000. The ids are read from the live span, so none needs to be
// ended.
TEST(Span, IdsAreRandomAndNeverZero) {
  Fixture f;
  std::set<std::string> traces, spans;
  for (int i = 0; i < 2000; ++i) {
    auto span = f.tracer->StartSpan("op");
    ASSERT_TRUE(span->GetContext().IsValid());
    traces.insert(ToHex(span->GetContext().traceId));
    spans.insert(ToHex(span->GetContext().spanId));
  }
  EXPECT_EQ(traces.size(), 2000u);
  EXPECT_EQ(spans.size(), 2000u);
}

// Limits refuse new entries but still count them. With room for two attributes, "a" and "b" stay
// and "c" is dropped at the start; "d" is dropped later, which makes droppedAttributes 2. Setting
// "a" to 10 needs no room and is not counted.
TEST(Span, KeepsToItsLimits) {
  TracerProviderOptions options;
  options.limits = SpanLimits{.attributeCount = 2, .eventCount = 1, .attributePerEventCount = 1};
  Fixture f(std::move(options));
  auto span = f.tracer->StartSpan("op", Context(), {.attributes = {{"a", 1}, {"b", 2}, {"c", 3}}});
  span->SetAttribute("a", 10);  // an existing key may still change
  span->SetAttribute("d", 4);
  // Attributes of an event have their own limit and counter: "x" fits, "y" is dropped on the event
  // and does not add to the span's count.
  span->AddEvent("first", {{"x", 1}, {"y", 2}});
  span->AddEvent("second");
  span->End();
  auto s = f.recorder->Spans().at(0);
  EXPECT_EQ(s.attributes, (Attributes{{"a", 10}, {"b", 2}}));
  EXPECT_EQ(s.droppedAttributes, 2u);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].attributes, (Attributes{{"x", 1}}));
  EXPECT_EQ(s.events[0].droppedAttributes, 1u);
  EXPECT_EQ(s.droppedEvents, 1u);
}

// The span-specific variable beats the general one, so the result is 20 and not 10. "lots" is not
// a number: it is reported as the single error and the limit falls back to 128. The per-event
// limit also gives 128, so the general 10 does not reach it.
TEST(SpanLimits, ComeFromTheEnvironment) {
  // Must be in place before FromEnv runs, or the report about "lots" would be missed.
  ErrorCapture errors;
  platform::otel::testing::ScopedEnv env({{"OTEL_ATTRIBUTE_COUNT_LIMIT", "10"},
                            {"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "20"},
                            {"OTEL_SPAN_EVENT_COUNT_LIMIT", "lots"},
                            {"OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT", std::nullopt}});
  SpanLimits limits = SpanLimits::FromEnv();
  EXPECT_EQ(limits.attributeCount, 20u);
  EXPECT_EQ(limits.eventCount, 128u);
  EXPECT_EQ(limits.attributePerEventCount, 128u);
  EXPECT_EQ(errors.Errors().size(), 1u);
}

// The same unsampled parent is used with two samplers to show that the sampler, not the parent,
// has the last word. The third block has no parent at all.
TEST(Sampler, DecidesWhatIsRecordedAndExported) {
  MapCarrier unsampledHeaders(
      {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00"}});
  Context unsampledParent = TraceContextPropagator().Extract(unsampledHeaders, Context());
  {
    Fixture f;  // parent-based by default: follows the unsampled parent
    auto span = f.tracer->StartSpan("op", unsampledParent);
    EXPECT_FALSE(span->IsRecording());
    // A span that is not recorded still carries the parent's trace id, so the trace is not broken
    // for calls made further down.
    EXPECT_EQ(span->GetContext().traceId, unsampledParent.GetSpanContext().traceId);
    span->End();
    EXPECT_TRUE(f.recorder->Spans().empty());
  }
  {
    Fixture f({.sampler = AlwaysOnSampler()});  // records whatever the parent says
    auto span = f.tracer->StartSpan("op", unsampledParent);
    EXPECT_TRUE(span->IsRecording());
    EXPECT_TRUE(span->GetContext().IsSampled());
    span->End();
    EXPECT_EQ(f.recorder->Spans().size(), 1u);
  }
  {
    Fixture f({.sampler = AlwaysOffSampler()});
    auto span = f.tracer->StartSpan("op");
    EXPECT_FALSE(span->IsRecording());
    // Even a root that is dropped gets valid ids.
    EXPECT_TRUE(span->GetContext().IsValid());
    span->End();
    EXPECT_TRUE(f.recorder->Spans().empty());
  }
}

// Shutdown stops new spans from recording, but one already started can still end and reach the
// processor. That last part shows here because RecordingProcessor keeps accepting spans after its
// own Shutdown.
TEST(TracerProvider, StopsRecordingAfterShutdown) {
  Fixture f;
  auto before = f.tracer->StartSpan("before");
  ASSERT_TRUE(f.provider->Shutdown(In(std::chrono::seconds(5))));
  EXPECT_TRUE(f.provider->Shutdown(In(std::chrono::seconds(5))));  // again: nothing to do
  auto after = f.tracer->StartSpan("after");
  EXPECT_FALSE(after->IsRecording());
  after->End();
  before->End();
  auto spans = f.recorder->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "before");
}

// Compares the scope pointers of the recorded spans, not their contents: two GetTracer calls with
// equal arguments must lead to the same object, and another version to a different one.
TEST(TracerProvider, SharesOneScopePerNameVersionAndSchema) {
  Fixture f;
  auto a = f.provider->GetTracer("lib", "1");
  auto b = f.provider->GetTracer("lib", "1");
  auto c = f.provider->GetTracer("lib", "2");
  a->StartSpan("a")->End();
  b->StartSpan("b")->End();
  c->StartSpan("c")->End();
  auto spans = f.recorder->Spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].scope, spans[1].scope);
  EXPECT_NE(spans[0].scope, spans[2].scope);
}

// The provider is process-wide, so the test clears it first, to not depend on what ran before, and
// again at the end, so that later tests do not record into this fixture.
TEST(GlobalTracerProvider, IsNoopUntilSet) {
  SetTracerProvider(nullptr);
  EXPECT_EQ(GetTracerProvider(), NoopTracerProvider());
  Fixture f;
  SetTracerProvider(f.provider);
  GetTracerProvider()->GetTracer("global")->StartSpan("op")->End();
  EXPECT_EQ(f.recorder->Spans().size(), 1u);
  SetTracerProvider(nullptr);
  EXPECT_EQ(GetTracerProvider(), NoopTracerProvider());
}

// The inner block ends the capture before the throwing handler is installed; otherwise the
// capture's destructor would remove that handler.
TEST(ErrorHandler, ReceivesErrorsAndSurvivesAThrowingHandler) {
  {
    ErrorCapture errors;
    HandleError(Error("export failed", ErrorKind::Io));
    ASSERT_EQ(errors.Errors().size(), 1u);
    EXPECT_EQ(errors.Errors()[0].message, "export failed");
    EXPECT_TRUE(errors.Errors()[0].Is(ErrorKind::Io));
  }
  SetErrorHandler([](const Error&) { throw std::runtime_error("handler broke"); });
  HandleError(Error("ignored"));  // must not throw
  // Later tests in this process would otherwise report into the throwing handler.
  SetErrorHandler(nullptr);
}

}  // namespace
}  // namespace platform::otel
