/*
 * Feeds finished spans to an exporter through a background worker. Limits are read from
 * environment variables over given defaults, and the processor queues sampled spans in a Batcher,
 * whose worker thread hands them to the exporter in batches. A slow exporter therefore costs
 * dropped spans rather than delay in the traced code. Flush and shutdown wait for that worker up
 * to the caller's deadline.
 */
#include "platform/otel/batch.h"

#include "batcher.h"
#include "env_settings.h"
#include "platform/text.h"

namespace platform::otel {
namespace {

// The variable as a whole number of at least `minimum`; nothing (reported) when set but not.
std::optional<std::int64_t> numberFromEnv(const std::string& name, std::int64_t minimum) {
  auto raw = detail::GetEnv(name);
  if (!raw) return std::nullopt;
  auto value = detail::ParseDecimal(text::TrimSpace(*raw));
  // Beyond about 24 days a millisecond value is surely a mistake; sizes that large too.
  constexpr std::int64_t largest = std::int64_t{1} << 31;
  // A value out of range gives way to the default and is not clamped: 2147483648 is the largest
  // accepted, 2147483649 is reported and ignored. Signs already fail in ParseDecimal.
  if (!value || *value < minimum || *value > largest) {
    HandleError(
        Error("invalid " + name + " \"" + *raw + "\": using the default", ErrorKind::Config));
    return std::nullopt;
  }
  return value;
}

}  // namespace

BatchOptions BatchOptions::FromEnv(std::string_view prefix, BatchOptions defaults) {
  const std::string p(prefix);
  BatchOptions options = defaults;
  if (auto v = numberFromEnv(p + "SCHEDULE_DELAY", 0))
    options.scheduleDelay = std::chrono::milliseconds(*v);
  if (auto v = numberFromEnv(p + "EXPORT_TIMEOUT", 0))
    options.exportTimeout = std::chrono::milliseconds(*v);
  if (auto v = numberFromEnv(p + "MAX_QUEUE_SIZE", 1))
    options.maxQueueSize = static_cast<std::size_t>(*v);
  if (auto v = numberFromEnv(p + "MAX_EXPORT_BATCH_SIZE", 1))
    options.maxExportBatchSize = static_cast<std::size_t>(*v);
  // Compared after both are settled, since each may come from the environment or the defaults: a
  // queue of 1000 with a batch of 4000 gives batches of 1000.
  if (options.maxExportBatchSize > options.maxQueueSize)
    options.maxExportBatchSize = options.maxQueueSize;
  return options;
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter,
                                       BatchOptions options) {
  // Shared by both callbacks, so the exporter lives as long as the worker.
  std::shared_ptr<SpanExporter> shared = std::move(exporter);
  batcher_ = detail::Batcher<SpanData>::Start(
      "batch span processor", options,
      [shared](std::vector<SpanData> batch, Deadline deadline) -> Result<> {
        if (!shared) return {};
        return shared->Export(std::move(batch), deadline);
      },
      [shared](Deadline deadline) -> Result<> {
        if (!shared) return {};
        return shared->Shutdown(deadline);
      });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  // Zero means no limit per export; used as it is, it would put the deadline at now and lose what
  // is queued, so 30 seconds stands in.
  const auto timeout = batcher_->Options().exportTimeout;
  (void)batcher_->Shutdown(std::chrono::steady_clock::now() +
                           (timeout.count() > 0 ? timeout : std::chrono::milliseconds(30000)));
}

void BatchSpanProcessor::OnEnd(SpanData&& span) noexcept {
  // Only sampled spans are exported; recorded-only ones end here.
  if (!span.context.IsSampled()) return;
  batcher_->Push(std::move(span));
}

Result<> BatchSpanProcessor::ForceFlush(Deadline deadline) {
  return batcher_->Flush(deadline);
}
Result<> BatchSpanProcessor::Shutdown(Deadline deadline) {
  return batcher_->Shutdown(deadline);
}
std::uint64_t BatchSpanProcessor::DroppedSpans() const noexcept {
  return batcher_->Dropped();
}
// The limits in force after Start has adjusted them, which may differ from those passed in.
const BatchOptions& BatchSpanProcessor::Options() const noexcept {
  return batcher_->Options();
}

}  // namespace platform::otel
