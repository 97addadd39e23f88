/*
 * Keeps one channel subscription alive in the background and hands its messages to the user
 * through a bounded queue. StartSubscription creates the shared state and starts upkeep, which
 * runs one session after another: pick a node, dial, subscribe, then read until something fails.
 * Beside each session a watchdog pings a silent connection and closes a dead one, which makes the
 * pending read return. These tasks run on one strand and share the connection state without a
 * lock; what the user's threads touch goes through the queue, atomics or mutexes.
 */
#include "subscription.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <mutex>
#include <vector>

#include "connection.h"
#include "delivery_queue.h"
#include "platform/wait_list.h"

namespace platform::redis::detail {

namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;
// Errors come back as values instead of exceptions, so a cancelled timer simply ends its wait.
constexpr auto UseTuple = asio::as_tuple(asio::use_awaitable);

constexpr auto Silence = std::chrono::seconds(3);  // then ping

using Queue = DeliveryQueue<Message>;

// Everything the background task and the user's handle share.
class Shared : public std::enable_shared_from_this<Shared> {
 public:
  // Members are initialised in the order they are declared, so channel_ must stay declared before
  // subscribeCommand_, which is encoded from it.
  Shared(const asio::any_io_executor& ex, std::shared_ptr<const Settings> settings,
        std::string channel, std::size_t capacity, AddressPicker picker)
      : strand_(asio::make_strand(ex)),
        settings_(std::move(settings)),
        channel_(std::move(channel)),
        picker_(std::move(picker)),
        queue_(capacity),
        subscribeCommand_(EncodeCommand({"SUBSCRIBE", channel_})) {
    status_.since = Clock::now();
  }

  // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
  // the object.
  void Start() {
    // The pointer is passed as a parameter, which the coroutine frame keeps; a capture would be
    // destroyed with the temporary lambda while the coroutine still runs.
    Spawn(
        strand_,
        [](std::shared_ptr<Shared> self) -> asio::awaitable<void> { co_await self->upkeep(); }(
            shared_from_this()),
        settings_);
  }

  const std::string& Channel() const noexcept { return channel_; }

  asio::awaitable<Result<Message>> Receive() {
    auto message = co_await queue_.Receive();
    if (!message) co_return closedError();
    co_return std::move(*message);
  }

  std::optional<Message> TryReceive() { return queue_.TryReceive(); }
  Subscription::Backlog Pending() const {
    auto b = queue_.Pending();
    return {b.items, b.oldest};
  }
  void OnDelivery(std::function<void()> notify) { queue_.OnPush(std::move(notify)); }

  std::uint64_t Confirmations() const noexcept { return confirmations_.load(); }

  Subscription::Status Status() const {
    std::lock_guard lock(statusMutex_);
    return status_;
  }

  // The count is a total since the start, not a number of further confirmations: to wait for the
  // next one, pass Confirmations() + 1. A count already reached succeeds even after closing.
  asio::awaitable<Result<>> WaitConfirmed(std::uint64_t count, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(waitersMutex_);
    for (;;) {
      if (confirmations_.load() >= count) co_return Result<>{};
      if (closed_.load()) co_return closedError();
      if (Clock::now() >= deadline) break;
      // The lock is held from the checks up to this wait, and wakeWaiters takes the same lock
      // after the change it announces, so a confirmation cannot slip in between unnoticed.
      co_await confirmWaiters_.Wait(lock, deadline);
    }
    co_return Fail("redis: subscription to " + channel_ + " not confirmed within " +
                       std::to_string(timeout.count()) + " ms",
                   ErrorKind::Timeout);
  }

  void Close() {
    // The user may close and then drop the handle; only the first call does the work.
    if (closed_.exchange(true)) return;
    setStatus(false, {});
    // The transport and the timers belong to the strand, so they are touched from there. The
    // captured pointer keeps the state alive until this has run.
    asio::post(strand_, [self = shared_from_this()] {
      if (self->transport_) self->transport_->Close();
      for (auto* t : {self->watchTimer_, self->retryTimer_})
        if (t) t->cancel();
    });
    // Ends a waiting Receive and also a delivery that is waiting for room.
    queue_.Close();
    wakeWaiters();
  }

