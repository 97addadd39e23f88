// slideshow-display: a display client for operators and tests. It connects like a screen does,
// over ws:// or over wss:// (TLS, as through a load balancer that ends it), prints what the
// service sends, and can report download progress.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "display_options.h"
#include "platform/env/env.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "redis/redis_const.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TLSSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Each co_await made with this token returns its error code as the first tuple element instead of
// throwing, so the coroutines can test finishing_ before they judge the error.
constexpr auto UseTuple = asio::as_tuple(asio::use_awaitable);
// Bounds connecting and the handshake when no --timeout is shorter.
constexpr auto ConnectLimit = 30s;
// How long our close frame may wait for the service's answer.
constexpr auto CloseLimit = 3s;

const char* typeName(std::int64_t type) {
  switch (type) {
    case slideshow::redis::REDIS_SOCKET_MESSAGE_CLIENT_STATUS_UPDATE:
      return "REDIS_SOCKET_MESSAGE_CLIENT_STATUS_UPDATE";
    case slideshow::redis::REDIS_SOCKET_MESSAGE_SET_SLIDESHOW:
      return "REDIS_SOCKET_MESSAGE_SET_SLIDESHOW";
    case slideshow::redis::REDIS_SOCKET_MESSAGE_CLIENT_DELETE:
      return "REDIS_SOCKET_MESSAGE_CLIENT_DELETE";
    case slideshow::redis::REDIS_SOCKET_MESSAGE_LIVE_QUEUE_SNAPSHOT:
      return "REDIS_SOCKET_MESSAGE_LIVE_QUEUE_SNAPSHOT";
    case slideshow::redis::REDIS_SOCKET_MESSAGE_CLIENT_DOWNLOAD_PROGRESS:
      return "REDIS_SOCKET_MESSAGE_CLIENT_DOWNLOAD_PROGRESS";
    default:
      return "unknown type";
  }
}

// Adds a likely cause to the bare HTTP status, then whatever body the service sent. A status
// without its own case still gets the full line, with "unexpected answer" as the cause.
std::string refusalText(const websocket::response_type& res) {
  const unsigned status = res.result_int();
  std::string why;
  switch (status) {
    case 400:
      why = "no token, a blank token, or a malformed WebSocket request";
      break;
    case 401:
      why = "the token is unknown";
      break;
    case 403:
      why = "the Origin does not match the host";
      break;
    case 404:
      why = "nothing there; the service listens on /slideshow/connect";
      break;
    case 500:
      why = "the service failed while checking the token";
      break;
    default:
      why = "unexpected answer";
  }
  std::string text =
      fmt::format("the service refused the upgrade: HTTP {} {} ({})", status, res.reason(), why);
  std::string_view body = res.body();
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  if (!body.empty()) {
    // Limits how much of an error page reaches the terminal: a body of 450 bytes shows its first
    // 400 and then "...", one of exactly 400 is shown whole.
    constexpr std::size_t shown = 400;
    text += fmt::format("; body: {}{}", body.substr(0, shown), body.size() > shown ? "..." : "");
  }
  return text;
}

// The body travels as JSON text inside a JSON string, so two writers are needed: the first builds
// the object with "progress", the second escapes that text as the value of "body". printMessage
// expects the same nesting in what it receives.
std::string progressMessage(double progress) {
  std::string body;
  platform::json::Writer bodyWriter(body);
  bodyWriter.BeginObject().Key("progress");
  bodyWriter.Double(progress);  // finite: the options refuse anything else
  bodyWriter.EndObject();
  std::string out;
  platform::json::Writer(out)
      .BeginObject()
      .Key("messageType")
      .Int(slideshow::redis::REDIS_SOCKET_MESSAGE_CLIENT_DOWNLOAD_PROGRESS)
      .Key("body")
      .String(body)
      .EndObject();
  return out;
}

// OpenSSL's reason without the library name Asio appends to it.
std::string sslReason(const beast::error_code& ec) {
  // Only codes of the SSL category are OpenSSL error numbers, so only they may be looked up there.
  // The lookup gives null for a code without a known reason, and the general message is used then.
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
      return reason;
    }
  }
  return ec.message();
}

// A refused certificate also says why it was refused.
std::string tlsFailureText(SSL* ssl, const beast::error_code& ec) {
  std::string text = sslReason(ec);
  // The handshake error alone says little more than that verification failed. The verify result
  // holds the precise cause, such as an expired certificate, and stays X509_V_OK when the failure
  // had nothing to do with the certificate.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
  return text;
}

