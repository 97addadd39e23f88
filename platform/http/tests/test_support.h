// A real server on a loopback port chosen at run time, served by two threads, and a raw TCP
// client for checking exact bytes.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/text.h"

namespace platform::http::testing {

using namespace std::chrono_literals;

// Generous: the machine may be loaded by other builds and tests.
inline constexpr auto WaitLimit = 15s;

// Member order matters here: io_ and router_ are built before server_, which receives both, and
// destruction runs the other way.
class TestServer {
 public:
  explicit TestServer(const std::function<void(Router&)>& configure, ServerOptions options = {},
                      std::string address = "127.0.0.1:0")
      : server_(io_, router_, options) {
    configure(router_);
    // Listening happens before a thread exists, so Port() is valid once the constructor returns,
    // and a failure can throw without a thread left to join.
    auto listening = server_.Listen(address);
    if (!listening) throw std::runtime_error(listening.error().message);
    // Spawned before the threads start, so that run() finds work and does not return at once. The
    // completion handler fulfils served_, on which the destructor waits.
    boost::asio::co_spawn(io_, server_.Serve(),
                          [this](std::exception_ptr, Error e) { served_.set_value(std::move(e)); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~TestServer() {
    // Close comes first so that Serve can end while the threads still run it. The wait is bounded
    // by WaitLimit, and stop() then makes both run() calls return so that the joins can finish.
    server_.Close();
    served_.get_future().wait_for(WaitLimit);
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t Port() const { return server_.Port(); }
  boost::asio::io_context& Io() { return io_; }

 private:
  boost::asio::io_context io_;
  Router router_;
  Server server_;
  std::promise<Error> served_;
  std::vector<std::thread> threads_;
};

struct HttpResponse {
  std::string head;  // status line and headers, ending with the blank line
  std::string body;
  int status = 0;

  // Returns the first match, comparing names without regard to case. The search starts at the
  // first CRLF, which skips the status line: in "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" pos is 15, the
  // line runs from 17 to 21, and the empty last line has no colon.
  std::optional<std::string> Header(std::string_view name) const {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      std::size_t end = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, end - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos && text::EqualsIgnoreCase(line.substr(0, colon), name)) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
      }
      pos = end;
    }
    return std::nullopt;
  }

  // The head with the Date value blanked, for exact comparisons.
  std::string HeadWithoutDate() const {
    return std::regex_replace(head, std::regex("\r\nDate: [^\r]*"), "\r\nDate: *");
  }
};

struct Frame {
  bool fin = false;
  int rsv = 0;
  int opcode = -1;
  bool masked = false;
  std::string payload;

  int CloseCode() const {
    // 1005 stands for "no code present". Otherwise the code is big-endian: 0x03 0xe8 gives 1000.
    // The casts keep a byte such as 0xe8 from being sign-extended where char is signed.
    if (payload.size() < 2) return 1005;
    return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  }
};

// Received bytes collect in pending_ and the readers take from its front, so what arrives beyond
// one request is kept for the next.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // With Nagle's algorithm off, a small frame leaves at once and does not wait for earlier bytes
    // to be acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc;
    if (ipv6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      addr.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) throw std::runtime_error("connect failed");
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int Fd() const { return fd_; }

  std::uint16_t LocalPort() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }

