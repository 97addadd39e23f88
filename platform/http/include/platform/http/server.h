// The HTTP/1.1 server: one listening socket, keep-alive connections, one coroutine per
// connection on a strand of its own, every request handed to a Router.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace boost::asio {
class io_context;
}

namespace platform::http {

class Router;

// Told of a failure that escaped code nobody awaits: a connection's task, a WebSocket's
// background reading or its message handler, the finishing of a detached request. `where` says
// what failed ("websocket: message handler failed"), `what` is what escaped it. Called on that
// code's executor, possibly after the server is gone; what it throws is dropped and the failure
// goes to standard error instead.
using UnexpectedHandler = std::function<void(std::string_view where, std::string_view what)>;

// "WHERE: WHAT" and a newline on standard error; the default UnexpectedHandler.
void WriteUnexpectedToStderr(std::string_view where, std::string_view what);

struct ServerOptions {
  // Request line plus headers; larger requests get 431 and the connection is closed.
  std::size_t maxHeaderBytes = 16 * 1024;
  // Request body; larger bodies get 413 and the connection is closed.
  std::size_t maxBodyBytes = 1024 * 1024;
  // A request (head and body) must arrive within this of the connection's start, or of its
  // first byte on a kept-alive connection; else the connection is closed without an answer.
  std::chrono::milliseconds requestTimeout{10000};
  // A kept-alive connection with no new request for this long is closed.
  std::chrono::milliseconds keepAliveIdle{60000};
  // Open connections, taken-over ones included; 0: no cap. A connection accepted at the cap
  // is answered 503 with "Connection: close" and closed at once.
  std::size_t maxConnections = 0;
  // Told how many connections the cap refused since it last spoke: at most once a second,
  // on the server's own strand.
  std::function<void(std::size_t refused)> onRefused;
  // Every failure that escapes the server's own tasks and those of the requests and
  // WebSockets it serves; an empty one writes to standard error as the default does.
  UnexpectedHandler onUnexpected = WriteUnexpectedToStderr;
};

namespace detail {

// The server's onUnexpected, shared by the connections, requests and WebSockets it started,
// which may outlive it; its count lives in the object so that a holder keeps one pointer.
class Reporter : public boost::intrusive_ref_counter<Reporter, boost::thread_safe_counter> {
 public:
  explicit Reporter(UnexpectedHandler handler) : handler_(std::move(handler)) {}

  // Through `reporter`, or on standard error without one (a connection no server started) or
  // when its handler throws.
  static void Report(const Reporter* reporter, std::string_view where,
                     std::string_view what) noexcept;
  static void Report(const Reporter* reporter, std::string_view where,
                     const std::exception_ptr& error) noexcept;

 private:
  UnexpectedHandler handler_;
};

}  // namespace detail

struct ListenAddress {
  std::string host;  // empty: every interface
  std::uint16_t port = 0;
};

// "host:port" with the host optional (":8080"), a bracketed IPv6 host ("[::1]:8080"), or the
// empty text for port 80 on every interface. A text without a port (a bare "8080") is an error.
Result<ListenAddress> ParseListenAddress(std::string_view address);

class Server {
 public:
  // `router` must outlive the server and every connection it serves.
  Server(boost::asio::io_context& io, const Router& router, ServerOptions options = {});
  // Destroy it once Serve has returned or the io_context has stopped.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens at once; fails for a malformed address, an address in use or one the
  // process may not bind.
  Result<> Listen(std::string_view address);
  // The bound port (the chosen one when listening on port 0).
  std::uint16_t Port() const;

  // Accepts connections until accepting fails for good (or Close is called) and returns that
  // failure. Running out of descriptors is waited out, not a failure.
  boost::asio::awaitable<Error> Serve();

  // Stops accepting; Serve then returns. Open connections carry on. Safe from any thread.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Listen, then Serve: returns at once with the listen error for an unusable address, otherwise
// only when serving fails.
boost::asio::awaitable<Error> ListenAndServe(boost::asio::io_context& io, std::string_view address,
                                             const Router& router, ServerOptions options = {});

}  // namespace platform::http