// The system's CA store, or the --ca file alone.
platform::Result<> trust(asio::ssl::context& tls, const std::optional<std::string>& caFile) {
  // Makes the handshake fail when the service's certificate does not verify. The match with the
  // host name is set up separately, for each connection, in tlsHandshake.
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::error_code ec;
  if (!caFile) {
    tls.set_default_verify_paths(ec);
    if (ec) return platform::Fail("cannot load the system's CA certificates: " + sslReason(ec));
    return {};
  }
  // Opened first, so that a missing or unreadable file gets the system's reason.
  if (!std::ifstream(*caFile)) {
    return platform::Fail(fmt::format("--ca {}: {}", *caFile, std::strerror(errno)));
  }
  // The system's store is not loaded on this path, so a service whose certificate chains to a
  // public CA is refused unless that CA is in the file.
  tls.load_verify_file(*caFile, ec);
  if (ec) {
    return platform::Fail(
        fmt::format("--ca {}: no readable CA certificate in it ({})", *caFile, sslReason(ec)));
  }
  return {};
}

// The URL as connected, followed by the address a host name resolved to.
std::string connectedText(const tools::WsUrl& url, const tcp::endpoint& peer) {
  std::string text = url.Normalized();
  beast::error_code ec;
  const auto literal = asio::ip::make_address(url.host, ec);
  if (ec || literal != peer.address()) {
    const std::string address = peer.address().to_string();
    text += fmt::format(" ({}:{})", peer.address().is_v6() ? "[" + address + "]" : address,
                        peer.port());
  }
  return text;
}

// Runs one connection as a few cooperating coroutines: session connects and reads, writer sends,
// deadline and watchSignals wait for a reason to stop. They share the flags below without locks
// because one thread runs the io_context. Whichever first has an outcome calls finish, which wakes
// the others; after each wait they check finishing_, since it may have changed while they were
// suspended.
template <class Socket>
class Display {
 public:
  static constexpr bool IsTLS = std::is_same_v<Socket, TLSSocket>;

  // The TLS socket also takes the TLS context.
  template <class... SocketArgs>
  Display(asio::io_context& ioc, tools::DisplayOptions options, SocketArgs&... socketArgs)
      : o_(std::move(options)),
        resolver_(ioc),
        ws_(ioc, socketArgs...),
        deadline_(ioc),
        writerWake_(ioc),
        writerDone_(ioc),
        hardStop_(ioc),
        signals_(ioc, SIGINT, SIGTERM) {}

  // Meaningful once Run has completed; until finish is called it holds the initial
  // ExitConnectionEnded.
  int ExitCode() const { return exitCode_; }
  const std::string& Note() const { return note_; }

