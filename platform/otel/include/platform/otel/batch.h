// Batching of finished telemetry on a background thread, with the standard queue, batch and
// time limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/otel/tracer_provider.h"

namespace platform::otel {

struct BatchOptions {
  std::size_t maxQueueSize = 2048;
  std::size_t maxExportBatchSize = 512;
  std::chrono::milliseconds scheduleDelay{5000};   // longest wait of a queued item
  std::chrono::milliseconds exportTimeout{30000};  // per export call; 0: the exporter's own

  // defaults adjusted by <prefix>SCHEDULE_DELAY, <prefix>EXPORT_TIMEOUT (milliseconds, 0 or
  // more), <prefix>MAX_QUEUE_SIZE and <prefix>MAX_EXPORT_BATCH_SIZE (1 or more). A malformed
  // or out-of-range value keeps the default and is reported to the error handler. A batch size
  // above the queue size is cut to the queue size.
  static BatchOptions FromEnv(std::string_view prefix, BatchOptions defaults);
  // The span processor's: OTEL_BSP_ over the standard defaults.
  static BatchOptions SpansFromEnv() { return FromEnv("OTEL_BSP_", BatchOptions{}); }
};

namespace detail {
template <class T>
class Batcher;
}

// Queues sampled spans and exports them in batches from its own thread. A full queue drops
// the span (counted); ending a span never waits for an export.
class BatchSpanProcessor final : public SpanProcessor {
 public:
  explicit BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter,
                              BatchOptions options = BatchOptions::SpansFromEnv());
  // Shuts down (bounded by the export timeout) when that has not been done.
  ~BatchSpanProcessor() override;

  void OnEnd(SpanData&& span) noexcept override;
  Result<> ForceFlush(Deadline deadline) override;
  // Exports what is queued, then shuts the exporter down. Past the deadline the remaining
  // spans are dropped, an export in progress is abandoned and the result is a Timeout error.
  Result<> Shutdown(Deadline deadline) override;

  // Spans dropped because the queue was full (or came after shutdown).
  std::uint64_t DroppedSpans() const noexcept;
  const BatchOptions& Options() const noexcept;

 private:
  std::shared_ptr<detail::Batcher<SpanData>> batcher_;
};

}  // namespace platform::otel
