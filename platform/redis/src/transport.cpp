/*
 * Opens a connection to a Redis server and hands it over ready for commands, along with the
 * settings and error texts it needs. MakeSettings turns the options into shared settings,
 * including the TLS context. Dial then splits the address, builds a plain or TLS stream, connects,
 * has the certificate checked and sends the set-up commands in one write. A timer covers these
 * steps: it shares an Attempt with the coroutine and closes the socket when it fires, so whatever
 * Dial is waiting for fails. Failures after the timer starts leave through one lambda, which stops
 * the timer, closes the transport and picks the error.
 */
#include "transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <string_view>

namespace platform::redis::detail {

namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;
// Operations awaited with this token return their error code as a value instead of throwing it.
constexpr auto UseTuple = asio::as_tuple(asio::use_awaitable);

struct HostPort {
  std::string host;
  std::string port;
  unsigned short portNumber = 0;
};

// Splits at the last colon, so the colons inside a bracketed IPv6 host stay with the host:
// "[::1]:6379" gives host "::1" and port 6379. The brackets go because make_address and the
// certificate check take the bare address.
Result<HostPort> splitAddress(const std::string& address) {
  auto bad = [&] { return Fail("redis: bad address \"" + address + "\"", ErrorKind::Config); };
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return bad();
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return bad();
    host = host.substr(1, host.size() - 2);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole port text must be a number from 1 to 65535. "6379x" stops the parse early, so `end`
  // falls short and the address is refused.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535)
    return bad();
  return HostPort{std::move(host), std::move(port), static_cast<unsigned short>(value)};
}

template <class Stream>
class StreamTransport final : public Transport {
 public:
  template <class... Args>
  explicit StreamTransport(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  Stream& stream() { return stream_; }
  // The TCP socket under either kind of stream, for the steps that TLS does not change:
  // connecting, socket options and closing.
  tcp::socket& socket() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  asio::awaitable<std::pair<error_code, std::size_t>> ReadSome(asio::mutable_buffer b) override {
    auto [ec, n] = co_await stream_.async_read_some(b, UseTuple);
    co_return std::pair{ec, n};
  }

  asio::awaitable<error_code> Write(asio::const_buffer b) override {
    // async_write finishes when the whole buffer is sent or an error occurs, so a success is never
    // a partial write and the count can be dropped.
    auto [ec, n] = co_await asio::async_write(stream_, b, UseTuple);
    co_return ec;
  }

  // Acts on the TCP socket even under TLS, so closing does not wait for a TLS goodbye from the
  // peer. Errors are dropped because the socket may be closed already or not yet connected.
  void Close() override {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

 private:
  Stream stream_;
};

using PlainTransport = StreamTransport<tcp::socket>;
using TlsTransport = StreamTransport<asio::ssl::stream<tcp::socket>>;

// Shared with the deadline's handler, which may run after Dial has returned.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
  // Not owned. Dial's unique_ptr holds the transport, so the handler must look at `done` before it
  // uses this pointer.
  Transport* transport = nullptr;
  bool done = false;
  bool timedOut = false;
};

// Adds the reason for a failed certificate check, which the error code alone does not tell, such
// as a host name mismatch.
std::string tlsFailure(TlsTransport& t, const error_code& ec) {
  std::string text = ec.message();
  long verify = SSL_get_verify_result(t.stream().native_handle());
  if (verify != X509_V_OK) {
    text += " (";
    text += X509_verify_cert_error_string(verify);
    text += ")";
  }
  return text;
}

// AUTH, SELECT and READONLY as the settings ask; their names go to `names`.
std::string setupCommands(const Settings& settings, std::vector<std::string>& names) {
  std::string out;
  const auto& o = settings.options;
  if (!o.password.empty()) {
    names.push_back("AUTH");
    out += o.user.empty() ? EncodeCommand({"AUTH", o.password})
                          : EncodeCommand({"AUTH", o.user, o.password});
  }
  if (settings.selectDb) {
    names.push_back("SELECT");
    out += EncodeCommand({"SELECT", std::to_string(o.db)});
  }
  if (settings.readOnly) {
    names.push_back("READONLY");
    out += EncodeCommand({"READONLY"});
  }
  return out;
}

// A server that vanished without a reset (power loss, a dropped route) is noticed within
// about 30 s: keepalive probes an idle connection, and unacknowledged data gives up in 30 s.
void keepWatch(tcp::socket& socket) {
  const int fd = socket.native_handle();
  // By these numbers the first probe goes out after 10 s of silence and three unanswered ones take
  // 3 x 5 s more, 25 s in all.
  const int on = 1, idle = 10, interval = 5, count = 3;
  const unsigned userTimeoutMs = 30000;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

}  // namespace

Error ServerError(const Reply& reply) {
  return Error(reply.text, ErrorKind::Other);
}

Error IoError(const std::string& address, const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::ssl::error::stream_truncated)
    return Error("redis: " + address + ": connection closed by server", ErrorKind::Io);
  return Error("redis: " + address + ": " + ec.message(), ErrorKind::Io);
}

Result<std::shared_ptr<const Settings>> MakeSettings(Options options, bool cluster) {
  if (options.addresses.empty()) return Fail("redis: no address given", ErrorKind::Config);
  auto s = std::make_shared<Settings>();
  // A cluster client sends READONLY only when it routes randomly, and does not select a database.
  // Elsewhere database 0 needs no SELECT, as a new connection starts there.
  s->readOnly = cluster && options.routeRandomly;
  s->selectDb = !cluster && options.db != 0;
  if (options.tls) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    error_code ec;
    // The roots are loaded here, when the settings are made, and not at each connection.
    ctx->set_default_verify_paths(ec);
    if (ec) return Fail("redis: cannot load trusted roots: " + ec.message(), ErrorKind::Config);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    s->tls = std::move(ctx);
  }
  // Moved last, because the lines above still read `options`.
  s->options = std::move(options);
  return s;
}

