// Shared pieces of the session tests: a raw WebSocket display client over loopback, the HTTP
// front end served on a free port, the real Redis and MariaDB the sessions talk to, and a
// watcher of the relay channel.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "hub/hub_test_util.h"
#include "hub/relay_fixture.h"
#include "observability/middleware/access_log.h"
#include "observability/middleware/recovery.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "redis/redis.h"
#include "server.h"
#include "support/redis_server.h"
#include "support/service_env.h"

namespace slideshow::testing {

using namespace slideshow::testing;
using namespace std::chrono_literals;

inline constexpr auto WaitLimit = 20s;

// ---------------------------------------------------------------------------------------------
// A display client on a raw socket: exact frames in both directions.

struct Frame {
  int opcode = -1;
  bool fin = false;
  std::string payload;

  int CloseCode() const {
    if (payload.size() < 2) return 1005;
    return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  }
};

enum Opcode { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

inline std::string EncodeClientFrame(int opcode, std::string_view payload, bool fin = true) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  const std::uint64_t len = payload.size();
  if (len < 126) {
    out.push_back(static_cast<char>(0x80 | len));
  } else if (len <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  }
  const unsigned char mask[4] = {0x1b, 0x7e, 0xc4, 0x52};
  out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  }
  return out;
}

inline std::string ClosePayload(int code) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xff));
  return p;
}

