// The logs SDK: log records as processors and exporters see them, the batching log record
// processor, and the logger provider that ties them to a resource.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/otel/batch.h"
#include "platform/otel/logs.h"
#include "platform/otel/resource.h"

namespace platform::otel {

// An emitted record with the scope of its logger and the provider's resource.
struct LogData {
  LogRecord record;
  std::shared_ptr<const InstrumentationScope> scope;
  std::shared_ptr<const Resource> resource;
};

// Sends log records somewhere. Export is never called concurrently with itself; Shutdown may
// be called while an Export is in progress and should make it end soon.
class LogRecordExporter {
 public:
  virtual ~LogRecordExporter() = default;
  virtual Result<> Export(std::vector<LogData> batch, Deadline deadline) = 0;
  virtual Result<> Shutdown(Deadline deadline) = 0;
};

// Receives every emitted record. OnEmit runs on the thread that logs: it must not block.
class LogRecordProcessor {
 public:
  virtual ~LogRecordProcessor() = default;
  virtual void OnEmit(LogData&& record) noexcept = 0;
  virtual Result<> ForceFlush(Deadline deadline) = 0;
  virtual Result<> Shutdown(Deadline deadline) = 0;
};

// The log processor's batching: queue 2048, batches of 512, a batch at least every 1000 ms,
// export time-out 30000 ms, adjusted by the OTEL_BLRP_ variables.
BatchOptions LogBatchOptionsFromEnv();

// Queues records and exports them in batches from its own thread. A full queue drops the
// record (counted); emitting never waits for an export.
class BatchLogRecordProcessor final : public LogRecordProcessor {
 public:
  explicit BatchLogRecordProcessor(std::shared_ptr<LogRecordExporter> exporter,
                                   BatchOptions options = LogBatchOptionsFromEnv());
  // Shuts down (bounded by the export timeout) when that has not been done.
  ~BatchLogRecordProcessor() override;

  void OnEmit(LogData&& record) noexcept override;
  Result<> ForceFlush(Deadline deadline) override;
  // Exports what is queued, then shuts the exporter down. Past the deadline the remaining
  // records are dropped, an export in progress is abandoned and the result is a Timeout error.
  Result<> Shutdown(Deadline deadline) override;

  // Records dropped because the queue was full (or came after shutdown).
  std::uint64_t DroppedRecords() const noexcept;
  const BatchOptions& Options() const noexcept;

 private:
  std::shared_ptr<detail::Batcher<LogData>> batcher_;
};

struct LoggerProviderOptions {
  // Merged over the environment resource (see ProviderResource); the default resource when
  // absent.
  std::optional<Resource> resource;
  std::vector<std::shared_ptr<LogRecordProcessor>> processors;
};

class SdkLoggerProvider final : public LoggerProvider {
 public:
  static std::shared_ptr<SdkLoggerProvider> Create(LoggerProviderOptions options);
  ~SdkLoggerProvider() override;

  // Loggers stay usable after the provider is gone or shut down; they then drop every record.
  std::shared_ptr<Logger> GetLogger(std::string_view name, std::string_view version = {},
                                    std::string_view schemaUrl = {}) override;

  Result<> ForceFlush(Deadline deadline);
  // Flushes and shuts every processor (and so its exporter) down, within the deadline. Only
  // the first call does work; later calls succeed at once.
  Result<> Shutdown(Deadline deadline);

  const Resource& GetResource() const noexcept;

  struct State;

 private:
  explicit SdkLoggerProvider(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform::otel
