// A whole inbound WebSocket byte stream, read by the server's own reader over a socket pair
// with the hub's settings: 4096-byte messages, background reading; the read buffer size is the
// fuzzer's choice so that frames split at every place.
//
// Properties, against a plain reading of the bytes by RFC 6455 as this server applies it
// (no extensions, clients mask, a close payload of fewer than two bytes carries no code):
// the same messages, pongs and end of reading; the same frames written back (a pong per ping
// with its payload; a close echoing the code, 1009 for an oversized message before its
// payload, 1002 with a UTF-8 reason for a framing violation); no message over the limit.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connection_access.h"
#include "fuzz_support.h"
#include "platform/http/context.h"
#include "platform/http/websocket.h"

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

constexpr std::size_t ReadLimit = 4096;  // the hub's maxInboundMessageBytes

struct Outcome {
  std::vector<http::Message> messages;
  std::vector<std::string> pongsReceived;
  std::vector<std::string> pongsSent;
  http::ReadFailure failure = http::ReadFailure::ConnectionLost;
  int closeCode = 0;
  // The close frame written back: its code (1005 for an empty payload), none when not sent.
  std::optional<int> closeSent;
  std::string closeReason;
};

// ----- the plain reading

bool validCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

Outcome expected(std::string_view in) {
  Outcome out;
  std::size_t pos = 0;
  bool fragmented = false;
  std::uint64_t total = 0;
  http::Message message;
  auto protocolError = [&] {
    out.failure = http::ReadFailure::ProtocolViolation;
    out.closeSent = 1002;
    return out;
  };
  for (;;) {
    if (in.size() - pos < 2) return out;  // the stream ends: connection lost
    const auto b0 = static_cast<std::uint8_t>(in[pos]);
    const auto b1 = static_cast<std::uint8_t>(in[pos + 1]);
    const bool fin = b0 & 0x80;
    const unsigned op = b0 & 0x0f;
    const unsigned len7 = b1 & 0x7f;
    const bool control = op >= 8;
    if ((b0 & 0x70) || !(b1 & 0x80)) return protocolError();
    if (control && (op > 10 || !fin || len7 > 125)) return protocolError();
    if (!control && (op > 2 || (op == 0) != fragmented)) return protocolError();
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    if (in.size() - pos < 2 + ext + 4) return out;
    std::uint64_t len = len7;
    if (ext > 0) {
      len = 0;
      for (std::size_t i = 0; i < ext; ++i)
        len = len * 256 + static_cast<std::uint8_t>(in[pos + 2 + i]);
      if (len > 0x7fffffffffffffffu) return protocolError();
    }
    const std::size_t maskAt = pos + 2 + ext;
    pos = maskAt + 4;
    if (!control) {
      total += len;
      if (total > ReadLimit) {
        out.failure = http::ReadFailure::LimitExceeded;
        out.closeSent = 1009;
        return out;
      }
    }
    if (in.size() - pos < len) return out;
    std::string payload;
    for (std::size_t i = 0; i < len; ++i) {
      payload += static_cast<char>(in[pos + i] ^ in[maskAt + i % 4]);
    }
    pos += len;
    if (!control) {
      if (op != 0) message.type = op == 1 ? http::MessageType::Text : http::MessageType::Binary;
      message.data += payload;
      fragmented = !fin;
      if (fin) {
        out.messages.push_back(std::move(message));
        message = {};
        total = 0;
      }
    } else if (op == 9) {
      out.pongsSent.push_back(payload);
    } else if (op == 10) {
      out.pongsReceived.push_back(payload);
    } else {
      int code = 1005;
      if (payload.size() >= 2) {
        code = static_cast<std::uint8_t>(payload[0]) * 256 + static_cast<std::uint8_t>(payload[1]);
        if (!validCloseCode(code) || !fuzz::IsWellFormedUtf8(payload.substr(2))) {
          return protocolError();
        }
      }
      out.failure = http::ReadFailure::CloseReceived;
      out.closeCode = code;
      out.closeSent = code;
      return out;
    }
  }
}

// ----- the server's reader

// Hands the socket over as the HTTP server's connection does.
class Handover final : public http::detail::ConnectionAccess {
 public:
  explicit Handover(http::detail::Socket socket) : socket_(std::move(socket)) {}
  platform::Result<http::detail::TakenOverConnection> TakeOver(http::Context& ctx) override {
    http::detail::ContextAccess::MarkTakenOver(ctx);
    return http::detail::TakenOverConnection{std::move(socket_), 0};
  }

 private:
  http::detail::Socket socket_;
};

