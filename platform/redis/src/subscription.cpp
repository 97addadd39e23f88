#include "subscription.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <mutex>
#include <vector>

#include "connection.h"

namespace platform::redis::detail {

namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

constexpr auto kSilence = std::chrono::seconds(3);  // then ping
constexpr auto kRetryInterval = std::chrono::milliseconds(100);

using Queue = asio::experimental::concurrent_channel<void(error_code, Message)>;

// Everything the background task and the user's handle share.
class State : public std::enable_shared_from_this<State> {
 public:
  State(const asio::any_io_executor& ex, std::shared_ptr<const Settings> settings,
        std::string channel, std::size_t capacity, AddressPicker picker)
      : strand_(asio::make_strand(ex)),
        settings_(std::move(settings)),
        channel_(std::move(channel)),
        picker_(std::move(picker)),
        queue_(ex, capacity),
        subscribeCommand_(EncodeCommand({"SUBSCRIBE", channel_})) {}

  void Start() {
    Spawn(strand_, [](std::shared_ptr<State> self) -> asio::awaitable<void> {
      co_await self->upkeep();
    }(shared_from_this()));
  }

  const std::string& Channel() const noexcept { return channel_; }

  asio::awaitable<Result<Message>> Receive() {
    auto [ec, message] = co_await queue_.async_receive(useTuple);
    if (ec) co_return Fail("redis: subscription to " + channel_ + " closed", ErrorKind::Closed);
    co_return std::move(message);
  }

  std::optional<Message> TryReceive() {
    std::optional<Message> out;
    queue_.try_receive([&](error_code ec, Message m) {
      if (!ec) out = std::move(m);
    });
    return out;
  }

  std::uint64_t Confirmations() const noexcept { return confirmations_.load(); }

