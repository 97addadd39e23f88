// The only translation unit that includes Beast: its HTTP/1.1 parser reads requests; responses
// are written by hand so that their bytes stay exactly as intended.
#include "platform/http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <thread>
#include <utility>

#include "connection_access.h"
#include "platform/detached.h"
#include "platform/http/router.h"
#include "platform/text.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto UseTuple = asio::as_tuple(asio::use_awaitable);

Result<std::uint16_t> parsePort(std::string_view port) {
  if (port.empty()) return 0;
  bool digits = true;
  for (char c : port) digits &= (c >= '0' && c <= '9');
  if (digits) {
    if (port.size() > 5)
      return Fail("invalid port \"" + std::string(port) + "\"", ErrorKind::Config);
    unsigned value = 0;
    for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) {
      return Fail("invalid port \"" + std::string(port) + "\"", ErrorKind::Config);
    }
    return static_cast<std::uint16_t>(value);
  }
  // A service name such as "http".
  std::string name(port);
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> scratch{};
  if (getservbyname_r(name.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) == 0 &&
      found != nullptr) {
    return ntohs(static_cast<std::uint16_t>(found->s_port));
  }
  return Fail("unknown port \"" + name + "\"", ErrorKind::Config);
}

std::string formatDate(std::time_t t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

// The Date header value, formatted once per second per thread.
const std::string& currentDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cached = formatDate(now);
    cachedAt = now;
  }
  return cached;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// A canned answer for a request the server cannot hand to the router; the connection closes
// after it.
std::string errorResponse(int status) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  return "HTTP/1.1 " + body +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool isTemporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case EINTR:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

class Connection final : public detail::ConnectionAccess {
 public:
  Connection(detail::Socket socket, const Router& router, const ServerOptions& options,
             std::string remoteIp, std::uint16_t remotePort, std::shared_ptr<void> lease,
             boost::intrusive_ptr<const detail::Reporter> reporter)
      : socket_(std::move(socket)),
        lease_(std::move(lease)),
        reporter_(std::move(reporter)),
        buffer_(options.maxHeaderBytes + 1024),
        router_(router),
        remoteIp_(std::move(remoteIp)),
        maxHeaderBytes_(options.maxHeaderBytes),
        maxBodyBytes_(options.maxBodyBytes),
        requestTimeout_(options.requestTimeout),
        keepAliveIdle_(options.keepAliveIdle),
        remotePort_(remotePort) {}

  // The connection's task, which owns it: serves requests until the connection ends or is
  // taken over. A handler's exception escapes it and ends this connection only; the socket
  // closes with the connection. A request whose connection was taken over ends the task too: a
  // detached request lives on with its own task, which holds the socket and the lease.
  static asio::awaitable<void> Run(std::unique_ptr<Connection> self) {
    Connection& c = *self;
    while (co_await c.readRequest()) {
      Context& ctx = *c.ctx_;
      if (detail::RouterAccess::Select(c.router_, ctx, c.notFound_) != nullptr) {
        while (const Handler* handler = detail::ContextAccess::Current(ctx)) {
          co_await (*handler)(ctx);
          detail::ContextAccess::Advance(ctx);
        }
        detail::RouterAccess::Finish(ctx, c.notFound_);
      }
      detail::ContextAccess::ChainReturned(ctx);
      if (c.takenOver_ || !co_await c.writeResponse()) break;
      c.answered_ = true;
      // An idle keep-alive connection keeps no request.
      c.ctx_.reset();
      if (!c.keepAlive_) break;
    }
    error_code ec;
    if (!c.takenOver_) c.socket_.close(ec);
  }

