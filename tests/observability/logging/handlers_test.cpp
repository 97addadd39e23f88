/*
 * Tests the wrappers that combine log handlers: one sends a record to several branches, one adds
 * trace identifiers and one sets a minimum level. They are built around capture doubles, or around
 * JSON handlers that write to capture writers; records go in through Handle and the tests read
 * what came out at the far end. Enabled is probed separately, and so are derived handlers, because
 * WithAttrs and WithGroup must keep the wrapping.
 */
#include <gtest/gtest.h>

#include "capture.h"
#include "observability/logging/handlers.h"
#include "platform/log/handler.h"

namespace slideshow::logging {
namespace {

using platform::log::Level;
using platform::log::Record;
using testing::CaptureHandler;
using testing::CaptureWriter;

// Rising byte values make the expected hex predictable and expose swapped or dropped bytes: 1 to
// 16 starts as "0102" and ends as "0f10".
platform::log::Context tracedContext() {
  platform::log::Context ctx;
  for (int i = 0; i < 16; ++i) ctx.traceId[i] = static_cast<std::uint8_t>(i + 1);
  for (int i = 0; i < 8; ++i) ctx.spanId[i] = static_cast<std::uint8_t>(0xa0 + i);
  return ctx;
}

Record record(Level level, std::string msg) {
  Record r(platform::log::Now(), level, msg);
  r.Add({"k", "v"});
  return r;
}

std::vector<std::string> keys(const Record& r) {
  std::vector<std::string> k;
  for (const auto& a : r.attrs) k.push_back(a.key);
  return k;
}

TEST(FanoutHandlerTest, EachBranchGetsItsOwnCopy) {
  auto traced = std::make_shared<CaptureHandler>();
  auto plain = std::make_shared<CaptureHandler>();
  // The wrapping branch comes first, so if it changed a shared record, the added keys would show
  // up in the plain branch or in r.
  auto fanout = newFanoutHandler({newTraceHandler(traced), plain});

  const Record r = record(Level::Info, "m");
  ASSERT_TRUE(fanout->Handle(tracedContext(), r).has_value());
  ASSERT_EQ(traced->Records().size(), 1u);
  ASSERT_EQ(plain->Records().size(), 1u);
  EXPECT_EQ(keys(traced->Records()[0]), (std::vector<std::string>{"k", "trace_id", "span_id"}));
  EXPECT_EQ(keys(plain->Records()[0]), std::vector<std::string>{"k"});
  EXPECT_EQ(keys(r), std::vector<std::string>{"k"});
}

TEST(FanoutHandlerTest, EnabledWhenAnyBranchIsAndHandlesOnlyEnabledBranches) {
  auto errorsOnly = std::make_shared<CaptureHandler>(Level::Error);
  auto warnAndUp = std::make_shared<CaptureHandler>(Level::Warn);
  auto fanout = newFanoutHandler({errorsOnly, warnAndUp});
  EXPECT_FALSE(fanout->Enabled({}, Level::Info));
  EXPECT_TRUE(fanout->Enabled({}, Level::Warn));
  // With no branches there is nothing to accept a record, so even Error is disabled.
  EXPECT_TRUE(newFanoutHandler({})->Enabled({}, Level::Error) == false);

  ASSERT_TRUE(fanout->Handle({}, record(Level::Warn, "w")).has_value());
  ASSERT_TRUE(fanout->Handle({}, record(Level::Error, "e")).has_value());
  EXPECT_EQ(errorsOnly->Records().size(), 1u);
  EXPECT_EQ(warnAndUp->Records().size(), 2u);
}

TEST(FanoutHandlerTest, JoinsErrorsInOrderAndNeverStopsLaterBranches) {
  auto first = std::make_shared<CaptureHandler>(Level::Debug, "first failed");
  auto ok = std::make_shared<CaptureHandler>();
  auto third = std::make_shared<CaptureHandler>(Level::Debug, "third failed");
  auto fanout = newFanoutHandler({first, ok, third});

  auto r = fanout->Handle({}, record(Level::Info, "m"));
  ASSERT_FALSE(r.has_value());
  // Messages are joined by a line feed in branch order; the branch that succeeded adds nothing,
  // not even an empty line.
  EXPECT_EQ(r.error().message, "first failed\nthird failed");
  EXPECT_EQ(first->Records().size(), 1u);
  EXPECT_EQ(ok->Records().size(), 1u);
  EXPECT_EQ(third->Records().size(), 1u);

  auto single = newFanoutHandler({ok, third})->Handle({}, record(Level::Info, "m"));
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().message, "third failed");
}

TEST(FanoutHandlerTest, DerivedFanoutDerivesEveryBranch) {
  auto a = std::make_shared<CaptureWriter>();
  auto b = std::make_shared<CaptureWriter>();
  auto fanout =
      newFanoutHandler({platform::log::NewJsonHandler(a, {}),
                        newMinLevelHandler(Level::Error, platform::log::NewJsonHandler(b, {}))});
  // The attribute is added before the group opens, so svc stays at the top level while the
  // record's own k lands inside g.
  auto derived = fanout->WithAttrs({{"svc", "x"}})->WithGroup("g");
  ASSERT_TRUE(derived->Handle({}, record(Level::Error, "m")).has_value());
  // Info is below the second branch's floor; skipping that branch is not an error, hence two lines
  // in a and one in b.
  ASSERT_TRUE(derived->Handle({}, record(Level::Info, "i")).has_value());
  ASSERT_EQ(a->Lines().size(), 2u);
  ASSERT_EQ(b->Lines().size(), 1u);
  for (const auto& line : {a->Lines()[0], b->Lines()[0]}) {
    EXPECT_NE(line.find(R"("msg":"m","svc":"x","g":{"k":"v"}})"), std::string::npos) << line;
  }
}

TEST(TraceHandlerTest, AddsTraceAndSpanIdsOnlyForAValidTrace) {
  auto inner = std::make_shared<CaptureHandler>();
  auto traced = newTraceHandler(inner);

  platform::log::Context zeroTrace;
  // Only the span id is set here, and a span id without a valid trace id must add no keys.
  zeroTrace.spanId = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(traced->Handle({}, record(Level::Info, "empty")).has_value());
  ASSERT_TRUE(traced->Handle(zeroTrace, record(Level::Info, "zero")).has_value());
  ASSERT_TRUE(traced->Handle(tracedContext(), record(Level::Info, "traced")).has_value());

  const auto records = inner->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(keys(records[0]), std::vector<std::string>{"k"});
  EXPECT_EQ(keys(records[1]), std::vector<std::string>{"k"});
  ASSERT_EQ(keys(records[2]), (std::vector<std::string>{"k", "trace_id", "span_id"}));
  EXPECT_EQ(records[2].attrs[1].value.Str(), "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(records[2].attrs[2].value.Str(), "a0a1a2a3a4a5a6a7");

  auto warnInner = std::make_shared<CaptureHandler>(Level::Warn);
  auto tracedWarn = newTraceHandler(warnInner);
  EXPECT_FALSE(tracedWarn->Enabled({}, Level::Info));
  EXPECT_TRUE(tracedWarn->Enabled({}, Level::Warn));
  // The cast shows that deriving gives a trace handler again; returning the bare inner handler
  // would drop the identifiers from derived loggers.
  auto derived = std::dynamic_pointer_cast<const traceHandler>(tracedWarn->WithAttrs({{"a", 1}}));
  ASSERT_NE(derived, nullptr);
  ASSERT_TRUE(derived->Handle(tracedContext(), record(Level::Warn, "w")).has_value());
}

TEST(MinLevelHandlerTest, FloorOnTopOfTheInnerHandler) {
  auto debugInner = std::make_shared<CaptureHandler>(Level::Debug);
  auto floor = newMinLevelHandler(Level::Error, debugInner);
  EXPECT_FALSE(floor->Enabled({}, Level::Warn));
  // Levels between or beyond the named ones are compared by number: 7 is below Error, 12 above it.
  EXPECT_FALSE(floor->Enabled({}, static_cast<Level>(7)));
  EXPECT_TRUE(floor->Enabled({}, Level::Error));
  EXPECT_TRUE(floor->Enabled({}, static_cast<Level>(12)));

  // The inner handler still has its say above the floor.
  auto strictInner = std::make_shared<CaptureHandler>(static_cast<Level>(12));
  // Error passes the floor, but the inner handler starts at 12, so both must agree.
  EXPECT_FALSE(newMinLevelHandler(Level::Error, strictInner)->Enabled({}, Level::Error));

  // Handle forwards without testing the level again.
  ASSERT_TRUE(floor->Handle({}, record(Level::Info, "forwarded")).has_value());
  ASSERT_EQ(debugInner->Records().size(), 1u);
  EXPECT_EQ(debugInner->Records()[0].message, "forwarded");

  // Derived handlers keep the floor.
  for (const auto& derived : {floor->WithAttrs({{"a", 1}}), floor->WithGroup("g")}) {
    // The inner handler accepts Debug, so without the wrapper Warn would be enabled.
    ASSERT_NE(std::dynamic_pointer_cast<const minLevelHandler>(derived), nullptr);
    EXPECT_FALSE(derived->Enabled({}, Level::Warn));
    EXPECT_TRUE(derived->Enabled({}, Level::Error));
  }
}

}  // namespace
}  // namespace slideshow::logging
