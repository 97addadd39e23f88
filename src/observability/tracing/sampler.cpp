/*
 * Decides span by span, at export, what leaves the process. ExportSpans asks shouldExport, which
 * looks for a failing status through httpStatus and otherwise falls back on keepByTraceID. That
 * fallback depends on nothing but the id and the rate, so the spans of a trace agree without
 * shared state, even when they arrive in different batches.
 */
#include "observability/tracing/sampler.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "platform/env/env.h"

namespace slideshow::tracing {
namespace {

constexpr std::string_view StatusKey = "http.status_code";
constexpr std::string_view ResponseStatusKey = "http.response.status_code";

// A whole text of an optional sign and decimal digits that fits in 64 bits.
std::optional<std::int64_t> parseStatusText(std::string_view text) {
  // from_chars accepts a minus but no plus, so the plus is taken off by hand; without the check
  // after it "+-5" would then pass as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The floating-point number at the start of text, after blanks; what follows is ignored.
std::optional<double> leadingNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  double value = 0;
  auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // A value out of double's range is no rate either.
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

double getSuccessSampleRate() {
  auto text = platform::env::Get("OTEL_TRACE_SUCCESS_SAMPLE_RATE");
  if (!text) return DefaultSuccessSampleRate;
  auto rate = leadingNumber(*text);
  // from_chars also reads "nan", which would slip through both comparisons. "50%" reads as 50 and
  // so gives the default 0.05, not one half.
  if (!rate || std::isnan(*rate) || *rate < 0 || *rate > 1) return DefaultSuccessSampleRate;
  return *rate;
}

FilteringExporter::FilteringExporter(std::shared_ptr<platform::otel::SpanExporter> exporter,
                                     double successSampleRate)
    : exporter(std::move(exporter)), successSampleRate(successSampleRate) {}

platform::Result<> FilteringExporter::ExportSpans(platform::otel::Deadline deadline,
                                                  std::vector<platform::otel::SpanData> spans) {
  std::vector<platform::otel::SpanData> kept;
  kept.reserve(spans.size());
  for (auto& span : spans)
    if (shouldExport(span)) kept.push_back(std::move(span));
  if (kept.empty()) return {};
  return exporter->Export(std::move(kept), deadline);
}

platform::Result<> FilteringExporter::Shutdown(platform::otel::Deadline deadline) {
  return exporter->Shutdown(deadline);
}

platform::log::Value FilteringExporter::MarshalLog() const {
  return platform::log::Value::Group(
      {{"Type", "FilteringExporter"}, {"SuccessSampleRate", successSampleRate}});
}

bool FilteringExporter::shouldExport(const platform::otel::SpanData& span) const {
  // A failed span goes out even when its trace is not sampled, so it can arrive without its parent
  // or children.
  if (auto status = httpStatus(span); status && *status >= 400) return true;
  return sampleByTraceID(span);
}

bool FilteringExporter::sampleByTraceID(const platform::otel::SpanData& span) const {
  return keepByTraceID(span.context.traceId, successSampleRate);
}

std::shared_ptr<FilteringExporter> NewFilteringExporter(
    std::shared_ptr<platform::otel::SpanExporter> exporter, double successSampleRate) {
  return std::make_shared<FilteringExporter>(std::move(exporter), successSampleRate);
}

std::optional<std::int64_t> httpStatus(const platform::otel::SpanData& span) {
  for (const auto& attribute : span.attributes) {
    if (attribute.key != StatusKey && attribute.key != ResponseStatusKey) continue;
    if (const auto* number = attribute.value.If<std::int64_t>()) return *number;
    if (const auto* text = attribute.value.If<std::string>())
      if (auto parsed = parseStatusText(*text)) return parsed;
  }
  return std::nullopt;
}

bool keepByTraceID(const platform::otel::TraceId& traceId, double rate) noexcept {
  if (rate <= 0) return false;
  // Needed apart from the comparison at the end: the highest ids round to position 1, which a rate
  // of 1 does not exceed. Standing before the validity check, it also keeps an all-zero id.
  if (rate >= 1) return true;
  // An all-zero id would come out at position 0 and pass at every rate above 0.
  if (!platform::otel::IsValid(traceId)) return false;
  std::uint64_t low = 0;
  // Bytes 8 to 15, highest first. With byte 8 at 0x08 and zeros after it, low is 2^59 and position
  // 1/32 = 0.03125, kept at a rate of 0.05; with 0x10 it is 0.0625 and dropped.
  for (std::size_t i = 8; i < 16; ++i) low = (low << 8) | traceId[i];
  // The conversion rounds to the nearest double, so 2^63 - 1 counts as exactly one half.
  const double position = std::ldexp(static_cast<double>(low), -64);
  return rate > position;
}

}  // namespace slideshow::tracing