  Result<detail::TakenOverConnection> TakeOver(Context& ctx) override {
    if (takenOver_) return Fail("http: connection already taken over", ErrorKind::Closed);
    if (ctx.Written()) return Fail("http: response already written", ErrorKind::Other);
    error_code ec;
    std::size_t extra = buffer_.size() + socket_.available(ec);
    takenOver_ = true;
    detail::ContextAccess::MarkTakenOver(ctx);
    // The session keeps the socket for its lifetime; the HTTP side keeps nothing big.
    buffer_.clear();
    buffer_.shrink_to_fit();
    parser_.reset();
    return detail::TakenOverConnection{std::move(socket_), extra, std::move(lease_)};
  }

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;

  // Closes the connection when the read it guards is still waiting after `limit`. The timer
  // lives on the heap, not in the reading coroutine's frame: asio recycles that frame's memory
  // for the session's later, long-lived frames, so every byte it holds is paid per session.
  class ReadDeadline {
   public:
    ReadDeadline(detail::Socket& socket, std::chrono::milliseconds limit)
        : state_(std::make_shared<State>(socket.get_executor(), limit)) {
      state_->timer.async_wait([state = state_, &socket](error_code ec) {
        if (ec || !state->waiting) return;
        error_code ignored;
        socket.close(ignored);
      });
    }
    ~ReadDeadline() {
      state_->waiting = false;
      state_->timer.cancel();
    }
    ReadDeadline(const ReadDeadline&) = delete;
    ReadDeadline& operator=(const ReadDeadline&) = delete;

   private:
    struct State {
      State(const detail::Socket::executor_type& executor, std::chrono::milliseconds limit)
          : timer(executor, limit) {}
      asio::steady_timer timer;
      bool waiting = true;  // the guarded read has not ended
    };
    std::shared_ptr<State> state_;
  };

