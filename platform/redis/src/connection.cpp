#include "connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <vector>

namespace platform::redis::detail {

void ReportUnexpected(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "redis: background task failed: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "redis: background task failed\n");
  }
}

Connection::Connection(const asio::any_io_executor& executor, std::string address,
                       std::shared_ptr<const Settings> settings)
    : strand_(asio::make_strand(executor)),
      address_(std::move(address)),
      settings_(std::move(settings)),
      deadlineTimer_(strand_, std::chrono::steady_clock::time_point::max()),
      parser_(settings_->options.limits) {}

std::shared_ptr<Connection> Connection::Start(const asio::any_io_executor& executor,
                                              std::string address,
                                              std::shared_ptr<const Settings> settings) {
  auto c = std::make_shared<Connection>(executor, std::move(address), std::move(settings));
  // The coroutine owns a reference from before its first step.
  Spawn(c->strand_,
        [](std::shared_ptr<Connection> self) -> asio::awaitable<void> { co_await self->run(); }(c));
  Spawn(c->strand_, [](std::shared_ptr<Connection> self) -> asio::awaitable<void> {
    co_await self->watchDeadlines();
  }(c));
  return c;
}

asio::awaitable<Result<Reply>> Connection::Execute(std::string encoded, std::size_t replies) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Reply>)>(
      [self = shared_from_this()](auto handler, std::string enc, std::size_t n) {
        // The caller resumes on its own executor, kept busy until then.
        asio::any_io_executor resume =
            asio::prefer(asio::get_associated_executor(handler, self->strand_.get_inner_executor()),
                         asio::execution::outstanding_work.tracked);
        Pending p{std::move(enc), n, std::nullopt, Handler(std::move(handler)), std::move(resume),
                  std::chrono::steady_clock::now() + self->settings_->options.commandTimeout};
        asio::post(self->strand_,
                   [self, p = std::move(p)]() mutable { self->enqueue(std::move(p)); });
      },
      asio::use_awaitable, std::move(encoded), replies);
}

void Connection::Close() {
  asio::post(strand_, [self = shared_from_this()] {
    self->fail(Error("redis: client closed", ErrorKind::Closed));
  });
}

void Connection::complete(Pending& p, Result<Reply> result) {
  // Never inside this strand: the caller would hold it up.
  asio::post(p.resume, [h = std::move(p.handler), r = std::move(result)]() mutable {
    std::move(h)(std::move(r));
  });
  p.resume = asio::any_io_executor();
}

void Connection::enqueue(Pending p) {
  if (Broken()) {
    complete(p, std::unexpected(brokenError_));
    return;
  }
  const bool wasIdle = oldest() == nullptr;
  queued_.push_back(std::move(p));
  if (wasIdle) deadlineTimer_.cancel();  // the watch now has a deadline to keep
  maybeWrite();
}

const Connection::Pending* Connection::oldest() const {
  // Commands go from queued_ to inflight_ in order, so the oldest heads one or the other.
  if (!inflight_.empty()) return &inflight_.front();
  if (!queued_.empty()) return &queued_.front();
  return nullptr;
}

// A command unanswered at its deadline means the connection can no longer be trusted (a
// blackholed server, a peer gone without a reset): it is dropped, failing what it holds, and
// the node opens a new one at the next use.
asio::awaitable<void> Connection::watchDeadlines() {
  const auto timeout = settings_->options.commandTimeout;
  while (!Broken()) {
    const Pending* p = oldest();
    deadlineTimer_.expires_at(p ? p->deadline : std::chrono::steady_clock::time_point::max());
    co_await deadlineTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
    p = oldest();
    if (!Broken() && p && std::chrono::steady_clock::now() >= p->deadline)
      fail(Error("redis: " + address_ + ": no reply within " + std::to_string(timeout.count()) +
                     " ms",
                 ErrorKind::Timeout));
  }
}

void Connection::maybeWrite() {
  if (!ready_ || writing_ || queued_.empty() || Broken()) return;
  writing_ = true;
  Spawn(strand_, [](std::shared_ptr<Connection> self) -> asio::awaitable<void> {
    co_await self->writeLoop();
  }(shared_from_this()));
}

asio::awaitable<void> Connection::writeLoop() {
  while (!queued_.empty() && !Broken()) {
    out_.clear();
    for (auto& p : queued_) {
      out_ += p.encoded;
      p.encoded = std::string();
      inflight_.push_back(std::move(p));
    }
    queued_.clear();
    auto ec = co_await transport_->Write(asio::buffer(out_));
    if (ec) fail(IoError(address_, ec));
  }
  if (out_.capacity() > 1024 * 1024) out_ = std::string();
  writing_ = false;
}

asio::awaitable<void> Connection::run() {
  auto dialed = co_await Dial(address_, *settings_, parser_);
  if (!dialed) {
    fail(dialed.error());
    co_return;
  }
  if (Broken()) {  // closed while connecting
    (*dialed)->Close();
    co_return;
  }
  transport_ = std::move(*dialed);
  ready_ = true;
  maybeWrite();

  std::vector<char> buf(64 * 1024);
  while (!Broken()) {
    if (auto r = deliverParsed(); !r) {
      fail(r.error());
      break;
    }
    auto [ec, n] = co_await transport_->ReadSome(asio::buffer(buf));
    if (ec) {
      fail(IoError(address_, ec));
      break;
    }
    if (auto r = parser_.Feed(std::string_view(buf.data(), n)); !r) {
      fail(r.error());
      break;
    }
  }
}

Result<> Connection::deliverParsed() {
  while (parser_.HasReply()) {
    Reply reply = parser_.TakeReply();
    if (inflight_.empty())
      return Fail("redis: protocol error: reply without a command", ErrorKind::Protocol);
    auto& p = inflight_.front();
    if (--p.replies > 0) {
      if (reply.IsError() && !p.firstError) p.firstError = ServerError(reply);
      continue;
    }
    if (p.firstError)
      complete(p, std::unexpected(std::move(*p.firstError)));
    else
      complete(p, std::move(reply));
    inflight_.pop_front();
  }
  return {};
}

void Connection::fail(Error error) {
  if (Broken()) return;
  brokenError_ = std::move(error);
  broken_.store(true, std::memory_order_release);
  if (transport_) transport_->Close();
  deadlineTimer_.cancel();
  for (auto& p : inflight_) complete(p, std::unexpected(brokenError_));
  for (auto& p : queued_) complete(p, std::unexpected(brokenError_));
  inflight_.clear();
  queued_.clear();
}

std::shared_ptr<Connection> Node::Get() {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  if (!current_ || current_->Broken()) current_ = Connection::Start(executor_, address_, settings_);
  return current_;
}

void Node::Close() {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    c = std::move(current_);
  }
  if (c) c->Close();
}

}  // namespace platform::redis::detail
