/*
 * Wraps a request in a server span and records its duration and body sizes. HTTPInstrumentation
 * creates the tracer and histograms once; the handler it returns reads the parent trace from the
 * headers, starts the span and stores it in the request before awaiting the later handlers. A
 * finisher registered afterwards calls endRequest, which reads the final status, ends the span and
 * feeds the three histograms. Both halves derive the method and port through knownMethod and
 * hostPort, so span and metrics agree on them.
 */
#include "observability/tracing/http_instrumentation.h"

#include <chrono>
#include <exception>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "observability/middleware/request_span.h"
#include "platform/otel/context.h"
#include "platform/otel/metrics.h"
#include "platform/otel/propagation.h"
#include "platform/otel/trace.h"

namespace slideshow::tracing {
namespace {

namespace otel = platform::otel;
namespace http = platform::http;

constexpr const char* ScopeName = "slideshow-socket/http-server";
constexpr const char* ScopeVersion = "1.0.0";

// Reads the propagation fields from the request headers.
class requestCarrier final : public otel::TextMapCarrier {
 public:
  explicit requestCarrier(const http::Request& request) : request_(request) {}
  std::string_view Get(std::string_view key) const override { return request_.Header(key); }
  void Set(std::string_view, std::string_view) override {}

 private:
  const http::Request& request_;
};

// The match is case-sensitive, so "get" counts as unknown. Callers replace unknown methods by
// "_OTHER", which keeps client-chosen text from creating new metric series.
bool knownMethod(std::string_view method) {
  for (std::string_view m :
       {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"})
    if (method == m) return true;
  return false;
}

// The port of the Host header, when it names one other than the scheme's default.
std::optional<std::int64_t> hostPort(std::string_view host) {
  // The last colon is the candidate: in "[::1]:8080" it follows the bracket and gives 8080, while
  // in "[::1]" a bracket comes after it and there is no port.
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (host.find(']', colon) != std::string_view::npos) return std::nullopt;  // bare IPv6
  std::int64_t port = 0;
  const auto digits = host.substr(colon + 1);
  // Five digits cap the sum at 99999, so it cannot overflow before the range check.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    port = port * 10 + (ch - '0');
  }
  // 80 is left out because the scheme is reported as "http" throughout.
  if (port <= 0 || port > 65535 || port == 80) return std::nullopt;
  return port;
}

struct instruments {
  std::shared_ptr<otel::Tracer> tracer;
  otel::Histogram duration;
  otel::Histogram requestSize;
  otel::Histogram responseSize;
};

// Ends a finished request's span and records its duration and sizes.
void endRequest(const instruments& inst, const http::Context& c, otel::Span& span,
                const std::string& serverName, std::chrono::steady_clock::time_point started) {
  const auto& req = c.Req();
  const std::string method = knownMethod(req.Method()) ? std::string(req.Method()) : "_OTHER";
  const auto port = hostPort(req.Host());
  const std::string_view route = c.FullPath();
  const int status = c.Status();
  span.SetAttribute("http.response.status_code", static_cast<std::int64_t>(status));
  if (c.BodyWritten())
    span.SetAttribute("http.response.body.size", static_cast<std::int64_t>(c.BodySize()));
  // A 404 sets no error here, a 503 marks the span as failed without text, and a 700 adds a
  // description.
  if (status < 100 || status > 599) {
    span.SetStatus(otel::StatusCode::Error, fmt::format("Invalid HTTP status code {}", status));
  } else if (status >= 500) {
    span.SetStatus(otel::StatusCode::Error);
  }
  // Collected errors mark the span as failed even when the response was a 200.
  if (!c.Errors().empty()) {
    span.SetStatus(otel::StatusCode::Error, http::FormatErrors(c.Errors()));
    for (const auto& e : c.Errors()) span.AddEvent("exception", {{"exception.message", e.text}});
  }
  // Status, attributes and events have to be set before this call, since an ended span takes no
  // more changes.
  span.End();

  // Path, client address and user agent stay out of the metrics: each distinct value would open
  // another time series.
  otel::Attributes metricAttrs;
  metricAttrs.emplace_back("http.request.method", method);
  metricAttrs.emplace_back("url.scheme", "http");
  metricAttrs.emplace_back("server.address", serverName);
  if (port) metricAttrs.emplace_back("server.port", *port);
  metricAttrs.emplace_back("network.protocol.name", "http");
  metricAttrs.emplace_back("network.protocol.version", std::string(req.ProtocolVersion()));
  metricAttrs.emplace_back("http.response.status_code", static_cast<std::int64_t>(status));
  if (!route.empty()) metricAttrs.emplace_back("http.route", std::string(route));
  // Seconds as a floating-point number, matching the unit declared for the histogram: 250 ms is
  // recorded as 0.25.
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  inst.duration.Record(elapsed.count(), metricAttrs);
  inst.requestSize.Record(static_cast<double>(req.Body().size()), metricAttrs);
  inst.responseSize.Record(static_cast<double>(c.BodySize()), metricAttrs);
}

}  // namespace

http::Handler HTTPInstrumentation(std::string serverName) {
  auto inst = std::make_shared<instruments>();
  // The global providers are looked up here, once, and not per request, so they have to be
  // installed before the middleware is built.
  inst->tracer = otel::GetTracerProvider()->GetTracer(ScopeName, ScopeVersion);
  auto meter = otel::GetMeterProvider()->GetMeter(ScopeName, ScopeVersion);
  inst->duration = meter
                       ->CreateHistogram("http.server.request.duration",
                                         {.description = "Duration of HTTP server requests.",
                                          .unit = "s",
                                          .boundaries = otel::HttpDurationBoundaries()})
                       .instrument;
  inst->requestSize = meter
                          ->CreateHistogram("http.server.request.body.size",
                                            {.description = "Size of HTTP server request bodies.",
                                             .unit = "By",
                                             .boundaries = {}})
                          .instrument;
  inst->responseSize = meter
                           ->CreateHistogram("http.server.response.body.size",
                                             {.description = "Size of HTTP server response bodies.",
                                              .unit = "By",
                                              .boundaries = {}})
                           .instrument;

  // The coroutine and its finisher reach serverName through this closure, so the handler object
  // must outlive the requests it serves, including open WebSocket sessions.
  return [inst,
          serverName = std::move(serverName)](http::Context& c) -> boost::asio::awaitable<void> {
    const auto started = std::chrono::steady_clock::now();
    const auto& req = c.Req();
    const std::string_view rawMethod = req.Method();
    const bool known = knownMethod(rawMethod);
    const std::string method = known ? std::string(rawMethod) : std::string("_OTHER");
    const auto port = hostPort(req.Host());

    const requestCarrier carrier(req);
    const auto parent = otel::GetTextMapPropagator()->Extract(carrier, otel::Context{});

    otel::Attributes attrs;
    attrs.emplace_back("server.address", serverName);
    if (port) attrs.emplace_back("server.port", *port);
    attrs.emplace_back("http.request.method", method);
    if (!known) attrs.emplace_back("http.request.method_original", std::string(rawMethod));
    attrs.emplace_back("url.scheme", "http");
    attrs.emplace_back("network.peer.address", c.RemoteIP());
    attrs.emplace_back("network.peer.port", static_cast<std::int64_t>(c.RemotePort()));
    if (const auto ua = req.Header("User-Agent"); !ua.empty())
      attrs.emplace_back("user_agent.original", std::string(ua));
    if (auto client = c.ClientIP(); !client.empty())
      attrs.emplace_back("client.address", std::move(client));
    attrs.emplace_back("url.path", std::string(req.Path()));
    attrs.emplace_back("network.protocol.version", std::string(req.ProtocolVersion()));
    const std::string route(c.FullPath());
    attrs.emplace_back("http.route", route);

    // GET on route /show gives "GET /show"; an unknown method without a route gives just "HTTP".
    // The route is used, not the path, so the number of names stays small.
    const std::string spanName =
        (known ? std::string(rawMethod) : std::string("HTTP")) + (route.empty() ? "" : " " + route);
    auto span = inst->tracer->StartSpan(
        spanName, parent, {.kind = otel::SpanKind::Server, .attributes = std::move(attrs)});
    // Has to happen before Next, because the recovery, the access log and other later handlers
    // find the span under this key.
    c.Set(std::string(middleware::TelemetryContextKey), parent.WithSpan(span));

    // The exception is held back so that the finisher is registered on this path too; otherwise
    // endRequest would not run and the metrics would miss the request.
    std::exception_ptr failure;
    try {
      co_await c.Next();
    } catch (...) {
      failure = std::current_exception();
    }
    // For a WebSocket session, when the session ends.
    c.Finally([inst, started, span = std::move(span), &serverName](http::Context& c,
                                                                    std::exception_ptr&) {
      endRequest(*inst, c, *span, serverName, started);
    });
    if (failure) std::rethrow_exception(failure);
  };
}

}  // namespace slideshow::tracing
