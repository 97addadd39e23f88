#include "connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace platform::redis::detail {

void ReportUnexpected(const Settings& settings, std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    Diagnose(settings, std::string("redis: background task failed: ") + ex.what());
  } catch (...) {
    Diagnose(settings, "redis: background task failed");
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
  Spawn(
      c->strand_,
      [](std::shared_ptr<Connection> self) -> asio::awaitable<void> { co_await self->run(); }(c),
      c->settings_);
  Spawn(
      c->strand_,
      [](std::shared_ptr<Connection> self) -> asio::awaitable<void> {
        co_await self->watchDeadlines();
      }(c),
      c->settings_);
  return c;
}

asio::awaitable<Connection::Outcome> Connection::Execute(
    std::string encoded, std::size_t replies, std::chrono::steady_clock::time_point deadline) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [self = shared_from_this(), deadline](auto handler, std::string enc, std::size_t n) {
        // The caller resumes on its own executor, kept busy until then.
        asio::any_io_executor resume =
            asio::prefer(asio::get_associated_executor(handler, self->strand_.get_inner_executor()),
                         asio::execution::outstanding_work.tracked);
        Pending p{std::move(enc), n, std::nullopt, Handler(std::move(handler)), std::move(resume),
                  deadline};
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

void Connection::complete(Pending& p, Outcome outcome) {
  // Never inside this strand: the caller would hold it up.
  asio::post(p.resume, [h = std::move(p.handler), o = std::move(outcome)]() mutable {
    std::move(h)(std::move(o));
  });
  p.resume = asio::any_io_executor();
}

// A command that reaches a broken connection (the node handed it out just before it broke)
// or waits unwritten when it breaks was never seen by the server.
void Connection::failUnwritten(Pending& p) {
  std::string unsent = resendUnwritten_ ? std::move(p.encoded) : std::string();
  complete(p, Outcome{std::unexpected(brokenError_), std::move(unsent), false});
}

void Connection::enqueue(Pending p) {
  if (Broken()) {
    failUnwritten(p);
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
  Spawn(
      strand_,
      [](std::shared_ptr<Connection> self) -> asio::awaitable<void> {
        co_await self->writeLoop();
      }(shared_from_this()),
      settings_);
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
  // A burst's buffer is not kept: it would hold its pages among the sessions' memory.
  if (out_.capacity() > 64 * 1024) out_ = std::string();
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
  // Bytes read past the set-up answer no command; checked before the first one is written.
  if (auto r = deliverParsed(); !r) {
    fail(r.error());
    co_return;
  }
  maybeWrite();

  std::vector<char> buf(64 * 1024);
  while (!Broken()) {
    auto [ec, n] = co_await transport_->ReadSome(asio::buffer(buf));
    if (ec) {
      fail(IoError(address_, ec));
      break;
    }
    if (auto r = parser_.Feed(std::string_view(buf.data(), n)); !r) {
      fail(r.error());
      break;
    }
    if (auto r = deliverParsed(); !r) {
      fail(r.error());
      break;
    }
  }
}

Result<> Connection::deliverParsed() {
  while (!inflight_.empty() && parser_.HasReply()) {
    Reply reply = parser_.TakeReply();
    auto& p = inflight_.front();
    if (--p.replies > 0) {
      if (reply.IsError() && !p.firstError) p.firstError = ServerError(reply);
      continue;
    }
    if (p.firstError)
      complete(p, Outcome{std::unexpected(std::move(*p.firstError)), {}});
    else
      complete(p, Outcome{std::move(reply), {}});
    inflight_.pop_front();
  }
  // Even a part of a reply that arrives while no command awaits one answers nothing. Caught
  // before another command is written, it cannot be taken for that command's reply.
  if (inflight_.empty() && !parser_.Idle())
    return Fail("redis: protocol error: reply without a command", ErrorKind::Protocol);
  return {};
}

void Connection::fail(Error error) {
  if (Broken()) return;
  // A new connection is worth a try for unwritten commands only if this one was up: one that
  // could not be made would most likely fail the same way again.
  resendUnwritten_ = ready_ && !error.Is(ErrorKind::Closed);
  brokenError_ = std::move(error);
  broken_.store(true, std::memory_order_release);
  if (transport_) transport_->Close();
  deadlineTimer_.cancel();
  // Written commands may have run, and what was read for them cannot be trusted.
  for (auto& p : inflight_) complete(p, Outcome{std::unexpected(brokenError_), {}});
  for (auto& p : queued_) failUnwritten(p);
  inflight_.clear();
  queued_.clear();
}

std::shared_ptr<Connection> Node::Get() {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  if (!current_ || current_->Broken()) current_ = Connection::Start(executor_, address_, settings_);
  return current_;
}

asio::awaitable<Result<Reply>> Node::Execute(std::string encoded, std::size_t replies,
                                             bool* written) {
  const auto deadline = std::chrono::steady_clock::now() + settings_->options.commandTimeout;
  if (written) *written = false;
  for (int attempt = 0;; ++attempt) {
    auto conn = Get();
    if (!conn) co_return Fail("redis: client closed", ErrorKind::Closed);
    auto outcome = co_await conn->Execute(std::move(encoded), replies, deadline);
    if (written) *written = outcome.written;
    // Once only: a new connection that breaks before writing it too points at a fault.
    if (outcome.unsent.empty() || attempt > 0 || std::chrono::steady_clock::now() >= deadline)
      co_return std::move(outcome.result);
    encoded = std::move(outcome.unsent);
  }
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