  // send may accept part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
  // false result; without it SIGPIPE would end the test process. After false, a prefix may already
  // have gone out.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits up to `timeout` for bytes; false on timeout.
  bool WaitReadable(std::chrono::milliseconds timeout) {
    // poll also reports end of stream and socket errors, so true means that recv has something to
    // return, not that bytes exist.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }

  // Reads whatever arrives in one recv; empty on end of stream or timeout.
  std::string ReadSome(std::size_t max = 65536, std::chrono::milliseconds timeout = WaitLimit) {
    if (pending_.empty() && !fill(timeout)) return {};
    std::string out = std::move(pending_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    pending_.clear();
    if (out.size() > max) {
      pending_ = out.substr(max);
      out.resize(max);
    }
    return out;
  }

  std::optional<std::string> ReadExactly(std::size_t n,
                                         std::chrono::milliseconds timeout = WaitLimit) {
    // One deadline covers the whole call, however many recvs it takes. On failure the bytes
    // received so far stay in pending_.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending_.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }

  std::optional<std::string> ReadUntil(std::string_view marker,
                                       std::chrono::milliseconds timeout = WaitLimit) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Searched from the start each time, because the marker may be split across two recvs. The
      // marker is part of the result.
      auto pos = pending_.find(marker);
      if (pos != std::string::npos) {
        std::string out = pending_.substr(0, pos + marker.size());
        pending_.erase(0, pos + marker.size());
        return out;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
  }

  // Everything until the peer closes; nullopt if it does not close in time.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds timeout = WaitLimit) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (!WaitReadable(left)) return std::nullopt;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A reset counts as the end just as an orderly close does.
      if (n <= 0) {
        std::string out = std::move(pending_);
        pending_.clear();
        return out;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::optional<HttpResponse> ReadResponse(bool headRequest = false) {
    auto head = ReadUntil("\r\n\r\n");
    if (!head) return std::nullopt;
    HttpResponse r;
    r.head = *head;
    // The digits follow "HTTP/1.1 ", which is nine characters long.
    r.status = std::stoi(r.head.substr(9, 3));
    auto length = r.Header("Content-Length");
    // The answer to a HEAD request may announce a length without sending a body, and waiting for
    // one would run into the timeout.
    if (length && !headRequest) {
      auto body = ReadExactly(std::stoul(*length));
      if (!body) return std::nullopt;
      r.body = *body;
    }
    return r;
  }

  std::optional<HttpResponse> Request(const std::string& raw, bool headRequest = false) {
    if (!Send(raw)) return std::nullopt;
    return ReadResponse(headRequest);
  }

  // The timeout applies to each of up to three reads separately. If a later read fails, the header
  // is already consumed and the stream can no longer be read frame by frame.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout = WaitLimit) {
    auto h = ReadExactly(2, timeout);
    if (!h) return std::nullopt;
    Frame f;
    auto b0 = static_cast<unsigned char>((*h)[0]);
    auto b1 = static_cast<unsigned char>((*h)[1]);
    f.fin = (b0 & 0x80) != 0;
    f.rsv = (b0 >> 4) & 7;
    f.opcode = b0 & 0x0f;
    f.masked = (b1 & 0x80) != 0;
    std::uint64_t len = b1 & 0x7f;
    // 126 and 127 are markers: the real length follows in 2 or 8 bytes, most significant first.
    // 0x03 0xe8 becomes (3 << 8) | 232 = 1000.
    if (len == 126 || len == 127) {
      auto ext = ReadExactly(len == 126 ? 2 : 8, timeout);
      if (!ext) return std::nullopt;
      len = 0;
      for (unsigned char c : *ext) len = (len << 8) | c;
    }
    if (f.masked) return std::nullopt;  // a server never masks
    auto payload = ReadExactly(len, timeout);
    if (!payload) return std::nullopt;
    f.payload = *payload;
    return f;
  }

  // Bytes already received but not consumed.
  const std::string& Pending() const { return pending_; }

 private:
  // Appends what one recv brings; false on timeout or end of stream.
  bool fill(std::chrono::milliseconds timeout) {
    if (!WaitReadable(timeout)) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

// The defaults give one complete masked text frame. Designated initializers must name the fields
// in this order.
struct ClientFrame {
  int opcode = 1;
  std::string payload;
  bool fin = true;
  int rsv = 0;
  bool masked = true;
  // When set, the length announced in the header instead of the payload's.
  std::optional<std::uint64_t> announced;
};

// Checks nothing, so that tests can build invalid frames too.
inline std::string EncodeClientFrame(const ClientFrame& frame) {
  std::string out;
  out.push_back(
      static_cast<char>((frame.fin ? 0x80 : 0) | ((frame.rsv & 7) << 4) | (frame.opcode & 0x0f)));
  std::uint64_t len = frame.announced.value_or(frame.payload.size());
  char maskBit = frame.masked ? static_cast<char>(0x80) : 0;
  // Picks the shortest form: 125 fits the second byte, 126 to 65535 take two more bytes, and 65536
  // upwards takes eight.
  if (len < 126) {
    out.push_back(static_cast<char>(maskBit | static_cast<char>(len)));
  } else if (len <= 0xffff) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xff));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  }
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (frame.masked) out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < frame.payload.size(); ++i) {
    char c = frame.payload[i];
    out.push_back(frame.masked ? static_cast<char>(c ^ mask[i % 4]) : c);
  }
  return out;
}

// extraHeaders must consist of complete lines, each ending in CRLF, because the final CRLF ends
// the head.
inline std::string Get(const std::string& target, const std::string& extraHeaders = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extraHeaders + "\r\n";
}

// Waits, without sleeping as synchronisation, for a condition that another thread makes true.
class Signal {
 public:
  // The change is made under the mutex, so a waiter cannot check its condition and then miss the
  // wake-up. It must not call back into this Signal, whose mutex is not recursive.
  void Notify(std::function<void()> change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    cv_.notify_all();
  }
  // ready runs with the mutex held. The mutex is released on return, so later reads of the same
  // data need Mutex() if it can still change.
  bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout = WaitLimit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, ready);
  }
  std::mutex& Mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

// What a server's onUnexpected was told, from the io threads.
class UnexpectedLog {
 public:
  struct Entry {
    std::string where;
    std::string what;
    bool operator==(const Entry&) const = default;
  };

  // The handler keeps a pointer to this log, which must therefore outlive the server that calls
  // it. Both views are copied into strings.
  UnexpectedHandler Handler() {
    return [this](std::string_view where, std::string_view what) {
      signal_.Notify([&] { entries_.push_back({std::string(where), std::string(what)}); });
    };
  }

  // The first entry whose `where` starts with `prefix`; nothing if none comes in time.
  std::optional<Entry> WaitFor(std::string_view prefix,
                               std::chrono::milliseconds timeout = WaitLimit) {
    // Filled under the lock as a copy, so it can be returned after the lock is gone. Entries stay
    // in the log, and a repeated wait finds the same one.
    std::optional<Entry> found;
    signal_.WaitFor(
        [&] {
          for (const auto& entry : entries_) {
            if (entry.where.starts_with(prefix)) found = entry;
            if (found) return true;
          }
          return false;
        },
        timeout);
    return found;
  }

 private:
  Signal signal_;
  std::vector<Entry> entries_;
};

}  // namespace platform::http::testing
