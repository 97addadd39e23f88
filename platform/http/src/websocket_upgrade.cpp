// The upgrade: the checks of the opening handshake in their order, the take-over of the
// request's connection and the 101 answer, then the connection that serves the WebSocket.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include "connection_access.h"
#include "handshake.h"
#include "platform/http/context.h"
#include "websocket_impl.h"

namespace platform::http {

namespace asio = boost::asio;
using boost::system::error_code;

// Until the take-over succeeds, a failure is answered over HTTP through ctx as well as returned.
// Afterwards the socket belongs to this coroutine, so a failure closes it and is only returned.
asio::awaitable<Result<WebSocket>> Upgrade(Context& ctx, UpgradeOptions options) {
  const Request& req = ctx.Req();
  // The reason goes to the caller alone; the client gets just the status text. The version header
  // tells it which protocol version to retry with.
  auto refuse = [&ctx](int status, std::string reason) -> Result<WebSocket> {
    ctx.SetHeader("Content-Type", "text/plain; charset=utf-8");
    ctx.SetHeader("Sec-Websocket-Version", "13");
    ctx.SetHeader("X-Content-Type-Options", "nosniff");
    ctx.Data(status, "text/plain; charset=utf-8", std::string(StatusText(status)) + "\n");
    return Fail("websocket: " + reason, ErrorKind::Protocol);
  };

  // Connection is a list, as in "keep-alive, Upgrade", so one token is looked for instead of
  // comparing the whole value.
  if (!detail::TokenListContains(req, "Connection", "upgrade")) {
    co_return refuse(400,
                     "the client is not using the websocket protocol: 'upgrade' token not found in "
                     "'Connection' header");
  }
  if (!detail::TokenListContains(req, "Upgrade", "websocket")) {
    co_return refuse(400,
                     "the client is not using the websocket protocol: 'websocket' token not found "
                     "in 'Upgrade' header");
  }
  // Comes after the token checks, so a plain POST without them gets 400, not 405.
  if (req.Method() != "GET") co_return refuse(405, "request method is not GET");
  if (!detail::TokenListContains(req, "Sec-Websocket-Version", "13")) {
    co_return refuse(400, "unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (!detail::CheckSameOrigin(req)) {
    co_return refuse(403, "request origin not allowed by the same-origin rule");
  }
  std::string_view key = req.Header("Sec-Websocket-Key");
  // Sixteen bytes make 24 Base64 characters, the last two being "==".
  if (!detail::IsValidChallengeKey(key)) {
    co_return refuse(400,
                     "'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte length");
  }

  detail::ConnectionAccess* connection = detail::ContextAccess::Connection(ctx);
  if (connection == nullptr) co_return refuse(500, "the connection cannot be taken over");
  auto taken = connection->TakeOver(ctx);
  if (!taken) co_return refuse(500, taken.error().message);

  detail::Socket socket = std::move(taken->socket);
  // A client has to wait for the 101 before sending frames, so bytes already read past the request
  // end the connection without an answer.
  if (taken->extraBytes > 0) {
    error_code ec;
    socket.close(ec);
    co_return Fail("websocket: client sent data before handshake is complete", ErrorKind::Protocol);
  }

  // Kept in a local because the write only refers to its bytes, which must live until it
  // completes.
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      detail::WebSocketAcceptKey(key) + "\r\n\r\n";
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    error_code ignored;
    socket.close(ignored);
    co_return Fail("websocket: " + ec.message(), ErrorKind::Io);
  }
  // Held by shared_ptr because the write path calls shared_from_this.
  co_return detail::WebSocketImpl::Handle(std::make_shared<detail::WebSocketImpl>(
      std::move(socket), options.readBufferSize, std::move(taken->lease),
      boost::intrusive_ptr<const detail::Reporter>(detail::ReporterAccess::Of(ctx))));
}

}  // namespace platform::http