  asio::awaitable<void> Run() {
    auto ex = co_await asio::this_coro::executor;
    // Started before session, so --timeout also counts the time spent on resolving, connecting and
    // the handshakes.
    if (o_.timeout) asio::co_spawn(ex, deadline(), asio::detached);
    asio::co_spawn(ex, watchSignals(), asio::detached);
    co_await session();
    // Has no effect when the outcome is already decided, because finish keeps the first one.
    finish(tools::ExitConnectionEnded, "connection ended");
    // The writer may still be exchanging close frames, and closing the socket now would cut that
    // off. hardStop_ must stay armed during this wait, since it is what ends a close that gets no
    // answer.
    if (writerRunning_) co_await writerDone_.async_wait(UseTuple);
    hardStop_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  // Takes the connection through resolve, connect, optional TLS and the WebSocket upgrade, then
  // reads until an error. Where a step returns with finishing_ set, the error is usually the
  // result of our own shutdown, so it is not reported.
  asio::awaitable<void> session() {
    const std::string endpoint = fmt::format("{}:{}", o_.endpoint.host, o_.endpoint.port);
    auto [resolveError, results] =
        co_await resolver_.async_resolve(o_.endpoint.host, o_.endpoint.port, UseTuple);
    if (finishing_) co_return;
    if (resolveError) {
      finish(tools::ExitConnectionEnded,
             fmt::format("cannot resolve {}: {}", o_.endpoint.host, resolveError.message()));
      co_return;
    }
    auto& stream = beast::get_lowest_layer(ws_);
    // One limit of 30 s covers the TCP connect and the TLS handshake together: if connecting takes
    // 10 s, 20 s remain for TLS.
    stream.expires_after(ConnectLimit);
    auto [connectError, ep] = co_await stream.async_connect(results, UseTuple);
    if (finishing_) co_return;
    if (connectError) {
      finish(tools::ExitConnectionEnded,
             fmt::format("cannot connect to {}: {}", endpoint, connectError.message()));
      co_return;
    }
    if constexpr (IsTLS) {
      if (!co_await tlsHandshake(endpoint)) co_return;
    }
    // From here the WebSocket layer keeps its own time limits. The earlier expiry, left in place,
    // would break a healthy session 30 s after it began connecting.
    stream.expires_never();

    // The limit applies to the opening and closing handshakes. There is no idle limit and we send
    // no pings of our own, so a service that stays silent for hours does not end the session.
    websocket::stream_base::timeout limits{ConnectLimit, websocket::stream_base::none(), false};
    ws_.set_option(limits);
    // Beast calls this while it builds the upgrade request, so it has to be set before
    // async_handshake.
    ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "slideshow-display");
      if (o_.sendToken) req.set("slideshowAuth", o_.token);
      if (o_.origin) req.set(beast::http::field::origin, *o_.origin);
    }));
    // Beast answers pings itself and calls this only while a read is in progress, which the loop
    // below provides. The callback just reports them.
    ws_.control_callback([this](websocket::frame_type kind, std::string_view) {
      if (kind == websocket::frame_type::ping && o_.showPings) {
        std::fprintf(stderr, "slideshow-display: ping from the service\n");
      }
    });
    websocket::response_type res;
    const std::string host = o_.endpoint.HostHeader();
    auto [handshakeError] = co_await ws_.async_handshake(res, host, o_.endpoint.target, UseTuple);
    if (finishing_) co_return;
    // The service answered with HTTP but did not switch protocols. The response was kept in res,
    // so its status and body can be quoted, and this case gets an exit status of its own.
    if (handshakeError == websocket::error::upgrade_declined) {
      finish(tools::ExitRefused, refusalText(res));
      co_return;
    }
    if (handshakeError) {
      finish(tools::ExitConnectionEnded, fmt::format("WebSocket handshake with {} failed: {}",
                                                     endpoint, handshakeError.message()));
      co_return;
    }
    // From now on finish closes with a close frame instead of dropping the socket, so this must
    // not be set before the upgrade has succeeded.
    connected_ = true;
    ws_.text(true);
    std::fprintf(stderr, "slideshow-display: connected to %s\n",
                 connectedText(o_.endpoint, ep).c_str());

    // Both lines come before the spawn: the flag tells Run that there is a writer to wait for, and
    // the expiry keeps that wait from completing at once, so that only the writer's cancel ends
    // it.
    writerRunning_ = true;
    writerDone_.expires_at(asio::steady_timer::time_point::max());
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, writer(), asio::detached);

    beast::flat_buffer buffer;
    beast::error_code readError;
    // Reading goes on after finish, because the service's close answer has to be read too.
    // Messages that still arrive then are neither printed nor counted.
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, UseTuple);
      if (ec) {
        readError = ec;
        break;
      }
      if (!finishing_) {
        printMessage(ws_.got_text(), beast::buffers_to_string(buffer.data()));
        ++received_;
        // With --count 3 the third message makes received_ 3 and ends the run. The loop itself
        // continues until the closing connection makes the read fail.
        if (o_.count && received_ >= *o_.count) {
          finish(tools::ExitDone, fmt::format("received {} messages", received_));
        }
      }
      // async_read appends to the buffer, so without this the next message would be printed with
      // the previous one in front of it.
      buffer.consume(buffer.size());
    }
    if (finishing_) co_return;
    // This error means that a close frame came, so its code and reason are available: code 1001
    // with the reason "bye" prints "close code 1001: bye", without a reason just "close code
    // 1001".
    if (readError == websocket::error::closed) {
      const auto& reason = ws_.reason();
      finish(tools::ExitConnectionEnded,
             fmt::format("the service closed the session (close code {}{}{})",
                         static_cast<unsigned>(reason.code), reason.reason.empty() ? "" : ": ",
                         std::string_view(reason.reason.data(), reason.reason.size())));
    } else {
      finish(tools::ExitConnectionEnded,
             fmt::format("the connection ended without a close frame: {}", readError.message()));
    }
  }

  // Names the host for SNI and for the certificate check (an IP literal gets no SNI), then
  // shakes hands; false when it failed and the outcome is decided.
  asio::awaitable<bool> tlsHandshake(const std::string& endpoint) {
    auto& tls = ws_.next_layer();
    SSL* ssl = tls.native_handle();
    const std::string& host = o_.endpoint.host;
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    // Chain verification alone would accept any certificate from a trusted CA, whatever host it
    // was issued for. These calls make the name or IP address part of the verification, so they
    // must come before the handshake.
    const bool named = !ec ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                           : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                                 SSL_set1_host(ssl, host.c_str()) == 1;
    if (!named) {
      finish(tools::ExitTLSFailed, fmt::format("cannot check a certificate for {}", host));
      co_return false;
    }
    auto [handshakeError] = co_await tls.async_handshake(asio::ssl::stream_base::client, UseTuple);
    if (finishing_) co_return false;
    if (handshakeError) {
      // Running out of time is a connection failure like any other, not a TLS verdict.
      const int code = handshakeError == beast::error::timeout ? tools::ExitConnectionEnded
                                                               : tools::ExitTLSFailed;
      finish(code, fmt::format("TLS handshake with {} failed: {}", endpoint,
                               tlsFailureText(ssl, handshakeError)));
      co_return false;
    }
    co_return true;
  }

  // The only coroutine that writes: progress reports, then our close frame.
  asio::awaitable<void> writer() {
    // A WebSocket stream allows one write at a time, so reports and the close frame go out in
    // sequence from here. The first report is sent at once; each later one follows the interval
    // after the previous write completed.
    if (o_.progress) {
      const std::string message = progressMessage(*o_.progress);
      for (;;) {
        auto [ec, n] = co_await ws_.async_write(asio::buffer(message), UseTuple);
        if (finishing_) break;
        if (ec) {
          finish(tools::ExitConnectionEnded,
                 fmt::format("sending the progress report failed: {}", ec.message()));
          break;
        }
        std::fprintf(stderr, "slideshow-display: sent %s\n", message.c_str());
        if (!o_.progressEvery) break;
        writerWake_.expires_after(*o_.progressEvery);
        // The wait ends either because the interval passed or because finish cancelled it; the
        // check below tells the two apart.
        co_await writerWake_.async_wait(UseTuple);
        if (finishing_) break;
      }
    }
    // With no reports left to send, the writer sleeps until finish cancels the timer. Testing the
    // flag before waiting matters: a cancel that came earlier found no wait to end and would be
    // missed.
    while (!finishing_) {
      writerWake_.expires_at(asio::steady_timer::time_point::max());
      co_await writerWake_.async_wait(UseTuple);
    }
    // The stream is no longer open when the service closed first or the connection failed, and
    // then there is nobody to send a close frame to.
    if (ws_.is_open()) {
      const websocket::close_reason normal(websocket::close_code::normal);
      co_await ws_.async_close(normal, UseTuple);
    }
    // The flag is cleared before the cancel. Run either sees it false and does not wait, or is
    // already waiting and gets woken.
    writerRunning_ = false;
    writerDone_.cancel();
  }

  asio::awaitable<void> deadline() {
    deadline_.expires_after(*o_.timeout);
    auto [ec] = co_await deadline_.async_wait(UseTuple);
    // An error means that finish cancelled the timer because something else ended the run.
    if (ec || finishing_) co_return;
    const double seconds = std::chrono::duration<double>(*o_.timeout).count();
    // The same timeout has three meanings. With --timeout 5 --count 3 and 2 messages received it
    // is a failure, "timed out after 5 s with 2 of 3 messages"; without --count it is a normal end
    // with status 0.
    if (!connected_) {
      finish(tools::ExitConnectionEnded,
             fmt::format("timed out after {} s while connecting", seconds));
    } else if (o_.count) {
      finish(tools::ExitConnectionEnded, fmt::format("timed out after {} s with {} of {} messages",
                                                     seconds, received_, *o_.count));
    } else {
      finish(tools::ExitDone,
             fmt::format("stopped after {} s with {} messages", seconds, received_));
    }
  }

  asio::awaitable<void> watchSignals() {
    // If finish ran before this coroutine got its first turn, its cancel had no wait to end, and
    // waiting now would be pointless.
    if (finishing_) co_return;
    auto [ec, signal] = co_await signals_.async_wait(UseTuple);
    if (ec || finishing_) co_return;
    // The signal set stays registered after this, so a second Ctrl-C does not kill the process
    // while the close frame is exchanged; CloseLimit bounds that phase.
    finish(tools::ExitDone,
           fmt::format("stopped by signal {} after {} messages", signal, received_));
  }

  // The first call decides the outcome; it then winds everything down.
  void finish(int code, std::string note) {
    if (finishing_) return;
    // Set before anything is cancelled, so that each coroutine woken by the steps below finds the
    // decision already made.
    finishing_ = true;
    exitCode_ = code;
    note_ = std::move(note);
    beast::error_code ignored;
    deadline_.cancel();
    signals_.cancel(ignored);
    // Without a WebSocket session there is no close frame to send. Cancelling the resolver and
    // closing the socket makes the pending step fail, and session then returns.
    if (!connected_) {
      resolver_.cancel();
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    writerWake_.cancel();
    // A service that never answers our close frame must not keep us waiting.
    hardStop_.expires_after(CloseLimit);
    // Closing the socket makes the pending read and close fail, which lets session and writer end.
    // When Run cancels the timer first, ec is set and nothing is closed here.
    hardStop_.async_wait([this](beast::error_code ec) {
      beast::error_code ignore;
      if (!ec) beast::get_lowest_layer(ws_).socket().close(ignore);
    });
  }

  void printMessage(bool text, const std::string& data) {
    if (!text) {
      std::printf("(binary message, %zu bytes)\n", data.size());
      std::fflush(stdout);
      return;
    }
    printLine("", data);
    if (!o_.raw) {
      std::int64_t type = 0;
      std::string body;
      auto decoded = platform::json::Decode(data, {platform::json::Field::Int("messageType", type),
                                                   platform::json::Field::String("body", body)});
      // A message that does not decode is only noted. It has already been printed raw, still
      // counts towards --count and does not end the session.
      if (decoded) {
        std::printf("  messageType: %lld (%s)\n", static_cast<long long>(type), typeName(type));
        printLine("  body: ", body);
      } else {
        std::printf("  (not a readable message: %s)\n", decoded.error().message.c_str());
      }
    }
    // Standard output is usually block buffered when it goes to a pipe or a file; flushing shows
    // each message to the reader as it arrives.
    std::fflush(stdout);
  }

  // Every byte, NUL included, and always a line feed at the end.
  static void printLine(std::string_view prefix, std::string_view text) {
    std::fwrite(prefix.data(), 1, prefix.size(), stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
  }

  tools::DisplayOptions o_;
  tcp::resolver resolver_;
  Socket ws_;
  asio::steady_timer deadline_;
  // Serves both as the pause between reports and as the writer's idle sleep; finish cancels it in
  // either case.
  asio::steady_timer writerWake_;
  // Used as an event rather than a clock: its expiry is never reached, and the writer's cancel is
  // the signal.
  asio::steady_timer writerDone_;
  asio::steady_timer hardStop_;
  asio::signal_set signals_;
  bool connected_ = false;
  bool finishing_ = false;
  bool writerRunning_ = false;
  int exitCode_ = tools::ExitConnectionEnded;
  std::string note_;
  std::int64_t received_ = 0;
};

// One line on standard error, whatever line breaks the text ends with.
void report(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::fprintf(stderr, "slideshow-display: %.*s\n", static_cast<int>(text.size()), text.data());
}

// Drives the io_context until Run completes and turns the result into an exit status. The code
// stays -1 unless an exception escaped Run; only then does it replace the outcome recorded by
// finish.
template <class Socket>
int runDisplay(asio::io_context& ioc, Display<Socket>& display) {
  int code = -1;
  // The end of Run is the end: Beast's own handshake timer may still be pending.
  asio::co_spawn(ioc, display.Run(), [&](std::exception_ptr e) {
    ioc.stop();
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      report(std::string("unexpected failure: ") + ex.what());
    }
    code = tools::ExitConnectionEnded;
  });
  ioc.run();
  if (code >= 0) return code;
  report(display.Note());
  return display.ExitCode();
}