  // The body, read as Beast's http::async_read reads it, except that the rest of a chunked body
  // goes to the parser only once five bytes of it are at hand: Beast 1.81's parser asserts
  // (wrongly, the code behind the assertion copes) when the last chunk "0\r\n" is followed by
  // fewer than two new bytes, which a client can send on purpose. The rest of a chunked body is
  // never shorter than "0\r\n\r\n", so the wait never holds back a complete request.
  asio::awaitable<error_code> readBody() {
    static constexpr std::size_t shortestChunkedRest = 5;
    for (;;) {
      if (buffer_.size() > 0 && (!parser_->chunked() || buffer_.size() >= shortestChunkedRest)) {
        error_code ec;
        const std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (parser_->is_done()) co_return error_code{};
        if (ec && ec != bhttp::error::need_more) co_return ec;
        if (!ec && used > 0) continue;
      }
      const std::size_t room = beast::read_size(buffer_, 65536);
      if (room == 0) co_return error_code(bhttp::error::buffer_overflow);
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(room), UseTuple);
      buffer_.commit(n);
      if (ec == asio::error::eof) {
        error_code eof;
        parser_->put_eof(eof);
        if (!eof && parser_->is_done()) co_return error_code{};
        co_return eof ? eof : ec;
      }
      if (ec) co_return ec;
    }
  }

  // Reads the next request into a fresh context; false when the connection ended or the
  // request was refused.
  asio::awaitable<bool> readRequest() {
    if (answered_ && buffer_.size() == 0) {
      // Kept alive: wait for the next request's first byte, a bounded time.
      ReadDeadline idle(socket_, keepAliveIdle_);
      auto [wec] = co_await socket_.async_wait(detail::Socket::wait_read, UseTuple);
      if (wec) co_return false;
    }
    ReadDeadline deadline(socket_, requestTimeout_);
    parser_ = std::make_unique<Parser>();
    parser_->header_limit(static_cast<std::uint32_t>(maxHeaderBytes_));
    parser_->body_limit(maxBodyBytes_);

    auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, *parser_, UseTuple);
    if (ec) {
      co_await failRead(ec);
      co_return false;
    }
    if (!parser_->is_done()) {
      const auto& header = parser_->get();
      if (header.version() == 11 &&
          text::EqualsIgnoreCase(header[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(cont), UseTuple);
        if (wec) co_return false;
      }
      const error_code bec = co_await readBody();
      if (bec) {
        co_await failRead(bec);
        co_return false;
      }
    }

    auto& message = parser_->get();
    keepAlive_ = message.keep_alive();
    bool hostMissing = message.version() == 11 && message.count(bhttp::field::host) == 0;
    std::vector<std::pair<std::string, std::string>> headers;
    headers.reserve(16);
    for (const auto& field : message) {
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    auto request = Request::Make(message.method_string(), message.target(), message.version() % 10,
                                 headers, std::move(message.body()));
    parser_.reset();
    if (!request || hostMissing) {
      co_await refuse(400);
      co_return false;
    }
    // An idle keep-alive connection holds no read buffer.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    ctx_ = detail::ContextAccess::Make(std::move(*request), remoteIp_, remotePort_, this);
    detail::ReporterAccess::Attach(*ctx_, reporter_);
    co_return true;
  }

  // Writes the response of the current request; after a "Connection: close" exchange the
  // sending side is shut down.
  asio::awaitable<bool> writeResponse() {
    const Context& ctx = *ctx_;
    const bool head = ctx.Req().Method() == "HEAD";
    const int versionMinor = ctx.Req().VersionMinor();
    for (const auto& [name, value] : detail::ContextAccess::ResponseHeaders(ctx)) {
      if (text::EqualsIgnoreCase(name, "Connection") && text::EqualsIgnoreCase(value, "close")) {
        keepAlive_ = false;
      }
    }
    int status = ctx.Status();
    if (status < 100 || status > 999) status = 500;
    std::string out;
    out.reserve(256);
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    std::string_view reason = StatusText(status);
    if (reason.empty()) {
      out += "status code " + std::to_string(status);
    } else {
      out += reason;
    }
    out += "\r\n";
    bool hasDate = false;
    for (const auto& [name, value] : detail::ContextAccess::ResponseHeaders(ctx)) {
      if (!isValidHeaderName(name) || text::EqualsIgnoreCase(name, "Content-Length") ||
          text::EqualsIgnoreCase(name, "Transfer-Encoding") ||
          text::EqualsIgnoreCase(name, "Connection")) {
        continue;
      }
      hasDate |= text::EqualsIgnoreCase(name, "Date");
      out += name;
      out += ": ";
      // No header value may break the response apart.
      for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
      out += "\r\n";
    }
    if (!hasDate) {
      out += "Date: ";
      out += currentDate();
      out += "\r\n";
    }
    const std::string& body = detail::ContextAccess::Body(ctx);
    bool bodyAllowed = bodyAllowedForStatus(status);
    if (bodyAllowed) {
      out += "Content-Length: ";
      out += std::to_string(body.size());
      out += "\r\n";
    }
    if (!keepAlive_) {
      out += "Connection: close\r\n";
    } else if (versionMinor == 0) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out), asio::const_buffer()};
    if (bodyAllowed && !head) buffers[1] = asio::buffer(body);
    auto [ec, n] = co_await asio::async_write(socket_, buffers, UseTuple);
    if (!ec && !keepAlive_) {
      error_code ignored;
      socket_.shutdown(detail::Socket::shutdown_send, ignored);
    }
    co_return !ec;
  }

  asio::awaitable<void> failRead(const error_code& ec) {
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted ||
        ec.category() == asio::error::get_system_category()) {
      co_return;
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      co_await refuse(431);
    } else if (ec == bhttp::error::body_limit) {
      co_await refuse(413);
    } else if (ec == bhttp::error::bad_version) {
      co_await refuse(505);
    } else {
      co_await refuse(400);
    }
  }

  // Answers with a canned error and closes, reading on briefly so that the client's unread
  // request does not turn the close into a reset that discards the answer.
  asio::awaitable<void> refuse(int status) {
    std::string answer = errorResponse(status);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(answer), UseTuple);
    if (ec) co_return;
    error_code ignored;
    socket_.shutdown(detail::Socket::shutdown_send, ignored);
    // The timer's handler may run after this connection is gone; it only touches the shared
    // state, which stops the drain through the read's cancellation slot.
    struct Drain {
      asio::cancellation_signal signal;
      bool active = true;
    };
    auto drain = std::make_shared<Drain>();
    asio::steady_timer timer(socket_.get_executor(), std::chrono::milliseconds(500));
    timer.async_wait([drain](error_code tec) {
      if (!tec && drain->active) drain->signal.emit(asio::cancellation_type::terminal);
    });
    std::array<char, 512> sink;
    std::size_t drained = 0;
    while (drained < 256 * 1024) {
      auto [rec, rn] = co_await socket_.async_read_some(
          asio::buffer(sink), asio::bind_cancellation_slot(drain->signal.slot(), UseTuple));
      if (rec) break;
      drained += rn;
    }
    drain->active = false;
    timer.cancel();
  }

  detail::Socket socket_;
  std::shared_ptr<void> lease_;  // counts this connection as open
  boost::intrusive_ptr<const detail::Reporter> reporter_;
  beast::flat_buffer buffer_;
  std::unique_ptr<Parser> parser_;
  std::shared_ptr<Context> ctx_;
  const Router& router_;
  std::string remoteIp_;
  std::size_t maxHeaderBytes_;
  std::size_t maxBodyBytes_;
  std::chrono::milliseconds requestTimeout_;
  std::chrono::milliseconds keepAliveIdle_;
  std::uint16_t remotePort_;
  bool takenOver_ = false;
  bool keepAlive_ = false;
  bool answered_ = false;  // a response went out: the next request comes on a kept-alive one
  bool notFound_ = false;
};

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view address) {
  if (address.empty()) return ListenAddress{"", 80};
  auto fail = [&](std::string_view why) {
    return Fail("address " + std::string(address) + ": " + std::string(why), ErrorKind::Config);
  };
  std::string_view host;
  std::string_view port;
  if (address.front() == '[') {
    auto end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (address[end + 1] != ':') {
      return fail(address.find(':', end + 1) == std::string_view::npos
                      ? "missing port in address"
                      : "too many colons in address");
    }
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' in address");
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' in address");
    port = address.substr(colon + 1);
  }
  if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected ']' in address");
  auto number = parsePort(port);
  if (!number) return fail(number.error().message);
  return ListenAddress{std::string(host), *number};
}