 private:
  std::unexpected<Error> closedError() const {
    return Fail("redis: subscription to " + channel_ + " closed", ErrorKind::Closed);
  }

  void wakeWaiters() {
    std::lock_guard lock(waitersMutex_);
    confirmWaiters_.WakeAll();
  }

  // Returns whether it changed.
  bool setStatus(bool subscribed, const std::string& address) {
    std::lock_guard lock(statusMutex_);
    // An unchanged state keeps its time, so repeated failed attempts do not move the start of the
    // outage.
    if (status_.subscribed == subscribed) return false;
    status_ = {subscribed, Clock::now(), subscribed ? address : std::string()};
    return true;
  }

  // Runs the user's callback on the strand, so a slow one holds up both reading and the watchdog.
  void report(SubscriptionEvent::Kind kind, const std::string& address, std::string error) {
    const auto& onChange = settings_->options.onSubscription;
    if (!onChange) {
      if (kind == SubscriptionEvent::Kind::Lost)
        std::fprintf(stderr, "redis: subscription to %s failed: %s; subscribing again\n",
                     channel_.c_str(), error.c_str());
      return;
    }
    // An exception let through here would end upkeep, and the subscription with it.
    try {
      onChange(SubscriptionEvent{kind, channel_, address, std::move(error)});
    } catch (...) {
      Diagnose(*settings_, "redis: the subscription reporter failed");
    }
  }

  // Holds the subscription until closed: at once again after the first failure, then every
  // resubscribeInterval while it keeps failing.
  asio::awaitable<void> upkeep() {
    bool refresh = false;
    while (!closed_.load()) {
      Error error = co_await session(refresh);
      // A session ended by Close is not a loss and is not reported as one.
      if (closed_.load()) break;
      refresh = true;
      setStatus(false, {});
      // Once per outage: the first failure since it was last confirmed, or since the start.
      if (failures_ == 0) report(SubscriptionEvent::Kind::Lost, address_, error.Text());
      // The first failure raises the count from 0 to 1 and retries at once; the second finds 1 and
      // waits. A confirmation sets it back to 0, so the next outage again starts with a report and
      // an immediate retry.
      if (failures_++ == 0) continue;
      asio::steady_timer timer(strand_, settings_->options.resubscribeInterval);
      // Lets Close cut the wait short. The pointer is cleared before the timer goes out of scope.
      retryTimer_ = &timer;
      co_await timer.async_wait(UseTuple);
      retryTimer_ = nullptr;
    }
  }

