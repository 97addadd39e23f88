// What the router, the server and the WebSocket upgrade share about a connection and its
// request context, kept out of the public headers.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/http/context.h"
#include "platform/http/router.h"

namespace platform::http::detail {

// Every connection runs on a strand of its own; typed rather than any_io_executor, which keeps
// the socket, its timers and each pending operation smaller.
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;

struct TakenOverConnection {
  Socket socket;
  // Bytes the client sent after its request, already read by the server or waiting in the
  // kernel.
  std::size_t extraBytes = 0;
  // Counts the connection as open against the server's cap while held.
  std::shared_ptr<void> lease;
};

class ConnectionAccess {
 public:
  // Hands the socket over and releases the connection's HTTP parser and buffers. Fails once
  // the response was committed or the connection was already taken over.
  virtual Result<TakenOverConnection> TakeOver(Context& ctx) = 0;

 protected:
  ~ConnectionAccess() = default;
};

struct ContextAccess {
  static std::shared_ptr<Context> Make(Request request, std::string remoteIp,
                                       std::uint16_t remotePort, ConnectionAccess* connection) {
    return std::shared_ptr<Context>(
        new Context(std::move(request), std::move(remoteIp), remotePort, connection));
  }
  // The chain has returned: a detached request now belongs to its task alone.
  static void ChainReturned(Context& ctx) {
    ctx.chainReturned_ = true;
    if (ctx.detached_) ctx.connection_ = nullptr;
  }
  // Steps through a chain from outside a coroutine of the router's, so that the server's own
  // coroutine runs the outermost loop.
  static void Begin(Context& ctx, const std::vector<Handler>* chain) {
    ctx.chain_ = chain;
    ctx.index_ = 0;
  }
  static const Handler* Current(const Context& ctx) {
    return ctx.index_ < ctx.chain_->size() ? &(*ctx.chain_)[ctx.index_] : nullptr;
  }
  static void Advance(Context& ctx) { ++ctx.index_; }
  static ConnectionAccess* Connection(Context& ctx) { return ctx.connection_; }
  static void MarkTakenOver(Context& ctx) {
    ctx.takenOver_ = true;
    ctx.committed_ = true;
  }
  static const std::vector<std::pair<std::string, std::string>>& ResponseHeaders(
      const Context& ctx) {
    return ctx.responseHeaders_;
  }
  static const std::string& Body(const Context& ctx) { return ctx.body_; }
};

struct RouterAccess {
  // Picks the request's chain and starts it; nothing when the redirect already answered.
  static const std::vector<Handler>* Select(const Router& router, Context& ctx, bool& notFound) {
    const std::vector<Handler>* chain = router.select(ctx, notFound);
    if (chain != nullptr) ContextAccess::Begin(ctx, chain);
    return chain;
  }
  static void Finish(Context& ctx, bool notFound) { Router::finish(ctx, notFound); }
};

}  // namespace platform::http::detail
