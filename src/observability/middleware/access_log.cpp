/*
 * Times a request around the rest of the chain and turns the outcome into one log record. The
 * middleware notes the start, awaits the later handlers and registers a finisher on the request;
 * the finisher calls logRequest, which picks the level from the final status and gathers the
 * fields. The query string is reduced to its parameter names before it reaches the record.
 */
#include "observability/middleware/access_log.h"

#include <algorithm>
#include <chrono>
#include <source_location>
#include <vector>

#include "observability/middleware/request_span.h"
#include "platform/log/log.h"

namespace slideshow::middleware {

namespace slog = platform::log;

namespace {

slog::Level levelForStatus(int status) {
  if (status >= 500) return slog::Level::Error;
  if (status >= 400) return slog::Level::Warn;
  return slog::Level::Info;
}

// The access line of a finished request.
void logRequest(const platform::http::Context& ctx, std::chrono::nanoseconds latency) {
  const auto spanContext = RequestSpanContext(ctx);
  const int status = ctx.Status();
  const auto level = levelForStatus(status);
  if (!slog::Enabled(level)) return;

  std::vector<slog::Attr> attrs;
  // Seven fixed fields, plus query_params, the two ids and errors.
  attrs.reserve(11);
  attrs.emplace_back("status", status);
  attrs.emplace_back("method", ctx.Req().Method());
  attrs.emplace_back("path", ctx.Req().Path());
  attrs.emplace_back("route", ctx.FullPath());
  attrs.emplace_back("ip", ctx.ClientIP());
  attrs.emplace_back("latency", latency);
  attrs.emplace_back("user_agent", ctx.Req().Header("User-Agent"));
  if (auto names = queryParamNames(ctx.Req().RawQuery()); !names.empty()) {
    attrs.emplace_back("query_params", std::move(names));
  }
  if (spanContext.HasTrace()) {
    attrs.emplace_back("trace_id", slog::TraceIdHex(spanContext.traceId));
    attrs.emplace_back("span_id", slog::SpanIdHex(spanContext.spanId));
  }
  if (!ctx.Errors().empty()) {
    attrs.emplace_back("errors", platform::http::FormatErrors(ctx.Errors()));
  }
  // No request context for the logger: the ids above are the only trace fields.
  slog::LogAttrs(slog::Context{}, level, "HTTP request", std::move(attrs),
                 std::source_location::current());
}

}  // namespace

// For example, "b=2&a=1&&b=3" becomes "a,b".
std::string queryParamNames(std::string_view rawQuery) {
  if (rawQuery.empty()) return {};
  std::vector<std::string_view> names;
  std::size_t start = 0;
  // The bound includes size() because a trailing '&' leaves start there; substr then yields an
  // empty piece, which is skipped.
  while (start <= rawQuery.size()) {
    const auto amp = rawQuery.find('&', start);
    const auto piece = rawQuery.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const auto name = piece.substr(0, piece.find('='));
    if (!name.empty()) names.push_back(name);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // unique drops only adjacent duplicates, so the sort must come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (const auto name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

platform::http::Handler StructuredAccessLog() {
  return [](platform::http::Context& ctx) -> boost::asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    // An exception passing through here skips the registration below and leaves no access line, so
    // a recovery has to sit later in the chain than this middleware.
    co_await ctx.Next();
    // For a WebSocket session, when the session ends.
    ctx.Finally([start](platform::http::Context& ctx, std::exception_ptr&) {
      logRequest(ctx, std::chrono::steady_clock::now() - start);
    });
  };
}

}  // namespace slideshow::middleware
