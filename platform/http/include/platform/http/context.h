// The per-request context that every handler of a chain receives: the request, a key/value
// store, the response being built, the chain's control (Next, Abort) and the errors collected
// while handling the request.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/request.h"

namespace platform::http {

class Context;

// A route handler or middleware. Middleware calls `co_await ctx.Next()` to run the rest of the
// chain; a handler that returns without calling it lets the chain go on with the next one.
using Handler = std::function<boost::asio::awaitable<void>(Context&)>;

// An error collected on a request; `meta` is printed below it when present.
struct RequestError {
  std::string text;
  std::optional<std::string> meta;
};

// "Error #01: text\n" for each error, numbered from 1, followed by "     Meta: meta\n" when the
// error carries metadata; empty for no errors.
std::string FormatErrors(const std::vector<RequestError>& errors);

// The standard reason phrase of a status ("Not Found"); empty for an unknown status.
std::string_view StatusText(int status);

namespace detail {
class ConnectionAccess;
struct ContextAccess;
struct ReporterAccess;
class Reporter;
}  // namespace detail

// What a middleware does once its request is finished. `failure` is the exception that ended
// the request's work, or null; work that handles it clears it.
using FinishWork = std::function<void(Context&, std::exception_ptr& failure)>;

// A request whose connection a handler handed to a task of its own (a WebSocket session), so
// that its chain returns at once instead of staying suspended for the task's lifetime. The task
// finishes it when it ends: the middleware's deferred work runs then, as it would have run when
// the chain returned. Finished by the destructor when nobody did.
class DetachedRequest {
 public:
  DetachedRequest() = default;
  DetachedRequest(DetachedRequest&&) noexcept = default;
  DetachedRequest& operator=(DetachedRequest&& other) noexcept;
  DetachedRequest(const DetachedRequest&) = delete;
  DetachedRequest& operator=(const DetachedRequest&) = delete;
  ~DetachedRequest();

  // Runs the deferred work in the chain's unwinding order, innermost handler first; a failure
  // that no work took goes to the server's ServerOptions::onUnexpected. Called before the chain has
  // returned, it attaches the request again instead, and the chain ends it as usual (a failure must
  // then be thrown by the handler itself). Call on the connection's executor; later calls do
  // nothing.
  void Finish(std::exception_ptr failure = nullptr);
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  friend class Context;
  explicit DetachedRequest(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}
  std::shared_ptr<Context> ctx_;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  const Request& Req() const { return request_; }

  // Runs the remaining handlers of the chain. An exception thrown by one of them propagates
  // out of this call.
  boost::asio::awaitable<void> Next();
  // Stops the chain: no later handler runs; the handlers that called Next still complete.
  void Abort();
  // Commits `status` with an empty body and aborts.
  void AbortWithStatus(int status);
  // Aborts and answers `json` with `status`.
  void AbortWithStatusJSON(int status, std::string_view json);
  bool IsAborted() const;

  // The matched route pattern ("/slideshow/connect"); empty when no route matched.
  std::string_view FullPath() const { return route_; }

  // Response. The status recorded so far (200 when none was set).
  int Status() const { return status_; }
  // Sets the status unless the response was already committed.
  void SetStatus(int status);
  // Sets (replaces) a response header; an empty value removes it. Ignored once committed.
  void SetHeader(std::string_view name, std::string_view value);
  // Commits `status` and appends `body` with the given content type. After the connection was
  // taken over nothing can be written: the failure is collected in Errors() and the chain is
  // aborted.
  void Data(int status, std::string_view contentType, std::string_view body);
  void String(int status, std::string_view text);  // text/plain; charset=utf-8
  void JSON(int status, std::string_view json);    // application/json; charset=utf-8
  // The status line is committed (by AbortWithStatus, a body, or the take-over).
  bool Written() const { return committed_; }
  bool BodyWritten() const { return !body_.empty(); }
  std::size_t BodySize() const { return body_.size(); }
  // The connection was handed over (to the WebSocket layer); the router writes nothing more.
  bool TakenOver() const { return takenOver_; }

  // Detaches the request (see DetachedRequest); only a context owned by a connection can be.
  DetachedRequest Detach();
  bool Detached() const { return detached_; }
  // Runs `work` once the request is finished: at once, or for a detached request when it is
  // finished. A middleware calls it with what it does after Next.
  void Finally(FinishWork work);

  // Key/value store for the handlers of one request.
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    return std::any_cast<T>(Get(key));
  }

  void AddError(std::string text, std::optional<std::string> meta = std::nullopt);
  const std::vector<RequestError>& Errors() const { return errors_; }

  // The client's address: the leftmost item of X-Forwarded-For, else of X-Real-IP, when every
  // item of that header is an IP address (every peer is trusted); otherwise the peer's address.
  std::string ClientIP() const;
  // The peer's IP address in canonical form, and its port.
  const std::string& RemoteIP() const { return remoteIp_; }
  std::uint16_t RemotePort() const { return remotePort_; }

 private:
  friend class Router;
  friend class DetachedRequest;
  friend struct detail::ContextAccess;
  friend struct detail::ReporterAccess;

  Context(Request request, std::string remoteIp, std::uint16_t remotePort,
          detail::ConnectionAccess* connection);

  boost::asio::awaitable<void> runRemaining();
  void commit();
  void write(std::string_view body);

  Request request_;
  std::string remoteIp_;
  detail::ConnectionAccess* connection_ = nullptr;
  const std::vector<Handler>* chain_ = nullptr;
  std::size_t index_ = static_cast<std::size_t>(-1);
  std::string_view route_;
  std::vector<std::pair<std::string, std::string>> responseHeaders_;
  std::string body_;
  std::vector<std::pair<std::string, std::any>> keys_;
  std::vector<RequestError> errors_;
  std::vector<FinishWork> deferred_;                       // of a detached request, innermost first
  boost::intrusive_ptr<const detail::Reporter> reporter_;  // the server's; null outside one
  int status_ = 200;
  std::uint16_t remotePort_ = 0;
  // Packed into one byte, which pays for the reporter: a detached request lives as long as its
  // WebSocket session, and an idle session must not grow.
  bool committed_ : 1 = false;
  bool takenOver_ : 1 = false;
  bool aborted_ : 1 = false;
  bool detached_ : 1 = false;
  bool chainReturned_ : 1 = false;
  bool finished_ : 1 = false;
};

namespace detail {

// The server's reporter as a request carries it to what the request starts.
struct ReporterAccess {
  static void Attach(Context& ctx, boost::intrusive_ptr<const Reporter> reporter);
  static const Reporter* Of(const Context& ctx);
};

}  // namespace detail

}  // namespace platform::http