class WsClient {
 public:
  WsClient(std::uint16_t port, const std::string& extraHeaders) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
    const std::string request =
        "GET /slideshow/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
        extraHeaders + "\r\n";
    Send(request);
    auto head = readUntil("\r\n\r\n");
    if (head && head->size() > 12) status_ = std::stoi(head->substr(9, 3));
  }
  ~WsClient() { Drop(); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The status of the answer to the upgrade request (101 when upgraded).
  int Status() const { return status_; }

  // Caps what the kernel takes in for this client (no autotuning), so that a server writing
  // to it while it does not read is held up after a few hundred KiB.
  void LimitReceiveBuffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool SendFrame(int opcode, std::string_view payload, bool fin = true) {
    return Send(EncodeClientFrame(opcode, payload, fin));
  }
  bool SendText(std::string_view text) { return SendFrame(kText, text); }

  // The next frame; nullopt on timeout or when the connection ended first.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout = WaitLimit) {
    auto h = readExactly(2, timeout);
    if (!h) return std::nullopt;
    Frame f;
    const auto b0 = static_cast<unsigned char>((*h)[0]);
    const auto b1 = static_cast<unsigned char>((*h)[1]);
    f.fin = (b0 & 0x80) != 0;
    f.opcode = b0 & 0x0f;
    std::uint64_t len = b1 & 0x7f;
    if (len == 126 || len == 127) {
      auto ext = readExactly(len == 126 ? 2 : 8, timeout);
      if (!ext) return std::nullopt;
      len = 0;
      for (unsigned char c : *ext) len = (len << 8) | c;
    }
    auto payload = readExactly(len, timeout);
    if (!payload) return std::nullopt;
    f.payload = *payload;
    return f;
  }

  // The next frame other than a ping from the service.
  std::optional<Frame> ReadNonPing(std::chrono::milliseconds timeout = WaitLimit) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto f = ReadFrame(left);
      if (!f || f->opcode != kPing) return f;
    }
  }

  // Waits until the service ends the TCP connection; returns the frames that came before the
  // end (pings left out), or nullopt when it did not end in time.
  std::optional<std::vector<Frame>> FramesUntilEnd(std::chrono::milliseconds timeout = WaitLimit) {
    std::vector<Frame> frames;
    const auto until = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (pending_.size() >= 2) {
        auto f = ReadFrame(left);
        if (f && f->opcode != kPing) frames.push_back(std::move(*f));
        continue;
      }
      if (!waitReadable(left)) return std::nullopt;
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        // Whole frames still buffered came before the end.
        while (pending_.size() >= 2) {
          auto f = ReadFrame(0ms);
          if (!f) break;
          if (f->opcode != kPing) frames.push_back(std::move(*f));
        }
        return frames;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Whether the connection is still open: nothing arrives and no end is seen within `window`.
  bool StillOpen(std::chrono::milliseconds window) {
    if (!waitReadable(window)) return true;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
    return n > 0;
  }

  // Ends the TCP connection without a close frame.
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool waitReadable(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::max<long>(timeout.count(), 0))) > 0;
  }
  bool fill(std::chrono::milliseconds timeout) {
    if (!waitReadable(timeout)) return false;
    char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<std::string> readExactly(std::size_t n, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (pending_.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (!fill(std::max(left, 0ms))) return std::nullopt;
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }
  std::optional<std::string> readUntil(std::string_view marker) {
    const auto until = Clock::now() + WaitLimit;
    for (;;) {
      const auto pos = pending_.find(marker);
      if (pos != std::string::npos) {
        std::string out = pending_.substr(0, pos + marker.size());
        pending_.erase(0, pos + marker.size());
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
  }

  int fd_ = -1;
  int status_ = 0;
  std::string pending_;
};

inline std::string AuthHeader(const std::string& token) {
  return "slideshowAuth: " + token + "\r\n";
}

// ---------------------------------------------------------------------------------------------
// The HTTP front end on a free loopback port

// The production routes: global access log and recovery, "/slideshow" with admission,
// GET /slideshow/connect and GET /.
inline std::function<void(platform::http::Router&)> ProductionRoutes(slideshow::Hub& hub) {
  return [&hub](platform::http::Router& router) {
    router.Use(slideshow::middleware::StructuredAccessLog());
    router.Use(slideshow::middleware::StructuredRecovery());
    router.Group("/slideshow", slideshow::verifySlideshowToken)
        .GET("connect",
             [&hub](platform::http::Context& ctx) { return slideshow::connectWebsocket(hub, ctx); });
    router.GET("/", slideshow::healthHandler);
  };
}

class FrontEnd {
 public:
  FrontEnd(Runner& runner, const std::function<void(platform::http::Router&)>& configure)
      : server_(runner.Context(), router_) {
    // First in every chain: counts the requests not yet finished (a session's request finishes
    // after its teardown), so that the router outlives them.
    router_.Use([inFlight = inFlight_](platform::http::Context& ctx) -> asio::awaitable<void> {
      inFlight->fetch_add(1);
      std::exception_ptr failure;
      try {
        co_await ctx.Next();
      } catch (...) {
        failure = std::current_exception();
      }
      ctx.Finally([inFlight](platform::http::Context&, std::exception_ptr&) {
        inFlight->fetch_sub(1);
      });
      if (failure) std::rethrow_exception(failure);
    });
    configure(router_);
    auto listening = server_.Listen("127.0.0.1:0");
    if (!listening) throw std::runtime_error(listening.error().Text());
    served_ = asio::co_spawn(runner.Context(), server_.Serve(), asio::use_future);
  }
  ~FrontEnd() {
    server_.Close();
    served_.wait_for(WaitLimit);
    WaitIdle();
  }

  std::uint16_t Port() const { return server_.Port(); }

  // Waits until no request is running (a session's request ends after its teardown).
  bool WaitIdle(std::chrono::milliseconds limit = WaitLimit) {
    return Eventually([&] { return inFlight_->load() == 0; }, limit);
  }

 private:
  std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
  platform::http::Router router_;
  platform::http::Server server_;
  std::future<platform::Error> served_;
};

// The status of every access line ("HTTP request") written while it exists. Every record still
// goes to the handler that was the default before (a LogCapture, made before this and gone after).
class AccessStatuses {
 public:
  AccessStatuses() : before_(platform::log::Default()) {
    // The state is shared with the handler: a thread may still be in it as this goes.
    platform::log::SetDefault(std::make_shared<test_support::RecordHandler>(
        [seen = seen_, next = before_](const platform::log::Record& record) {
          if (record.message == "HTTP request") {
            for (const auto& attr : record.attrs) {
              if (attr.key != "status") continue;
              std::lock_guard lock(seen->mutex);
              seen->statuses.push_back(attr.value.Int());
            }
          }
          if (next) (void)next->Handle(platform::log::Context{}, record);
        }));
  }
  ~AccessStatuses() { platform::log::SetDefault(before_); }
  AccessStatuses(const AccessStatuses&) = delete;
  AccessStatuses& operator=(const AccessStatuses&) = delete;

  std::vector<std::int64_t> Statuses() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->statuses;
  }

 private:
  struct Seen {
    std::mutex mutex;
    std::vector<std::int64_t> statuses;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  platform::log::HandlerPtr before_;
};

// A client row in the directory.
inline slideshow::database::SlideshowClient AddClient(Runner& runner, std::int64_t foodbankID,
                                                      const std::string& name) {
  static int counter = 0;
  slideshow::database::SlideshowClient row;
  row.Name = name;
  row.Token = "session-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  row.FoodbankID = foodbankID;
  row.Version = 1;
  auto added = runner.Await(row.AddToDB());
  if (!added) throw std::runtime_error(added.error().Text());
  return row;
}

inline std::optional<bool> OnlineState(Runner& runner,
                                       const slideshow::database::SlideshowClient& row) {
  auto state = runner.Await(row.GetState());
  if (!state) return std::nullopt;
  return *state;
}

// Index of the first line equal to `text` in `lines`, or -1.
inline long IndexOf(const std::vector<LogCapture::Line>& lines, const std::string& text) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].text == text) return static_cast<long>(i);
  return -1;
}

inline std::size_t CountStartingWith(const std::vector<std::string>& lines,
                                     std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace slideshow::testing
