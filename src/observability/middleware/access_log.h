// The access log: one structured record "HTTP request" per request, written when the rest of
// the chain has returned (for a WebSocket session, when the session has ended).
#pragma once

#include <string>
#include <string_view>

#include "platform/http/context.h"

namespace slideshow::middleware {

// Middleware writing "HTTP request" with status, method, path, route, ip, latency and
// user_agent, then query_params, trace_id/span_id and errors when there are any; at ERROR
// for 500 and above, WARN for 400 to 499, INFO below. Keeps no state between requests.
platform::http::Handler StructuredAccessLog();

// The distinct parameter names of a raw query (without its '?'), still percent-encoded,
// sorted by byte and joined with ","; empty names are skipped. Values never appear.
std::string queryParamNames(std::string_view rawQuery);

}  // namespace slideshow::middleware
