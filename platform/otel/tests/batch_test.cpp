/*
 * Runs a BatchSpanProcessor against an in-memory exporter to check batching, the schedule delay,
 * drops, sampling, failure reports and shutdown, then checks how BatchOptions are read from
 * environment variables. Spans given to OnEnd reach FakeExporter::Export on the processor's
 * worker, which records their names under the fake's mutex. Tests follow that worker through the
 * fake's condition variable or through ForceFlush; they sleep only to show that no export happens.
 * Where a test needs a held export, it closes the gate before the first span is queued and waits
 * for the worker to arrive.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/otel/batch.h"
#include "test_helpers.h"

namespace platform::otel {
namespace {

using namespace std::chrono_literals;
using platform::otel::testing::ErrorCapture;
using platform::otel::testing::In;
using platform::otel::testing::ScopedEnv;

// Records batches; can be held inside Export (gate) and made to fail.
class FakeExporter final : public SpanExporter {
 public:
  // A batch is recorded only once the wait below ends, so Count and WaitForSpans do not see an
  // export that is still held. A batch meant to fail is recorded as well, since the result is
  // chosen after the push.
  Result<> Export(std::vector<SpanData> batch, Deadline) override {
    std::unique_lock lock(mutex_);
    ++inExport_;
    changed_.notify_all();
    // The wait gives up mutex_, so Gate, Shutdown and the readers can run while an export is held.
    // Nothing sets cancelled_ back to false: after a cancelling Shutdown a closed gate holds no
    // export.
    changed_.wait(lock, [&] { return !gated_ || cancelled_; });
    --inExport_;
    std::vector<std::string> names;
    for (const auto& s : batch) names.push_back(s.name);
    batches_.push_back(std::move(names));
    changed_.notify_all();
    if (!failWith_.empty()) return Fail(failWith_, ErrorKind::Io);
    return {};
  }

  Result<> Shutdown(Deadline) override {
    std::lock_guard lock(mutex_);
    ++shutdowns_;
    if (cancelOnShutdown_) cancelled_ = true;
    changed_.notify_all();
    return {};
  }

  void Gate(bool closed) {
    std::lock_guard lock(mutex_);
    gated_ = closed;
    changed_.notify_all();
  }
  void FailWith(std::string message) {
    std::lock_guard lock(mutex_);
    failWith_ = std::move(message);
  }
  // Shutdown lets a held Export return, as the gRPC exporter's cancellation does.
  void CancelOnShutdown(bool cancel) {
    std::lock_guard lock(mutex_);
    cancelOnShutdown_ = cancel;
  }
  // inExport_ is a count of exports inside right now, not a history, so this misses an export that
  // has already passed. It is of use only with the gate closed, and gives false after 20 s instead
  // of hanging the test.
  bool WaitInExport() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return inExport_ > 0; });
  }
  bool WaitForSpans(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return countLocked() >= n; });
  }
  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return countLocked();
  }
  int Shutdowns() {
    std::lock_guard lock(mutex_);
    return shutdowns_;
  }

 private:
  // The caller must hold mutex_. It is not taken here because std::mutex is not recursive, and
  // WaitForSpans calls this from a predicate that runs with the lock held.
  std::size_t countLocked() const {
    std::size_t n = 0;
    for (const auto& b : batches_) n += b.size();
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool gated_ = false;
  bool cancelled_ = false;
  bool cancelOnShutdown_ = false;
  int inExport_ = 0;
  int shutdowns_ = 0;
  std::string failWith_;
  std::vector<std::vector<std::string>> batches_;
};

SpanData sampledSpan(std::string name) {
  SpanData span;
  span.name = std::move(name);
  span.context.traceFlags = TraceFlagSampled;
  return span;
}

BatchOptions options(std::size_t queue, std::size_t batch, std::chrono::milliseconds delay) {
  return BatchOptions{.maxQueueSize = queue,
                      .maxExportBatchSize = batch,
                      .scheduleDelay = delay,
                      .exportTimeout = 30s};
}

TEST(BatchSpanProcessor, ExportsInBatchesOfAtMostTheBatchSize) {
  auto exporter = std::make_shared<FakeExporter>();
  // With a delay of 1 h only full batches and the flush can send. Seven spans at a batch size of 3
  // need at least three exports; the test fixes the order and the upper size, not the exact split.
  BatchSpanProcessor processor(exporter, options(100, 3, 1h));
  for (int i = 0; i < 7; ++i) processor.OnEnd(sampledSpan("s" + std::to_string(i)));
  ASSERT_TRUE(processor.ForceFlush(In(20s)));
  std::vector<std::string> all;
  for (const auto& batch : exporter->Batches()) {
    EXPECT_LE(batch.size(), 3u);
    EXPECT_FALSE(batch.empty());
    all.insert(all.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(all, (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4", "s5", "s6"}));
  EXPECT_EQ(processor.DroppedSpans(), 0u);
}

TEST(BatchSpanProcessor, AFullBatchGoesOutWithoutWaitingForTheDelay) {
  auto exporter = std::make_shared<FakeExporter>();
  BatchSpanProcessor processor(exporter, options(100, 4, 1h));
  for (int i = 0; i < 4; ++i) processor.OnEnd(sampledSpan("s"));
  ASSERT_TRUE(exporter->WaitForSpans(4));
  EXPECT_EQ(exporter->Batches().front().size(), 4u);
}

TEST(BatchSpanProcessor, ASpanWaitsAtMostTheScheduleDelay) {
  {
    auto exporter = std::make_shared<FakeExporter>();
    BatchSpanProcessor processor(exporter, options(100, 512, 50ms));
    processor.OnEnd(sampledSpan("lonely"));
    ASSERT_TRUE(exporter->WaitForSpans(1));
  }
  {
    // With a long delay the span stays queued until something asks for it.
    auto exporter = std::make_shared<FakeExporter>();
    BatchSpanProcessor processor(exporter, options(100, 512, 1h));
    processor.OnEnd(sampledSpan("queued"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(exporter->Count(), 0u);
    ASSERT_TRUE(processor.ForceFlush(In(20s)));
    EXPECT_EQ(exporter->Count(), 1u);
  }
}

TEST(BatchSpanProcessor, AFullQueueDropsSpansAndNeverBlocksTheCaller) {
  auto exporter = std::make_shared<FakeExporter>();
  exporter->Gate(true);
  BatchSpanProcessor processor(exporter, options(2, 1, 0ms));
  processor.OnEnd(sampledSpan("in flight"));
  // The worker must have taken this span off the queue before the loop starts. If it still held
  // one of the two slots, only one more span would fit and 999 could be dropped instead of 998.
  ASSERT_TRUE(exporter->WaitInExport());
  // The worker is stuck in Export: two spans fit in the queue, the rest are dropped at once.
  for (int i = 0; i < 1000; ++i) processor.OnEnd(sampledSpan("q" + std::to_string(i)));
  EXPECT_EQ(processor.DroppedSpans(), 998u);
  exporter->Gate(false);
  ASSERT_TRUE(processor.ForceFlush(In(20s)));
  std::vector<std::string> all;
  for (const auto& batch : exporter->Batches()) all.insert(all.end(), batch.begin(), batch.end());
  // A full queue refuses the newcomer and keeps what it has: q0 and q1 survive, q2 to q999 are
  // lost.
  EXPECT_EQ(all, (std::vector<std::string>{"in flight", "q0", "q1"}));
}

TEST(BatchSpanProcessor, SkipsSpansThatAreNotSampled) {
  auto exporter = std::make_shared<FakeExporter>();
  BatchSpanProcessor processor(exporter, options(100, 10, 1h));
  SpanData unsampled;
  unsampled.name = "recorded only";
  processor.OnEnd(std::move(unsampled));
  processor.OnEnd(sampledSpan("sampled"));
  ASSERT_TRUE(processor.ForceFlush(In(20s)));
  EXPECT_EQ(exporter->Batches(), (std::vector<std::vector<std::string>>{{"sampled"}}));
}

TEST(BatchSpanProcessor, ReportsExportFailures) {
  ErrorCapture errors;
  auto exporter = std::make_shared<FakeExporter>();
  exporter->FailWith("collector unreachable");
  BatchSpanProcessor processor(exporter, options(100, 10, 1h));
  processor.OnEnd(sampledSpan("lost"));
  auto flushed = processor.ForceFlush(In(20s));
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message, "collector unreachable");
  // The same failure goes two ways: ForceFlush returns it and the error handler gets it. Comparing
  // whole lists also shows that it is reported just once.
  ASSERT_EQ(errors.Messages(), std::vector<std::string>{"collector unreachable"});
}

TEST(BatchSpanProcessor, ShutdownSendsWhatIsQueuedThenClosesTheExporter) {
  auto exporter = std::make_shared<FakeExporter>();
  BatchSpanProcessor processor(exporter, options(100, 2, 1h));
  for (int i = 0; i < 5; ++i) processor.OnEnd(sampledSpan("s"));
  // Five spans at a batch size of 2 leave at least one that cannot fill a batch, and the 1 h delay
  // will not send it, so Shutdown has to.
  ASSERT_TRUE(processor.Shutdown(In(20s)));
  EXPECT_EQ(exporter->Count(), 5u);
  EXPECT_EQ(exporter->Shutdowns(), 1);
  processor.OnEnd(sampledSpan("too late"));
  EXPECT_EQ(processor.DroppedSpans(), 1u);
  EXPECT_TRUE(processor.Shutdown(In(20s)));  // again: nothing to do
  EXPECT_TRUE(processor.ForceFlush(In(20s)));
  EXPECT_EQ(exporter->Count(), 5u);
  EXPECT_EQ(exporter->Shutdowns(), 1);
}

TEST(BatchSpanProcessor, ShutdownKeepsItsDeadlineWhenTheExporterHangs) {
  auto exporter = std::make_shared<FakeExporter>();
  exporter->Gate(true);
  // The gate stays closed for the whole test, so this cancellation is what lets the held Export
  // return and the worker end.
  exporter->CancelOnShutdown(true);
  BatchSpanProcessor processor(exporter, options(100, 1, 0ms));
  processor.OnEnd(sampledSpan("stuck"));
  ASSERT_TRUE(exporter->WaitInExport());
  processor.OnEnd(sampledSpan("queued behind"));

  const auto started = std::chrono::steady_clock::now();
  auto result = processor.Shutdown(In(300ms));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrorKind::Timeout)) << result.error().message;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);                 // bounded by the deadline, not by the hung export
  EXPECT_EQ(exporter->Shutdowns(), 1);  // told to give up
}

struct EnvCase {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;
  BatchOptions expected;
  std::size_t errors;
};

TEST(BatchOptions, ComeFromTheStandardVariables) {
  // Each row starts from four unset variables, so settings in the environment that runs the tests
  // cannot change the result.
  const std::map<std::string, std::optional<std::string>> unset = {
      {"OTEL_BSP_SCHEDULE_DELAY", std::nullopt},
      {"OTEL_BSP_EXPORT_TIMEOUT", std::nullopt},
      {"OTEL_BSP_MAX_QUEUE_SIZE", std::nullopt},
      {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", std::nullopt}};
  auto with = [&](std::map<std::string, std::optional<std::string>> vars) {
    auto all = unset;
    for (auto& [k, v] : vars) all[k] = v;
    return all;
  };
  const BatchOptions defaults;
  // A value that cannot be used gives the default and one error per variable, hence 2 for the rows
  // with two bad ones. Empty counts as unset, spaces around a number are accepted, and 0 is
  // allowed for the delay but not for the sizes. A queue of 100 cuts the default batch of 512 to
  // 100 without an error.
  const std::vector<EnvCase> cases = {
      {"unset", unset, defaults, 0},
      {"empty", with({{"OTEL_BSP_SCHEDULE_DELAY", ""}}), defaults, 0},
      {"all set",
       with({{"OTEL_BSP_SCHEDULE_DELAY", "100"},
             {"OTEL_BSP_EXPORT_TIMEOUT", " 2000 "},
             {"OTEL_BSP_MAX_QUEUE_SIZE", "10"},
             {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "5"}}),
       BatchOptions{10, 5, 100ms, 2000ms}, 0},
      {"zero delay", with({{"OTEL_BSP_SCHEDULE_DELAY", "0"}}),
       BatchOptions{2048, 512, 0ms, 30000ms}, 0},
      {"batch above queue is cut", with({{"OTEL_BSP_MAX_QUEUE_SIZE", "100"}}),
       BatchOptions{100, 100, 5000ms, 30000ms}, 0},
      {"words", with({{"OTEL_BSP_SCHEDULE_DELAY", "soon"}, {"OTEL_BSP_MAX_QUEUE_SIZE", "big"}}),
       defaults, 2},
      {"negative", with({{"OTEL_BSP_EXPORT_TIMEOUT", "-5"}}), defaults, 1},
      {"fraction", with({{"OTEL_BSP_SCHEDULE_DELAY", "1.5"}}), defaults, 1},
      {"zero sizes",
       with({{"OTEL_BSP_MAX_QUEUE_SIZE", "0"}, {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "0"}}), defaults,
       2},
      {"huge", with({{"OTEL_BSP_SCHEDULE_DELAY", "99999999999999999999999"}}), defaults, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorCapture errors;
    ScopedEnv env(c.env);
    BatchOptions o = BatchOptions::SpansFromEnv();
    EXPECT_EQ(o.maxQueueSize, c.expected.maxQueueSize);
    EXPECT_EQ(o.maxExportBatchSize, c.expected.maxExportBatchSize);
    EXPECT_EQ(o.scheduleDelay, c.expected.scheduleDelay);
    EXPECT_EQ(o.exportTimeout, c.expected.exportTimeout);
    EXPECT_EQ(errors.Errors().size(), c.errors);
  }
  // Another prefix with other defaults (the log record processor's).
  ScopedEnv env({{"OTEL_BLRP_SCHEDULE_DELAY", std::nullopt}, {"OTEL_BLRP_MAX_QUEUE_SIZE", "64"}});
  // The fallback comes from the second argument where a variable is unset. The queue of 64 is
  // below the default batch of 512, so the batch is cut to 64.
  BatchOptions logs = BatchOptions::FromEnv("OTEL_BLRP_", BatchOptions{.scheduleDelay = 1000ms});
  EXPECT_EQ(logs.scheduleDelay, 1000ms);
  EXPECT_EQ(logs.maxQueueSize, 64u);
  EXPECT_EQ(logs.maxExportBatchSize, 64u);
}

}  // namespace
}  // namespace platform::otel
