/*
 * Keeps one request's state while a chain of handlers runs over it, and collects the response in
 * memory instead of sending it. Next and runRemaining move index_ through the chain, and aborting
 * pushes index_ past its end so that the same loop stops. The response helpers meet in Data, which
 * settles status and headers before commit, because both are frozen once committed_ is set. After
 * Detach, work given to Finally waits in deferred_ until the DetachedRequest handle finishes, and
 * it runs there only if the chain has already returned.
 */
#include "platform/http/context.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>

#include "connection_access.h"
#include "platform/http/server.h"
#include "platform/text.h"

namespace platform::http {

namespace {

// Far beyond any chain's length, so that the increments after an abort never reach a handler.
constexpr std::size_t AbortIndex = static_cast<std::size_t>(-1) / 2;

// An IPv4 address in dotted decimal or an IPv6 address without a zone.
bool isIpAddress(std::string_view s) {
  // The longest textual IPv6 form, with an embedded IPv4 tail, has 45 characters. The 46th byte of
  // the zeroed buffer ends the string, which inet_pton needs and a string_view does not promise.
  if (s.empty() || s.size() > 45) return false;
  std::array<char, 46> text{};
  s.copy(text.data(), s.size());
  std::array<unsigned char, 16> out{};
  return inet_pton(AF_INET, text.data(), out.data()) == 1 ||
         inet_pton(AF_INET6, text.data(), out.data()) == 1;
}

// A 1xx, 204 or 304 response ends after its headers, so Data drops the body for these but still
// commits.
bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

}  // namespace

// Numbers start at 1 and are padded to two digits: a single error "x" with meta "y" gives "Error
// #01: x", then an indented "Meta: y" line. An empty list gives an empty string.
std::string FormatErrors(const std::vector<RequestError>& errors) {
  std::string out;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    char number[24];
    std::snprintf(number, sizeof number, "%02zu", i + 1);
    out += "Error #";
    out += number;
    out += ": ";
    out += errors[i].text;
    out += '\n';
    if (errors[i].meta) {
      out += "     Meta: ";
      out += *errors[i].meta;
      out += '\n';
    }
  }
  return out;
}

// Returns views of string literals, so they stay valid for the whole program; an unlisted code
// gives an empty view.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

Context::Context(Request request, std::string remoteIp, std::uint16_t remotePort,
                 detail::ConnectionAccess* connection)
    : request_(std::move(request)),
      remoteIp_(std::move(remoteIp)),
      connection_(connection),
      remotePort_(remotePort) {}

Context::~Context() = default;

// Not a coroutine itself, so index_ moves at the call and not when the result is awaited. In a
// chain of three, handler 0 calling Next sets index_ to 1, the loop runs handlers 1 and 2 and
// leaves index_ at 3, so the outer loop finds nothing left to run twice.
boost::asio::awaitable<void> Context::Next() {
  ++index_;
  // The last handler needs no loop after it: hand out its own awaitable and save a frame.
  if (chain_ != nullptr && index_ + 1 == chain_->size()) return (*chain_)[index_](*this);
  return runRemaining();
}

// index_ is read again after each await because the handler may have moved it through its own Next
// or Abort. A handler that never calls Next is simply followed by the one after it.
boost::asio::awaitable<void> Context::runRemaining() {
  while (chain_ != nullptr && index_ < chain_->size()) {
    co_await (*chain_)[index_](*this);
    ++index_;
  }
}

// The handle shares ownership, so the context outlives the chain. This needs a context already
// held by a shared_ptr, as ContextAccess::Make creates it.
DetachedRequest Context::Detach() {
  detached_ = true;
  return DetachedRequest(shared_from_this());
}

// On a request that is not detached the work runs at once with an empty exception, and whatever it
// throws reaches the caller. Otherwise it is queued and later runs in the order of registration.
void Context::Finally(FinishWork work) {
  if (detached_) {
    deferred_.push_back(std::move(work));
    return;
  }
  std::exception_ptr none;
  work(*this, none);
}

// The request held so far is finished before the new one is taken; the self-check keeps an
// assignment to itself from finishing its own request.
DetachedRequest& DetachedRequest::operator=(DetachedRequest&& other) noexcept {
  if (this != &other) {
    Finish();
    ctx_ = std::move(other.ctx_);
  }
  return *this;
}

DetachedRequest::~DetachedRequest() {
  Finish();
}

void DetachedRequest::Finish(std::exception_ptr failure) {
  // Emptying the handle first turns a later Finish or the destructor into a no-op, while the local
  // pointer keeps the context alive during the work below.
  const auto ctx = std::move(ctx_);
  if (!ctx || ctx->finished_) return;
  // Finished while the chain still runs: the detachment is undone, so later Finally calls run
  // their work at once and ChainReturned leaves the connection attached.
  if (!ctx->chainReturned_) {
    ctx->detached_ = false;
    return;
  }
  ctx->finished_ = true;
  // The list is moved out first, so work that calls Finally cannot grow the vector being iterated.
  for (auto& work : std::exchange(ctx->deferred_, {})) {
    try {
      work(*ctx, failure);
    } catch (...) {
      // The first failure is kept and later ones are dropped. The remaining work still runs and is
      // handed that failure.
      if (!failure) failure = std::current_exception();
    }
  }
  // Reported instead of thrown, since the destructor and the noexcept move assignment both end up
  // here.
  if (failure) {
    detail::Reporter::Report(ctx->reporter_.get(),
                             "http: unhandled exception finishing a detached request", failure);
  }
}