// Connections are accepted on a thread of their own. Asio keeps a record per registered socket
// for the life of the process and reuses it; allocated by the event-loop threads, those
// records landed among the sessions' memory whenever a wave of connections set a new peak, and
// each one kept a page of it resident after the wave had gone. Allocated here, they sit
// together in this thread's heap.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, const Router& router, ServerOptions options)
      : io(io),
        router(router),
        options(options),
        reporter(new detail::Reporter(this->options.onUnexpected)),
        strand(asio::make_strand(io)),
        acceptor(acceptIo) {}

  asio::awaitable<Error> acceptLoop() {
    auto self = shared_from_this();
    std::chrono::milliseconds backoff{0};
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), UseTuple);
      if (ec) {
        if (closed || !acceptor.is_open())
          co_return Error("http: server closed", ErrorKind::Closed);
        if (isTemporaryAcceptError(ec)) {
          // Out of descriptors or a connection that died in the queue: wait and go on.
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff * 2, std::chrono::milliseconds(1000));
          asio::steady_timer timer(acceptIo, backoff);
          co_await timer.async_wait(UseTuple);
          continue;
        }
        co_return Error("accept tcp " + address + ": " + ec.message(), ErrorKind::Io);
      }
      backoff = std::chrono::milliseconds(0);

      error_code oec;
      socket.set_option(tcp::no_delay(true), oec);
      socket.set_option(asio::socket_base::keep_alive(true), oec);
      int idle = 15;
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);

      auto peer = socket.remote_endpoint(oec);
      std::string ip;
      std::uint16_t port = 0;
      if (!oec) {
        auto addr = peer.address();
        if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
          addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
        }
        ip = addr.to_string();
        port = peer.port();
      }
      if (options.maxConnections > 0 && open->load() >= options.maxConnections) {
        asio::post(strand, [self, socket = std::move(socket)]() mutable {
          self->refuseOverCap(socket);
        });
        continue;
      }
      // Counted at once, so that a burst cannot pass the cap; the connection itself is made
      // on its own strand, with the memory of the event-loop threads.
      auto executor = socket.get_executor();
      asio::post(executor, [self, socket = std::move(socket), slot = std::make_shared<OpenSlot>(open),
                            ip = std::move(ip), port]() mutable {
        auto executor = socket.get_executor();
        auto connection = std::make_unique<Connection>(std::move(socket), self->router,
                                                       self->options, ip, port, std::move(slot),
                                                       self->reporter);
        platform::SpawnDetached(
            executor, Connection::Run(std::move(connection)),
            [reporter = self->reporter, ip = std::move(ip), port](std::exception_ptr error) {
              detail::Reporter::Report(
                  reporter.get(),
                  "http: unhandled exception serving " + ip + ":" + std::to_string(port), error);
            });
      });
    }
  }

  void startAccepting() {
    if (acceptThread.joinable()) return;
    acceptThread = std::thread([this] { acceptIo.run(); });
  }

  // Closes the listener on its thread and waits for the thread; not from the thread itself.
  void stopAccepting() {
    asio::post(acceptIo, [this] {
      closed = true;
      error_code ec;
      acceptor.close(ec);
    });
    acceptWork.reset();
    if (acceptThread.joinable()) {
      acceptThread.join();
    } else {
      acceptIo.run();  // never served: runs the close itself
    }
  }

  // Counts a connection as open for as long as it is held: by the connection's task, or by
  // whoever took the connection over.
  class OpenSlot {
   public:
    explicit OpenSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
      count_->fetch_add(1);
    }
    OpenSlot(OpenSlot&& other) noexcept : count_(std::move(other.count_)) {}
    OpenSlot(const OpenSlot&) = delete;
    OpenSlot& operator=(const OpenSlot&) = delete;
    OpenSlot& operator=(OpenSlot&&) = delete;
    ~OpenSlot() {
      if (count_) count_->fetch_sub(1);
    }

   private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };

  // On the strand. The answer fits any fresh socket's send buffer, so it goes out at once.
  void refuseOverCap(detail::Socket& socket) {
    static constexpr std::string_view answer =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    (void)::send(socket.native_handle(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    ++refused;
    if (!options.onRefused || reportArmed) return;
    reportArmed = true;
    const auto now = std::chrono::steady_clock::now();
    reportTimer.expires_at(std::max(now, lastReport + std::chrono::seconds(1)));
    reportTimer.async_wait([self = shared_from_this()](error_code ec) {
      self->reportArmed = false;
      if (ec || self->refused == 0) return;
      self->lastReport = std::chrono::steady_clock::now();
      // A throwing callback must not escape into the io thread's run().
      try {
        self->options.onRefused(std::exchange(self->refused, 0));
      } catch (...) {
        detail::Reporter::Report(self->reporter.get(), "http: onRefused failed",
                                 std::current_exception());
      }
    });
  }

  asio::io_context& io;
  const Router& router;
  ServerOptions options;
  boost::intrusive_ptr<const detail::Reporter> reporter;
  asio::strand<asio::io_context::executor_type> strand;
  asio::io_context acceptIo{1};
  asio::executor_work_guard<asio::io_context::executor_type> acceptWork{acceptIo.get_executor()};
  std::thread acceptThread;
  tcp::acceptor acceptor;
  std::string address;
  bool closed = false;
  std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
  // The cap's report; strand only.
  asio::steady_timer reportTimer{strand};
  std::chrono::steady_clock::time_point lastReport{};
  std::size_t refused = 0;
  bool reportArmed = false;
};

Server::Server(asio::io_context& io, const Router& router, ServerOptions options)
    : impl_(std::make_shared<Impl>(io, router, options)) {}

Server::~Server() { impl_->stopAccepting(); }

Result<> Server::Listen(std::string_view address) {
  auto parsed = ParseListenAddress(address);
  if (!parsed) return Fail("listen tcp: " + parsed.error().message, ErrorKind::Config);
  std::string shown = address.empty() ? ":80" : std::string(address);
  auto fail = [&](std::string_view op, const error_code& ec) {
    return Fail("listen tcp " + shown + ": " + std::string(op) + ": " + ec.message(),
                ErrorKind::Io);
  };

  error_code ec;
  tcp::endpoint endpoint;
  bool wildcard = parsed->host.empty();
  if (!wildcard) {
    auto ip = asio::ip::make_address(parsed->host, ec);
    if (!ec) {
      endpoint = tcp::endpoint(ip, parsed->port);
      wildcard = ip.is_unspecified();
    } else {
      tcp::resolver resolver(impl_->io);
      auto results = resolver.resolve(parsed->host, "", ec);
      if (ec || results.empty()) {
        return Fail("listen tcp " + shown + ": lookup " + parsed->host + ": " +
                        (ec ? ec.message() : std::string("no such host")),
                    ErrorKind::Io);
      }
      // Like most listeners given a name, prefer its first IPv4 address.
      endpoint = results.begin()->endpoint();
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
          endpoint = entry.endpoint();
          break;
        }
      }
      endpoint.port(parsed->port);
    }
  }

  auto& acceptor = impl_->acceptor;
  if (acceptor.is_open()) acceptor.close(ec);
  if (wildcard) {
    // Every interface, IPv4 included, through one dual-stack socket where IPv6 exists.
    endpoint = tcp::endpoint(tcp::v6(), parsed->port);
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      endpoint = tcp::endpoint(tcp::v4(), parsed->port);
      acceptor.open(tcp::v4(), ec);
    }
  } else {
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return fail("bind", ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return fail("listen", ec);
  }
  impl_->address = shown;
  impl_->closed = false;
  return {};
}