int run(tools::DisplayOptions options) {
  // Declared first so that it is destroyed last, after the sockets and timers that use it. It is
  // run by a single thread, which the unlocked flags in Display depend on.
  asio::io_context ioc(1);
  if (!options.endpoint.tls) {
    Display<PlainSocket> display(ioc, std::move(options));
    return runDisplay(ioc, display);
  }
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // Trust is settled before any connection is made, so a bad --ca file is reported as a bad
  // argument and not as a TLS failure.
  if (auto trusted = trust(tls, options.caFile); !trusted) {
    report(trusted.error().message);
    return tools::ExitBadArguments;
  }
  Display<TLSSocket> display(ioc, std::move(options), tls);
  return runDisplay(ioc, display);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = tools::ArgList(argc, argv);
  auto options =
      tools::ParseDisplayOptions(args, [](const char* name) { return platform::env::Get(name); });
  if (!options) {
    report(options.error().message);
    std::fputs("Try 'slideshow-display --help'.\n", stderr);
    return tools::ExitBadArguments;
  }
  if (options->help) {
    std::fputs(tools::DisplayUsage(), stdout);
    return tools::ExitDone;
  }
  // Catches what is thrown outside Run, for instance while the contexts, sockets or signal
  // handlers are set up; runDisplay deals with exceptions from Run itself.
  try {
    return run(std::move(*options));
  } catch (const std::exception& e) {
    report(std::string("unexpected failure: ") + e.what());
    return tools::ExitConnectionEnded;
  }
}
