// Outcome sampling at export time: spans of failed HTTP requests (status 400 and above) always
// go out, the others only for a fixed share of traces, chosen by trace id so that every span of
// a trace gets the same decision.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/error.h"
#include "platform/log/record.h"
#include "platform/otel/tracer_provider.h"

namespace slideshow::tracing {

inline constexpr double DefaultSuccessSampleRate = 0.05;

// OTEL_TRACE_SUCCESS_SAMPLE_RATE: the number at the start of the value (after blanks; text
// after it ignored) when it lies in [0, 1]; else DefaultSuccessSampleRate.
double getSuccessSampleRate();

// Passes to `exporter` the spans that shouldExport keeps. Immutable after construction, so the
// batching processor's thread uses it without a lock.
class FilteringExporter final : public platform::otel::SpanExporter {
 public:
  FilteringExporter(std::shared_ptr<platform::otel::SpanExporter> exporter,
                    double successSampleRate);

  // The spans that pass, in the order received, to the inner exporter; a batch with none
  // passing succeeds without calling it.
  platform::Result<> ExportSpans(platform::otel::Deadline deadline,
                                 std::vector<platform::otel::SpanData> spans);
  // The inner exporter's Shutdown.
  platform::Result<> Shutdown(platform::otel::Deadline deadline) override;
  // A loggable description: a group with "Type" = "FilteringExporter" and
  // "SuccessSampleRate" = the rate.
  platform::log::Value MarshalLog() const;

  // An HTTP status of 400 or above, else sampleByTraceID.
  bool shouldExport(const platform::otel::SpanData& span) const;
  bool sampleByTraceID(const platform::otel::SpanData& span) const;

  double SuccessSampleRate() const noexcept { return successSampleRate; }

  // The SDK's entry point; the same as ExportSpans.
  platform::Result<> Export(std::vector<platform::otel::SpanData> batch,
                            platform::otel::Deadline deadline) override {
    return ExportSpans(deadline, std::move(batch));
  }

 private:
  const std::shared_ptr<platform::otel::SpanExporter> exporter;
  const double successSampleRate;
};

std::shared_ptr<FilteringExporter> NewFilteringExporter(
    std::shared_ptr<platform::otel::SpanExporter> exporter, double successSampleRate);

// The first attribute named "http.status_code" or "http.response.status_code" whose value is a
// 64-bit integer or a base-10 integer text (optional sign, nothing else); others with those
// keys are passed over. Nothing when there is none.
std::optional<std::int64_t> httpStatus(const platform::otel::SpanData& span);

// Whether a trace is kept at `rate`: never at 0 or below, always at 1 or above, never for an
// all-zero id; otherwise when rate exceeds the id's second half read as a big-endian unsigned
// integer and scaled by 2^-64.
bool keepByTraceID(const platform::otel::TraceId& traceId, double rate) noexcept;

}  // namespace slideshow::tracing