void Diagnose(const Settings& settings, std::string_view line) noexcept {
  try {
    if (settings.options.onDiagnostic) {
      settings.options.onDiagnostic(line);
      return;
    }
  } catch (...) {
    // A reporter that fails loses its line; the client goes on.
    return;
  }
  // The view need not end in a null character, so its length is passed along.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

asio::awaitable<Result<std::unique_ptr<Transport>>> Dial(const std::string& address,
                                                         const Settings& settings,
                                                         RespParser& parser) {
  auto hp = splitAddress(address);
  if (!hp) co_return std::unexpected(hp.error());
  auto ex = co_await asio::this_coro::executor;
  const auto timeout = settings.options.connectTimeout;

  std::unique_ptr<Transport> transport;
  PlainTransport* plain = nullptr;
  TlsTransport* tls = nullptr;
  if (settings.tls) {
    auto t = std::make_unique<TlsTransport>(ex, *settings.tls);
    tls = t.get();
    transport = std::move(t);
  } else {
    auto t = std::make_unique<PlainTransport>(ex);
    plain = t.get();
    transport = std::move(t);
  }
  // Set-up needs the concrete stream, while the caller gets only the Transport. This reference
  // stays valid because `transport` owns the stream until Dial ends.
  tcp::socket& socket = tls ? tls->socket() : plain->socket();

  auto attempt = std::make_shared<Attempt>(ex);
  attempt->transport = transport.get();
  attempt->timer.expires_after(timeout);
  attempt->timer.async_wait([attempt](error_code ec) {
    // Cancelling a timer cannot call back a handler that is already queued with success; `done`
    // stops that one from closing a connection Dial has handed over.
    if (ec || attempt->done) return;
    attempt->timedOut = true;
    attempt->resolver.cancel();
    attempt->transport->Close();
  });
  // After a timeout the pending operation reports only that it was aborted, so the error passed in
  // is replaced by one that names the timeout.
  auto finish = [&](Error e) -> Result<std::unique_ptr<Transport>> {
    attempt->done = true;
    attempt->timer.cancel();
    transport->Close();
    if (attempt->timedOut)
      e = Error("redis: " + address + ": connect timed out after " +
                    std::to_string(timeout.count()) + " ms",
                ErrorKind::Timeout);
    return std::unexpected(std::move(e));
  };

  // Resolve and connect.
  error_code ec;
  // An IP literal skips the resolver and later has the certificate checked against the address
  // instead of a name.
  auto ip = asio::ip::make_address(hp->host, ec);
  const bool isIp = !ec;
  if (isIp) {
    std::array<tcp::endpoint, 1> eps{tcp::endpoint(ip, hp->portNumber)};
    std::tie(ec, std::ignore) = co_await asio::async_connect(socket, eps, UseTuple);
  } else {
    auto [rec, results] = co_await attempt->resolver.async_resolve(hp->host, hp->port, UseTuple);
    if (rec)
      co_return finish(
          Error("redis: cannot resolve " + address + ": " + rec.message(), ErrorKind::Io));
    std::tie(ec, std::ignore) = co_await asio::async_connect(socket, results, UseTuple);
  }
  if (ec) co_return finish(IoError(address, ec));
  // Without this, Nagle's algorithm could hold back a small command while earlier data is
  // unacknowledged.
  socket.set_option(tcp::no_delay(true), ec);
  keepWatch(socket);

  if (tls) {
    SSL* ssl = tls->stream().native_handle();
    // The certificate must name the host we asked for; an IP literal gets no SNI.
    const bool named = isIp ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), hp->host.c_str())
                            : SSL_set_tlsext_host_name(ssl, hp->host.c_str()) &&
                                  SSL_set1_host(ssl, hp->host.c_str());
    if (!named)
      co_return finish(Error("redis: cannot check the certificate of " + address, ErrorKind::Io));
    auto [hec] = co_await tls->stream().async_handshake(asio::ssl::stream_base::client, UseTuple);
    if (hec)
      co_return finish(
          Error("redis: TLS handshake with " + address + " failed: " + tlsFailure(*tls, hec),
                ErrorKind::Io));
  }

  // Set-up commands, pipelined.
  std::vector<std::string> names;
  // Kept in a named local because asio::buffer only points at the bytes, which must live until the
  // write ends.
  const std::string out = setupCommands(settings, names);
  if (!names.empty()) {
    if (auto wec = co_await transport->Write(asio::buffer(out)); wec)
      co_return finish(IoError(address, wec));
    std::array<char, 4096> buf;
    // Replies come in the order of the commands. With a password and database 3 the names are AUTH
    // and SELECT, so a wrong password fails on the first reply as "redis: AUTH: ...".
    for (const auto& name : names) {
      // One read may bring several replies or part of one, so the parser is asked before each
      // read.
      while (!parser.HasReply()) {
        auto [rec, n] = co_await transport->ReadSome(asio::buffer(buf));
        if (rec) co_return finish(IoError(address, rec));
        if (auto r = parser.Feed(std::string_view(buf.data(), n)); !r) co_return finish(r.error());
      }
      Reply reply = parser.TakeReply();
      if (reply.IsError())
        co_return finish(Error("redis: " + name + ": " + reply.text, ErrorKind::Other));
    }
  }
  // The timer may fire just after the last operation succeeded; the transport is closed by then
  // and must not be returned. The empty error is replaced by the timeout text.
  if (attempt->timedOut) co_return finish(Error());
  attempt->done = true;
  attempt->timer.cancel();
  co_return std::move(transport);
}

}  // namespace platform::redis::detail