namespace detail {

void ReporterAccess::Attach(Context& ctx, boost::intrusive_ptr<const Reporter> reporter) {
  ctx.reporter_ = std::move(reporter);
}

// The pointer is borrowed from the context, which keeps the reference; it is null when no reporter
// is attached.
const Reporter* ReporterAccess::Of(const Context& ctx) {
  return ctx.reporter_.get();
}

}  // namespace detail

// Only handlers not yet started are skipped; the one that calls this runs on to its own end.
void Context::Abort() {
  index_ = AbortIndex;
  aborted_ = true;
}

// The status must be set before commit, which would make SetStatus ignore it.
void Context::AbortWithStatus(int status) {
  SetStatus(status);
  commit();
  Abort();
}

bool Context::IsAborted() const {
  return aborted_;
}

void Context::AbortWithStatusJSON(int status, std::string_view json) {
  Abort();
  JSON(status, json);
}

// Zero or a negative status keeps the current one, so Data can be called with 0 to leave an
// earlier choice in place.
void Context::SetStatus(int status) {
  if (status <= 0 || committed_) return;
  status_ = status;
}

// Keeps at most one entry for a name, whatever its case. A new value replaces the old one under
// the first spelling, and an empty value removes the entry. The erase invalidates the iterator, so
// the loop must return right after it.
void Context::SetHeader(std::string_view name, std::string_view value) {
  if (committed_) return;
  for (auto it = responseHeaders_.begin(); it != responseHeaders_.end(); ++it) {
    if (text::EqualsIgnoreCase(it->first, name)) {
      if (value.empty()) {
        responseHeaders_.erase(it);
      } else {
        it->second = value;
      }
      return;
    }
  }
  if (!value.empty()) responseHeaders_.emplace_back(name, value);
}

// A content type set earlier by a handler wins over the argument. A second call cannot change
// status or headers but still appends: 200 with "a", then 500 with "b", leaves status 200 and body
// "ab".
void Context::Data(int status, std::string_view contentType, std::string_view body) {
  if (takenOver_) {
    AddError("http: connection has been taken over");
    Abort();
    return;
  }
  SetStatus(status);
  if (!committed_) {
    bool hasType = false;
    for (const auto& h : responseHeaders_)
      hasType |= text::EqualsIgnoreCase(h.first, "Content-Type");
    if (!hasType) SetHeader("Content-Type", contentType);
  }
  commit();
  if (bodyAllowedForStatus(status)) write(body);
}

void Context::String(int status, std::string_view text) {
  Data(status, "text/plain; charset=utf-8", text);
}

void Context::JSON(int status, std::string_view json) {
  Data(status, "application/json; charset=utf-8", json);
}

void Context::commit() {
  committed_ = true;
}

void Context::write(std::string_view body) {
  body_.append(body);
}

// Keys stay unique: setting one again overwrites the value in place, which a pointer obtained
// earlier from Get would then show.
void Context::Set(std::string key, std::any value) {
  for (auto& [k, v] : keys_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  keys_.emplace_back(std::move(key), std::move(value));
}

const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : keys_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Only records the error; neither the status nor the progress of the chain changes.
void Context::AddError(std::string text, std::optional<std::string> meta) {
  errors_.push_back({std::move(text), std::move(meta)});
}

// Gives an empty string when the peer address itself is not an IP address. For header items A,
// bad, C the walk accepts C, stops at bad and goes on to the next header; when no header
// qualifies, the peer address is returned.
std::string Context::ClientIP() const {
  if (!isIpAddress(text::TrimSpace(remoteIp_))) return {};
  for (std::string_view header : {"X-Forwarded-For", "X-Real-IP"}) {
    std::string_view value = request_.Header(header);
    if (value.empty()) continue;
    // Walk from the nearest hop back; every peer is a trusted proxy, so a header whose items
    // are all addresses yields its leftmost item.
    std::vector<std::string_view> items;
    std::size_t start = 0;
    while (true) {
      auto comma = value.find(',', start);
      // In the last pass comma is npos, and the count is still at least the remaining length, so
      // substr takes the rest.
      items.push_back(value.substr(start, comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    for (std::size_t i = items.size(); i-- > 0;) {
      std::string_view item = text::TrimSpace(items[i]);
      if (!isIpAddress(item)) break;
      if (i == 0) return std::string(item);
    }
  }
  return remoteIp_;
}

}  // namespace platform::http