asio::awaitable<void> serve(http::Context* ctx, std::size_t readBufferSize,
                            std::optional<http::WebSocket>* held, Outcome* got, bool* ended) {
  auto ws = co_await http::Upgrade(*ctx, http::UpgradeOptions{readBufferSize});
  FUZZ_CHECK(ws.has_value());
  auto executor = ws->GetExecutor();
  ws->SetReadLimit(ReadLimit);
  ws->SetPongHandler([got](std::string_view p) { got->pongsReceived.emplace_back(p); });
  ws->StartReading(
      [got](http::Message m) -> asio::awaitable<void> {
        got->messages.push_back(std::move(m));
        co_return;
      },
      [got, ended, held, executor](const http::ReadError& e) {
        FUZZ_CHECK(!*ended);
        *ended = true;
        got->failure = e.failure;
        got->closeCode = e.closeCode;
        // Closing ends the peer's reading of the replies, and with it the run.
        asio::post(executor, [held] { held->reset(); });
      });
  held->emplace(std::move(*ws));
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    FUZZ_CHECK(n > 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The frames the server wrote back, into got's pongsSent and closeSent.
void readReplies(std::string_view bytes, Outcome& got) {
  const auto headEnd = bytes.find("\r\n\r\n");
  FUZZ_CHECK(headEnd != std::string_view::npos);
  FUZZ_CHECK(bytes.starts_with("HTTP/1.1 101 "));
  bytes.remove_prefix(headEnd + 4);
  while (!bytes.empty()) {
    FUZZ_CHECK(!got.closeSent);  // nothing follows a close
    FUZZ_CHECK(bytes.size() >= 2);
    const auto b0 = static_cast<std::uint8_t>(bytes[0]);
    const auto b1 = static_cast<std::uint8_t>(bytes[1]);
    FUZZ_CHECK(b1 < 126);  // control frames only, never masked
    FUZZ_CHECK(bytes.size() >= 2u + b1);
    const std::string payload(bytes.substr(2, b1));
    bytes.remove_prefix(2u + b1);
    if (b0 == 0x8a) {
      got.pongsSent.push_back(payload);
    } else {
      FUZZ_CHECK(b0 == 0x88);
      if (payload.empty()) {
        got.closeSent = 1005;
        continue;
      }
      FUZZ_CHECK(payload.size() >= 2);
      const int code =
          static_cast<std::uint8_t>(payload[0]) * 256 + static_cast<std::uint8_t>(payload[1]);
      got.closeSent = code;
      got.closeReason = payload.substr(2);
    }
  }
}

Outcome actual(std::string_view in, std::size_t readBufferSize) {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  Outcome got;
  std::string replies;
  {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    http::detail::Socket socket(strand);
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    Handover handover(std::move(socket));
    auto request = http::Request::Make("GET", "/ws", 1,
                                       {{"Host", "display.test"},
                                        {"Connection", "Upgrade"},
                                        {"Upgrade", "websocket"},
                                        {"Sec-WebSocket-Version", "13"},
                                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    FUZZ_CHECK(request.has_value());
    auto ctx =
        http::detail::ContextAccess::Make(std::move(*request), "127.0.0.1", 40000, &handover);

    writeAll(fds[1], in);
    ::shutdown(fds[1], SHUT_WR);

    // The peer reads the replies as they come, as a client would; a pong the server cannot
    // write in time is dropped, and that is not what is tested here.
    asio::posix::stream_descriptor peer(io, fds[1]);
    std::array<char, 4096> buffer;
    std::function<void()> drain = [&] {
      peer.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
        replies.append(buffer.data(), n);
        if (!ec) drain();
      });
    };
    drain();

    std::optional<http::WebSocket> held;
    bool ended = false;
    asio::co_spawn(strand, serve(ctx.get(), readBufferSize, &held, &got, &ended), asio::detached);
    io.run();
    FUZZ_CHECK(ended);
    FUZZ_CHECK(!held.has_value());
  }
  readReplies(replies, got);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Well within what a socket pair holds unread, so that writing never waits.
  if (size > 64 * 1024) return -1;
  fuzz::Input in(data, size);
  static constexpr std::size_t bufferSizes[] = {16, 17, 23, 64, 125, 1024, 4096};
  const std::size_t bufferSize = bufferSizes[in.Byte() % std::size(bufferSizes)];
  const std::string_view stream = in.Rest();

  const Outcome want = expected(stream);
  const Outcome got = actual(stream, bufferSize);

  FUZZ_CHECK(got.messages.size() == want.messages.size());
  for (std::size_t i = 0; i < got.messages.size(); ++i) {
    FUZZ_CHECK(got.messages[i].data.size() <= ReadLimit);
    FUZZ_CHECK(got.messages[i].type == want.messages[i].type);
    FUZZ_CHECK(got.messages[i].data == want.messages[i].data);
  }
  FUZZ_CHECK(got.pongsReceived == want.pongsReceived);
  FUZZ_CHECK(got.pongsSent == want.pongsSent);
  FUZZ_CHECK(got.failure == want.failure);
  FUZZ_CHECK(got.closeCode == want.closeCode);
  FUZZ_CHECK(got.closeSent == want.closeSent);
  // Only a framing violation is answered with a reason; a received code is echoed bare.
  if (want.failure == http::ReadFailure::ProtocolViolation) {
    FUZZ_CHECK(!got.closeReason.empty() && fuzz::IsWellFormedUtf8(got.closeReason));
  } else {
    FUZZ_CHECK(got.closeReason.empty());
  }
  return 0;
}