  // One connection: subscribe, then deliver until something fails. Returns why it ended.
  asio::awaitable<Error> session(bool refresh) {
    // If no node can be picked, the report must not name the one from the previous attempt.
    address_.clear();
    auto address = co_await picker_(refresh);
    if (!address) co_return address.error();
    address_ = *address;
    RespLimits limits = settings_->options.limits;
    // A larger message is still delivered, with its size but without its text, instead of breaking
    // the connection.
    if (settings_->options.maxMessageBytes > 0) limits.skipBulkOver = settings_->options.maxMessageBytes;
    RespParser parser(limits);
    auto dialed = co_await Dial(*address, *settings_, parser);
    if (!dialed) co_return dialed.error();
    std::shared_ptr<Transport> transport = std::move(*dialed);
    // Close may have run during the dial, when transport_ was still empty and there was nothing
    // for it to close.
    if (closed_.load()) {
      transport->Close();
      co_return closedError().error();
    }
    transport_ = transport;
    // The watchdog gets this number and stops once it changes, so one that wakes late cannot act
    // on the state of a newer session.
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
    // Finished before the watchdog starts, so this write and a ping cannot overlap on the
    // transport.
    if (auto ec = co_await transport.Write(asio::buffer(subscribeCommand_)); ec)
      co_return IoError(address, ec);
    lastActivity_ = Clock::now();
    // Both flags may be left over from the previous connection, where they would make this one
    // look dead.
    pingPending_ = false;
    pingUnanswered_ = false;
    Spawn(
        strand_,
        [](std::shared_ptr<Shared> self, std::shared_ptr<Transport> t,
           std::uint64_t generation) -> asio::awaitable<void> {
          co_await self->watchdog(std::move(t), generation);
        }(shared_from_this(), transport_, generation_),
        settings_);

    std::vector<char> buf(16 * 1024);
    while (true) {
      while (parser.HasReply()) {
        Reply reply = parser.TakeReply();
        // A refused SUBSCRIBE arrives this way; ending the session leads to another attempt.
        if (reply.IsError()) co_return ServerError(reply);
        if (reply.type != Reply::Type::Array || reply.elements.size() < 2) continue;
        const auto& kind = reply.elements[0].text;
        if (kind == "message" && reply.elements.size() == 3) {
          // Named, not a temporary in the co_await: g++ 12 moves such temporaries bytewise.
          Message message{std::move(reply.elements[1].text), std::move(reply.elements[2].text),
                          reply.elements[2].skippedBytes};
          // Nothing more is read while this waits, so a full queue also slows the server's sending
          // down.
          co_await deliver(std::move(message));
          if (closed_.load()) co_return closedError().error();
        } else if (kind == "subscribe" && reply.elements[1].text == channel_) {
          failures_ = 0;
          // The status is set before the count goes up, so a waiter woken by the count finds it
          // current. A repeated confirmation changes nothing and is not reported again.
          if (setStatus(true, address)) report(SubscriptionEvent::Kind::Confirmed, address, {});
          confirmations_.fetch_add(1);
          wakeWaiters();
        }
      }
      auto [ec, n] = co_await transport.ReadSome(asio::buffer(buf));
      // Close and the watchdog both end the read by closing the transport, so their flags are
      // checked before the error is taken for an ordinary network failure.
      if (ec && closed_.load()) co_return closedError().error();
      if (ec && pingUnanswered_)
        co_return Error("redis: " + address + ": no answer to a ping within " +
                            std::to_string(settings_->options.connectTimeout.count()) + " ms",
                        ErrorKind::Timeout);
      if (ec) co_return IoError(address, ec);
      lastActivity_ = Clock::now();
      // Any bytes count as the answer to a ping, which is why the reply itself needs no handling
      // above.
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
      // Nobody reads during a delivery wait, so silence proves nothing then; look again later.
      if (delivering_) {
        next = now + Silence;
      } else if (pingPending_) {
        if (now >= pingSentAt_ + pongWait) {
          // Set before closing, so that the session reports a missing answer and not a plain read
          // error. With a connect timeout of 5 s, silence from second 0 brings a ping at 3 and the
          // close at 8.
          pingUnanswered_ = true;
          transport->Close();
          break;
        }
        next = pingSentAt_ + pongWait;
      } else if (now - lastActivity_ >= Silence) {
        // Set before the write, because the reader can run while the write is awaited and may
        // already clear it again.
        pingPending_ = true;
        pingSentAt_ = now;
        if (auto ec = co_await transport->Write(asio::buffer(pingCommand_)); ec) {
          transport->Close();
          break;
        }
        // Goes round to work out the next wake-up from the state as it is after the write.
        continue;
      } else {
        // Incoming data does not reset the timer. With data at second 2, the wake-up at 3 finds 1
        // s of silence and sleeps on until 5.
        next = lastActivity_ + Silence;
      }
      timer.expires_at(next);
      co_await timer.async_wait(UseTuple);
    }
    // A newer session's watchdog may have registered its own timer by now, and that pointer must
    // stay.
    if (watchTimer_ == &timer) watchTimer_ = nullptr;
  }

