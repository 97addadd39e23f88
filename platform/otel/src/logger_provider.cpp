/*
 * Turns emitted log records into LogData and passes them to the configured processors, one kind of
 * which batches them for an exporter. Loggers share the provider's state, so they stay usable
 * after the provider object is gone. Emit adds scope and resource before the processors see the
 * record. Shutdown raises a flag first, so new records are turned away before the processors are
 * told to end.
 */
#include "platform/otel/logger_provider.h"

#include <atomic>

#include "batcher.h"
#include "provider_common.h"

namespace platform::otel {

// Owned jointly by the provider and its loggers. Create fills resource and processors before
// anyone else sees them; after that they are only read, so Emit takes no lock for them.
struct SdkLoggerProvider::State {
  std::shared_ptr<const Resource> resource;
  std::vector<std::shared_ptr<LogRecordProcessor>> processors;
  std::atomic<bool> shutdown{false};

  detail::ScopeCache scopes;

  void OnEmit(LogData&& data) noexcept {
    // back() below must not be called on an empty vector.
    if (processors.empty()) return;
    // Copies go to all but the last processor, which takes the original: three processors cost two
    // copies, one costs none.
    for (std::size_t i = 0; i + 1 < processors.size(); ++i) {
      try {
        processors[i]->OnEmit(LogData(data));
      } catch (...) {
        // Copying the record failed (out of memory); the other processors still get it.
      }
    }
    processors.back()->OnEmit(std::move(data));
  }
};

namespace {

class sdkLogger final : public Logger {
 public:
  sdkLogger(std::shared_ptr<SdkLoggerProvider::State> provider,
            std::shared_ptr<const InstrumentationScope> scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}

  void Emit(LogRecord&& record) noexcept override {
    // A record already past this test can still reach a processor after shutdown has begun; the
    // batch processor then counts it as dropped.
    if (provider_->shutdown.load(std::memory_order_acquire)) return;
    // The epoch stands for unset, so a time given by the caller is kept.
    if (record.observedTimestamp == Timestamp{})
      record.observedTimestamp = std::chrono::system_clock::now();
    LogData data;
    data.record = std::move(record);
    data.scope = scope_;
    data.resource = provider_->resource;
    provider_->OnEmit(std::move(data));
  }

  // Lets callers skip building a record that nobody would receive. Emit makes its own checks, so
  // asking first is optional.
  bool Enabled() const noexcept override {
    return !provider_->shutdown.load(std::memory_order_acquire) && !provider_->processors.empty();
  }

 private:
  std::shared_ptr<SdkLoggerProvider::State> provider_;
  std::shared_ptr<const InstrumentationScope> scope_;
};

}  // namespace

// With OTEL_BLRP_MAX_QUEUE_SIZE=100 and nothing else set, FromEnv also lowers the batch size from
// 512 to 100.
BatchOptions LogBatchOptionsFromEnv() {
  return BatchOptions::FromEnv("OTEL_BLRP_",
                               BatchOptions{.maxQueueSize = 2048,
                                            .maxExportBatchSize = 512,
                                            .scheduleDelay = std::chrono::milliseconds(1000),
                                            .exportTimeout = std::chrono::milliseconds(30000)});
}

BatchLogRecordProcessor::BatchLogRecordProcessor(std::shared_ptr<LogRecordExporter> exporter,
                                                 BatchOptions options) {
  // Shared by both callbacks, so the exporter lives as long as the worker.
  std::shared_ptr<LogRecordExporter> shared = std::move(exporter);
  batcher_ = detail::Batcher<LogData>::Start(
      "batch log record processor", options,
      [shared](std::vector<LogData> batch, Deadline deadline) -> Result<> {
        // Without an exporter the batch counts as exported, so the queue still drains and its
        // records are discarded.
        if (!shared) return {};
        return shared->Export(std::move(batch), deadline);
      },
      [shared](Deadline deadline) -> Result<> {
        if (!shared) return {};
        return shared->Shutdown(deadline);
      });
}

BatchLogRecordProcessor::~BatchLogRecordProcessor() {
  // A zero timeout would set a deadline of now and leave no time for the queued records, hence the
  // 30 seconds. After an earlier Shutdown this returns at once.
  const auto timeout = batcher_->Options().exportTimeout;
  (void)batcher_->Shutdown(std::chrono::steady_clock::now() +
                           (timeout.count() > 0 ? timeout : std::chrono::milliseconds(30000)));
}

void BatchLogRecordProcessor::OnEmit(LogData&& record) noexcept {
  // The result can be ignored because Push has already counted a refused record, which shows up in
  // DroppedRecords.
  batcher_->Push(std::move(record));
}

Result<> BatchLogRecordProcessor::ForceFlush(Deadline deadline) {
  return batcher_->Flush(deadline);
}

Result<> BatchLogRecordProcessor::Shutdown(Deadline deadline) {
  return batcher_->Shutdown(deadline);
}

std::uint64_t BatchLogRecordProcessor::DroppedRecords() const noexcept {
  return batcher_->Dropped();
}

const BatchOptions& BatchLogRecordProcessor::Options() const noexcept {
  return batcher_->Options();
}

std::shared_ptr<SdkLoggerProvider> SdkLoggerProvider::Create(LoggerProviderOptions options) {
  auto state = std::make_shared<State>();
  state->resource = std::make_shared<const Resource>(ProviderResource(options.resource));
  // Null entries are left out here, so OnEmit can call processors without a test.
  for (auto& p : options.processors)
    if (p) state->processors.push_back(std::move(p));
  return std::shared_ptr<SdkLoggerProvider>(new SdkLoggerProvider(std::move(state)));
}

SdkLoggerProvider::SdkLoggerProvider(std::shared_ptr<State> state) : state_(std::move(state)) {}
SdkLoggerProvider::~SdkLoggerProvider() = default;

std::shared_ptr<Logger> SdkLoggerProvider::GetLogger(std::string_view name,
                                                     std::string_view version,
                                                     std::string_view schemaUrl) {
  return std::make_shared<sdkLogger>(state_, state_->scopes.Get(name, version, schemaUrl));
}

Result<> SdkLoggerProvider::ForceFlush(Deadline deadline) {
  // The deadline is a point in time common to all processors, not an allowance for each.
  return detail::ForEachProcessor(state_->processors,
                                  [&](auto& p) { return p.ForceFlush(deadline); });
}

Result<> SdkLoggerProvider::Shutdown(Deadline deadline) {
  // The exchange lets one caller through; later calls report success at once, even while the first
  // is still working.
  if (state_->shutdown.exchange(true)) return {};
  return detail::ForEachProcessor(state_->processors,
                                  [&](auto& p) { return p.Shutdown(deadline); });
}

const Resource& SdkLoggerProvider::GetResource() const noexcept {
  return *state_->resource;
}

}  // namespace platform::otel