  asio::awaitable<Result<>> WaitConfirmed(std::uint64_t count, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    // Woken at each confirmation and at close; the count decides.
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(waitersMutex_);
        if (confirmations_.load() >= count) co_return Result<>{};
        if (closed_.load()) co_return closedError();
        timer->expires_at(deadline);
        waiters_.push_back(timer);
      }
      co_await timer->async_wait(useTuple);
      std::lock_guard lock(waitersMutex_);
      std::erase(waiters_, timer);
    }
    if (confirmations_.load() >= count) co_return Result<>{};
    if (closed_.load()) co_return closedError();
    co_return Fail("redis: subscription to " + channel_ + " not confirmed within " +
                       std::to_string(timeout.count()) + " ms",
                   ErrorKind::Timeout);
  }

  void Close() {
    if (closed_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] {
      if (self->transport_) self->transport_->Close();
      for (auto* t : {self->watchTimer_, self->retryTimer_, self->deliveryTimer_})
        if (t) t->cancel();
    });
    queue_.close();
    wakeWaiters();
  }

 private:
  std::unexpected<Error> closedError() const {
    return Fail("redis: subscription to " + channel_ + " closed", ErrorKind::Closed);
  }

  void wakeWaiters() {
    std::lock_guard lock(waitersMutex_);
    for (auto& t : waiters_) asio::post(t->get_executor(), [t] { t->cancel(); });
  }

  // Holds the subscription until closed: at once again after the first failure, then every
  // 100 ms while it keeps failing.
  asio::awaitable<void> upkeep() {
    bool refresh = false;
    while (!closed_.load()) {
      Error error = co_await session(refresh);
      if (closed_.load()) break;
      refresh = true;
      if (failures_ == 0)
        std::fprintf(stderr, "redis: subscription to %s failed: %s; subscribing again\n",
                     channel_.c_str(), error.Text().c_str());
      if (failures_++ == 0) continue;
      asio::steady_timer timer(strand_, kRetryInterval);
      retryTimer_ = &timer;
      co_await timer.async_wait(useTuple);
      retryTimer_ = nullptr;
    }
  }

  // One connection: subscribe, then deliver until something fails. Returns why it ended.
  asio::awaitable<Error> session(bool refresh) {
    auto address = co_await picker_(refresh);
    if (!address) co_return address.error();
    RespParser parser(settings_->options.limits);
    auto dialed = co_await Dial(*address, *settings_, parser);
    if (!dialed) co_return dialed.error();
    std::shared_ptr<Transport> transport = std::move(*dialed);
    if (closed_.load()) {
      transport->Close();
      co_return closedError().error();
    }
    transport_ = transport;
    ++generation_;
    Error error = co_await subscribed(*address, *transport, parser);
    transport->Close();
    transport_.reset();
    ++generation_;  // ends this session's watchdog
    if (watchTimer_) watchTimer_->cancel();
    co_return error;
  }

  asio::awaitable<Error> subscribed(const std::string& address, Transport& transport,
                                    RespParser& parser) {
    if (auto ec = co_await transport.Write(asio::buffer(subscribeCommand_)); ec)
      co_return IoError(address, ec);
    lastActivity_ = Clock::now();
    pingPending_ = false;
    pingUnanswered_ = false;
    Spawn(strand_,
          [](std::shared_ptr<State> self, std::shared_ptr<Transport> t,
             std::uint64_t generation) -> asio::awaitable<void> {
            co_await self->watchdog(std::move(t), generation);
          }(shared_from_this(), transport_, generation_));

    std::vector<char> buf(16 * 1024);
    while (true) {
      while (parser.HasReply()) {
        Reply reply = parser.TakeReply();
        if (reply.IsError()) co_return ServerError(reply);
        if (reply.type != Reply::Type::Array || reply.elements.size() < 2) continue;
        const auto& kind = reply.elements[0].text;
        if (kind == "message" && reply.elements.size() == 3) {
          // Named, not a temporary in the co_await: g++ 12 moves such temporaries bytewise.
          Message message{std::move(reply.elements[1].text), std::move(reply.elements[2].text)};
          co_await deliver(std::move(message));
          if (closed_.load()) co_return closedError().error();
        } else if (kind == "subscribe" && reply.elements[1].text == channel_) {
          failures_ = 0;
          confirmations_.fetch_add(1);
          wakeWaiters();
        }
      }
      auto [ec, n] = co_await transport.ReadSome(asio::buffer(buf));
      if (ec && closed_.load()) co_return closedError().error();
      if (ec && pingUnanswered_)
        co_return Error("redis: " + address + ": no answer to a ping within " +
                            std::to_string(settings_->options.connectTimeout.count()) + " ms",
                        ErrorKind::Timeout);
      if (ec) co_return IoError(address, ec);
      lastActivity_ = Clock::now();
      pingPending_ = false;
      if (auto r = parser.Feed(std::string_view(buf.data(), n)); !r) co_return r.error();
    }
  }

  // Sends a ping after 3 s of silence; without an answer within the connect timeout the
  // connection is dropped, which ends the session's read with an error.
  asio::awaitable<void> watchdog(std::shared_ptr<Transport> transport, std::uint64_t generation) {
    const auto pongWait = settings_->options.connectTimeout;
    asio::steady_timer timer(strand_);
    watchTimer_ = &timer;
    while (!closed_.load() && generation == generation_) {
      auto now = Clock::now();
      Clock::time_point next;
      if (delivering_) {
        next = now + kSilence;
      } else if (pingPending_) {
        if (now >= pingSentAt_ + pongWait) {
          pingUnanswered_ = true;
          transport->Close();
          break;
        }
        next = pingSentAt_ + pongWait;
      } else if (now - lastActivity_ >= kSilence) {
        pingPending_ = true;
        pingSentAt_ = now;
        if (auto ec = co_await transport->Write(asio::buffer(pingCommand_)); ec) {
          transport->Close();
          break;
        }
        continue;
      } else {
        next = lastActivity_ + kSilence;
      }
      timer.expires_at(next);
      co_await timer.async_wait(useTuple);
    }
    if (watchTimer_ == &timer) watchTimer_ = nullptr;
  }

  // Waits a while for room in the delivery queue, then drops the message.
  asio::awaitable<void> deliver(Message message) {
    if (queue_.try_send(error_code{}, std::move(message))) co_return;
    delivering_ = true;
    asio::steady_timer timer(strand_, settings_->options.deliveryWait);
    deliveryTimer_ = &timer;
    // Built apart from the co_await, which must not hold a temporary owning the message.
    auto group = asio::experimental::make_parallel_group(
        queue_.async_send(error_code{}, std::move(message), asio::deferred),
        timer.async_wait(asio::deferred));
    auto [order, sendError, timerError] = co_await std::move(group).async_wait(
        asio::experimental::wait_for_one(), asio::use_awaitable);
    deliveryTimer_ = nullptr;
    delivering_ = false;
    lastActivity_ = Clock::now();
    if (sendError && !closed_.load())
      std::fprintf(stderr,
                   "redis: delivery queue of subscription to %s full for %lld ms; message "
                   "dropped\n",
                   channel_.c_str(),
                   static_cast<long long>(settings_->options.deliveryWait.count()));
    (void)order;
    (void)timerError;
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<const Settings> settings_;
  std::string channel_;
  AddressPicker picker_;
  Queue queue_;
  const std::string subscribeCommand_;
  const std::string pingCommand_ = EncodeCommand({"PING"});
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> confirmations_{0};

  std::mutex waitersMutex_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;

  // Strand only.
  std::shared_ptr<Transport> transport_;
  std::uint64_t generation_ = 0;
  unsigned failures_ = 0;
  Clock::time_point lastActivity_;
  Clock::time_point pingSentAt_;
  bool pingPending_ = false;
  bool pingUnanswered_ = false;
  bool delivering_ = false;
  asio::steady_timer* watchTimer_ = nullptr;
  asio::steady_timer* retryTimer_ = nullptr;
  asio::steady_timer* deliveryTimer_ = nullptr;
};

// The user's handle: dropping it closes the subscription.
class Handle final : public Subscription {
 public:
  explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Handle() override { state_->Close(); }

  const std::string& Channel() const noexcept override { return state_->Channel(); }
  asio::awaitable<Result<Message>> Receive() override {
    auto state = state_;
    co_return co_await state->Receive();
  }
  std::optional<Message> TryReceive() override { return state_->TryReceive(); }
  std::uint64_t Confirmations() const noexcept override { return state_->Confirmations(); }
  asio::awaitable<Result<>> WaitConfirmed(std::uint64_t count,
                                          std::chrono::milliseconds timeout) override {
    auto state = state_;
    co_return co_await state->WaitConfirmed(count, timeout);
  }
  void Close() override { state_->Close(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<Subscription> StartSubscription(const asio::any_io_executor& executor,
                                                std::shared_ptr<const Settings> settings,
                                                std::string channel, std::size_t capacity,
                                                AddressPicker picker) {
  auto state = std::make_shared<State>(executor, std::move(settings), std::move(channel), capacity,
                                       std::move(picker));
  state->Start();
  return std::make_shared<Handle>(std::move(state));
}

}  // namespace platform::redis::detail