  // Waits a while for room in the delivery queue, then drops the message.
  asio::awaitable<void> deliver(Message message) {
    // The usual case, with no waiting. A refused message is left untouched, so it can still be
    // moved into Push below.
    if (queue_.TryPush(message)) co_return;
    delivering_ = true;
    const bool queued =
        co_await queue_.Push(std::move(message), Clock::now() + settings_->options.deliveryWait);
    delivering_ = false;
    // The pause was on this side, so the silence is counted afresh from here.
    lastActivity_ = Clock::now();
    // Push also fails when the queue is closed, which is no reason to complain of a full one.
    if (!queued && !closed_.load())
      Diagnose(*settings_, "redis: delivery queue of subscription to " + channel_ + " full for " +
                               std::to_string(settings_->options.deliveryWait.count()) +
                               " ms; message dropped");
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<const Settings> settings_;
  std::string channel_;
  AddressPicker picker_;
  Queue queue_;
  const std::string subscribeCommand_;
  const std::string pingCommand_ = EncodeCommand({"PING"});
  std::atomic<bool> closed_{false};
  // Raised without waitersMutex_ and read from any thread, hence atomic.
  std::atomic<std::uint64_t> confirmations_{0};

  std::mutex waitersMutex_;
  WaitList confirmWaiters_;

  mutable std::mutex statusMutex_;
  Subscription::Status status_;

  // Strand only.
  std::string address_;  // of the current attempt
  std::shared_ptr<Transport> transport_;
  std::uint64_t generation_ = 0;
  unsigned failures_ = 0;
  Clock::time_point lastActivity_;
  Clock::time_point pingSentAt_;
  bool pingPending_ = false;
  bool pingUnanswered_ = false;
  bool delivering_ = false;
  // Both point to timers living in coroutine frames, and are null while no such timer is
  // registered.
  asio::steady_timer* watchTimer_ = nullptr;
  asio::steady_timer* retryTimer_ = nullptr;
};

// The user's handle: dropping it closes the subscription.
class Handle final : public Subscription {
 public:
  explicit Handle(std::shared_ptr<Shared> state) : state_(std::move(state)) {}
  // The background tasks hold the shared state and not this handle, so dropping the handle gets
  // here even while they run.
  ~Handle() override { state_->Close(); }

  const std::string& Channel() const noexcept override { return state_->Channel(); }
  asio::awaitable<Result<Message>> Receive() override {
    // The copy lives in the coroutine frame, so the handle may be dropped during the wait, which
    // then ends with the closed error. The handle must still exist when the coroutine first runs.
    auto state = state_;
    co_return co_await state->Receive();
  }
  std::optional<Message> TryReceive() override { return state_->TryReceive(); }
  Backlog Pending() const override { return state_->Pending(); }
  void OnDelivery(std::function<void()> notify) override {
    state_->OnDelivery(std::move(notify));
  }
  std::uint64_t Confirmations() const noexcept override { return state_->Confirmations(); }
  Status State() const override { return state_->Status(); }
  asio::awaitable<Result<>> WaitConfirmed(std::uint64_t count,
                                          std::chrono::milliseconds timeout) override {
    auto state = state_;
    co_return co_await state->WaitConfirmed(count, timeout);
  }
  void Close() override { state_->Close(); }

 private:
  std::shared_ptr<Shared> state_;
};

}  // namespace

std::shared_ptr<Subscription> StartSubscription(const asio::any_io_executor& executor,
                                                std::shared_ptr<const Settings> settings,
                                                std::string channel, std::size_t capacity,
                                                AddressPicker picker) {
  auto state = std::make_shared<Shared>(executor, std::move(settings), std::move(channel), capacity,
                                       std::move(picker));
  state->Start();
  // The first connection is made in the background, so the subscription may not be confirmed yet;
  // WaitConfirmed with a count of 1 waits for that.
  return std::make_shared<Handle>(std::move(state));
}

}  // namespace platform::redis::detail
