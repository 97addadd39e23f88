#include <memory>
#include <string>
#include <vector>

#include "observability/logging/logger.h"
#include "observability/tracing/identity.h"
#include "platform/log/handler.h"
#include "platform/log/log.h"
#include "platform/otel/logger_provider.h"
#include "platform/otel/otlp_exporter.h"

namespace slideshow::logging {
namespace {

namespace otel = platform::otel;
namespace slog = platform::log;

constexpr const char* ScopeName = "slideshowSocket";

otel::LogValue toLogValue(const slog::Value& value);

// Appends attrs to out; a group becomes a nested map, a group with an empty key is flattened
// in place and an empty group is left out, as the JSON branches write them.
void appendAttributes(std::vector<otel::LogAttribute>& out, const std::vector<slog::Attr>& attrs) {
  for (const auto& a : attrs) {
    if (a.value.kind() == slog::Value::Kind::Group) {
      if (a.value.Attrs().empty()) continue;
      if (a.key.empty()) {
        appendAttributes(out, a.value.Attrs());
        continue;
      }
    } else if (a.key.empty() && a.value.kind() == slog::Value::Kind::Empty) {
      continue;
    }
    out.emplace_back(a.key, toLogValue(a.value));
  }
}

otel::LogValue toLogValue(const slog::Value& value) {
  using Kind = slog::Value::Kind;
  switch (value.kind()) {
    case Kind::Empty:
      return {};
    case Kind::String:
    case Kind::Error:
    case Kind::Json:
      return otel::LogValue(value.Str());
    case Kind::Int:
      return otel::LogValue(value.Int());
    case Kind::Uint:
      return otel::LogValue(value.Uint());
    case Kind::Double:
      return otel::LogValue(value.Double());
    case Kind::Bool:
      return otel::LogValue(value.Bool());
    case Kind::Duration:
      return otel::LogValue(static_cast<std::int64_t>(value.Duration().count()));
    case Kind::Time: {
      std::string text;
      slog::AppendRfc3339(text, value.Time());
      return otel::LogValue(std::move(text));
    }
    case Kind::Group: {
      otel::LogValue::Map members;
      appendAttributes(members, value.Attrs());
      return otel::LogValue::MakeMap(std::move(members));
    }
  }
  return {};
}

// The export branch: every record, whatever its level, becomes an OpenTelemetry log record of
// the logger provider's batching pipeline.
class otlpBridgeHandler final : public slog::Handler {
 public:
  otlpBridgeHandler(std::shared_ptr<otel::Logger> logger, std::vector<slog::Attr> attrs,
                    std::vector<std::string> groups)
      : logger_(std::move(logger)), attrs_(std::move(attrs)), groups_(std::move(groups)) {}

  bool Enabled(const slog::Context&, slog::Level) const override { return true; }

  platform::Result<> Handle(const slog::Context& ctx, const slog::Record& record) const override {
    try {
      otel::LogRecord out;
      out.timestamp = otel::Timestamp(
          std::chrono::duration_cast<otel::Timestamp::duration>(record.time.time_since_epoch()));
      out.severityNumber = static_cast<std::uint8_t>(static_cast<int>(record.level) + 9);
      out.severityText = slog::LevelName(record.level);
      out.body = otel::LogValue(record.message);

      // Attributes added by WithAttrs sit outside the groups opened after them; the record's
      // own attributes go under every open group.
      std::vector<slog::Attr> own = record.attrs;
      for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) {
        if (own.empty()) break;
        own = {slog::Group(*it, std::move(own))};
      }
      appendAttributes(out.attributes, attrs_);
      appendAttributes(out.attributes, own);

      if (ctx.HasTrace()) {
        static_assert(sizeof(out.traceId) == sizeof(ctx.traceId));
        static_assert(sizeof(out.spanId) == sizeof(ctx.spanId));
        std::copy(ctx.traceId.begin(), ctx.traceId.end(), out.traceId.begin());
        std::copy(ctx.spanId.begin(), ctx.spanId.end(), out.spanId.begin());
        out.traceFlags = ctx.traceFlags;
      }
      logger_->Emit(std::move(out));
    } catch (...) {
      // Export is best effort; a record that cannot be built is lost for this branch only.
    }
    return {};
  }

  slog::HandlerPtr WithAttrs(std::vector<slog::Attr> attrs) const override {
    auto derived = attrs_;
    if (groups_.empty()) {
      for (auto& a : attrs) derived.push_back(std::move(a));
    } else {
      // Attributes added inside a group belong to that group.
      std::vector<slog::Attr> nested = std::move(attrs);
      for (auto it = groups_.rbegin(); it != groups_.rend(); ++it)
        nested = {slog::Group(*it, std::move(nested))};
      for (auto& a : nested) derived.push_back(std::move(a));
    }
    return std::make_shared<otlpBridgeHandler>(logger_, std::move(derived), groups_);
  }

  slog::HandlerPtr WithGroup(std::string name) const override {
    if (name.empty()) return std::make_shared<otlpBridgeHandler>(logger_, attrs_, groups_);
    auto groups = groups_;
    groups.push_back(std::move(name));
    return std::make_shared<otlpBridgeHandler>(logger_, attrs_, std::move(groups));
  }

 private:
  std::shared_ptr<otel::Logger> logger_;
  std::vector<slog::Attr> attrs_;
  std::vector<std::string> groups_;
};

}  // namespace

// Runs before the JSON pipeline is installed, so its own records go out in the platform's
// plain form on standard error.
OTLPLogBranch initOTLPLogHandler() {
  const auto endpoint = tracing::OTLPEndpoint();
  if (!endpoint) return {};

  auto exporter = otel::MakeOtlpLogExporter();
  if (!exporter) {
    slog::Error("OpenTelemetry log export disabled: failed to create OTLP log exporter",
                {{"error", exporter.error()}});
    return {};
  }

  otel::LoggerProviderOptions options;
  options.resource =
      tracing::BuildResource(tracing::ResourceKind::Instance,
                             "OpenTelemetry logs: failed to create resource, using defaults");
  options.processors.push_back(std::make_shared<otel::BatchLogRecordProcessor>(
      std::move(*exporter), otel::LogBatchOptionsFromEnv()));
  auto provider = otel::SdkLoggerProvider::Create(std::move(options));
  otel::SetLoggerProvider(provider);

  auto handler = std::make_shared<otlpBridgeHandler>(
      provider->GetLogger(ScopeName), std::vector<slog::Attr>{}, std::vector<std::string>{});

  slog::Info("OpenTelemetry log export active", {{"endpoint", *endpoint}});

  OTLPLogBranch branch;
  branch.handler = std::move(handler);
  branch.shutdown = [provider](std::chrono::steady_clock::time_point deadline) {
    return provider->Shutdown(deadline);
  };
  return branch;
}

}  // namespace slideshow::logging