std::uint16_t Server::Port() const {
  error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

asio::awaitable<Error> Server::Serve() {
  auto impl = impl_;
  if (!impl->acceptor.is_open())
    co_return Error("http: server is not listening", ErrorKind::Closed);
  impl->startAccepting();
  co_return co_await asio::co_spawn(impl->acceptIo, impl->acceptLoop(), asio::use_awaitable);
}

void Server::Close() {
  asio::post(impl_->acceptIo, [impl = impl_] {
    impl->closed = true;
    error_code ec;
    impl->acceptor.close(ec);
  });
}

asio::awaitable<Error> ListenAndServe(asio::io_context& io, std::string_view address,
                                      const Router& router, ServerOptions options) {
  Server server(io, router, options);
  if (auto listening = server.Listen(address); !listening) co_return listening.error();
  co_return co_await server.Serve();
}

void WriteUnexpectedToStderr(std::string_view where, std::string_view what) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(where.size()), where.data(),
               static_cast<int>(what.size()), what.data());
}

void detail::Reporter::Report(const Reporter* reporter, std::string_view where,
                              std::string_view what) noexcept {
  if (reporter != nullptr && reporter->handler_) {
    try {
      reporter->handler_(where, what);
      return;
    } catch (...) {
      // Told on standard error instead, like a failure without a reporter.
    }
  }
  WriteUnexpectedToStderr(where, what);
}

void detail::Reporter::Report(const Reporter* reporter, std::string_view where,
                              const std::exception_ptr& error) noexcept {
  std::string what;
  try {
    what = platform::DescribeException(error);
  } catch (...) {
    // Out of memory for the text: the line still says where.
  }
  Report(reporter, where, what);
}

}  // namespace platform::http
