/*
 * Runs a WebSocket server on a loopback port, with scripted admissions, greetings, pings and
 * endings, so that a client can be tested against it. One background thread runs the io_context
 * and all its coroutines: accepted sockets pass an HTTP check and become sessions, each with a
 * reader and a writer. If a Redis address is given, relay messages are turned into frames and
 * queued for the sessions of the matching food bank. Sessions and their queues belong to that
 * thread alone, while the counters and logs the test reads are guarded by a mutex and announced
 * through a condition variable.
 */
#include "test_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/json/writer.h"
#include "platform/redis/client.h"
#include "redis/redis_const.h"
#include "redis/redis_message_types.h"

namespace tools::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Makes awaited operations return their error code in a tuple instead of throwing, so that a
// broken connection ends a coroutine by an ordinary return.
constexpr auto UseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t QueueLimit = 19;  // as the service fills a session's queue at most

// Declared early because State keeps weak pointers to sessions, while Session in turn uses State's
// members.
class Session;

}  // namespace

struct TestService::State {
  explicit State(TestServiceOptions o) : options(std::move(o)) {}

  TestServiceOptions options;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::shared_ptr<platform::redis::Client> redis;
  std::shared_ptr<platform::redis::Subscription> subscription;
  // Weak pointers, so the list does not keep a finished session alive; users must lock() each
  // entry and skip those that have expired.
  std::vector<std::weak_ptr<Session>> sessions;  // the io_context's thread only

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> received;
  std::vector<std::string> origins;
  std::size_t pongs = 0, closes = 0, admitted = 0, open = 0, dropped = 0;

  // Changes to the guarded fields go through here, so that a waiting test is woken after each. The
  // lock is released before notifying, so a woken thread need not block on it again. f must not
  // call update() itself, as the mutex is not recursive.
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }
  // The predicate runs with the mutex held and may read the guarded fields directly. The result is
  // false if it still does not hold when the time is up.
  template <class P>
  bool waitFor(P predicate, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, predicate);
  }

  void deliver(std::int64_t foodbank, const std::shared_ptr<const std::string>& frame);
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(beast::tcp_stream stream, std::int64_t foodbank, TestService::State& state)
      : ws_(std::move(stream)), wake_(state.ioc), foodbank_(foodbank), state_(state) {}

  std::int64_t Foodbank() const { return foodbank_; }

  // Must run on the io_context's thread, as queue_ has no lock. With 19 frames waiting, the next
  // is counted as dropped and discarded; a frame being written has already left the queue and
  // takes no place. Cancelling the timer wakes an idle writer.
  void Push(const std::shared_ptr<const std::string>& frame) {
    if (queue_.size() >= QueueLimit) {
      state_.update([&] { ++state_.dropped; });
      return;
    }
    queue_.push_back(frame);
    wake_.cancel();
  }

  // Closes the TCP socket without a WebSocket closing handshake. Pending reads and writes then
  // fail, which is how the reader and writer learn of the end.
  void Kill() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Lasts as long as the session's writer. A failed handshake returns before anything is counted,
  // so each increment of open is matched by the decrement at the end.
  asio::awaitable<void> Run(http::request<http::string_body> req) {
    auto [acceptError] = co_await ws_.async_accept(req, UseTuple);
    if (acceptError) co_return;
    state_.update([&] {
      ++state_.admitted;
      ++state_.open;
    });
    // Beast calls this from within a read, so pongs are counted only while the reader has a read
    // pending.
    ws_.control_callback([this](websocket::frame_type kind, std::string_view) {
      if (kind == websocket::frame_type::pong) state_.update([&] { ++state_.pongs; });
    });
    ws_.text(true);
    // Queued before the writer starts, so greetings go out first. They bypass Push() and its
    // limit.
    for (const auto& text : state_.options.greeting) {
      queue_.push_back(std::make_shared<const std::string>(text));
    }
    auto ex = co_await asio::this_coro::executor;
    // The reader and the ender hold a shared_ptr to the session, so it outlives Run() until both
    // have finished.
    asio::co_spawn(ex, reader(shared_from_this()), asio::detached);
    if (state_.options.end != TestServiceOptions::End::Stay) {
      asio::co_spawn(ex, ender(shared_from_this()), asio::detached);
    }
    co_await writer();
    Kill();
    state_.update([&] { --state_.open; });
  }

 private:
  static asio::awaitable<void> reader(std::shared_ptr<Session> self) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await self->ws_.async_read(buffer, UseTuple);
      if (ec) {
        // Only a read that ends in a WebSocket close counts; a cut connection gives another error.
        if (ec == websocket::error::closed) self->state_.update([&] { ++self->state_.closes; });
        self->ended_ = true;
        self->wake_.cancel();
        co_return;
      }
      if (self->ws_.got_text()) {
        std::string text = beast::buffers_to_string(buffer.data());
        self->state_.update([&] { self->state_.received.push_back(std::move(text)); });
      }
      // async_read appends to the buffer, so without this the next message would begin with the
      // text of this one.
      buffer.consume(buffer.size());
    }
  }

  static asio::awaitable<void> ender(std::shared_ptr<Session> self) {
    asio::steady_timer timer(self->state_.ioc, self->state_.options.endAfter);
    co_await timer.async_wait(UseTuple);
    if (self->state_.options.end == TestServiceOptions::End::Drop) {
      self->Kill();
    } else {
      // The close is left to the writer, which sends it between frames rather than in the middle
      // of one.
      self->closeRequested_ = true;
      self->wake_.cancel();
    }
  }

  // Each round does one thing, in this order: a requested close, a queued frame, a due ping,
  // sleep. A close therefore overtakes frames still queued, and a ping waits until the queue is
  // empty. No wake-up is lost, since nothing else runs on this thread between the checks and the
  // wait.
  asio::awaitable<void> writer() {
    const auto every = state_.options.pingEvery;
    auto nextPing = std::chrono::steady_clock::now() + every;
    while (!ended_) {
      if (closeRequested_) {
        const websocket::close_reason reason(
            static_cast<websocket::close_code>(state_.options.closeCode),
            state_.options.closeReason);
        co_await ws_.async_close(reason, UseTuple);
        // Wait for the reader to see the client's answer.
        while (!ended_) {
          wake_.expires_after(3s);
          auto [ec] = co_await wake_.async_wait(UseTuple);
          // No error means the 3 seconds ran out, so the wait is given up; a cancelled timer leads
          // back to the check of ended_.
          if (!ec) break;
        }
        co_return;
      }
      if (!queue_.empty()) {
        auto frame = queue_.front();
        queue_.pop_front();
        auto [ec, n] = co_await ws_.async_write(asio::buffer(*frame), UseTuple);
        if (ec) co_return;
        continue;
      }
      if (every.count() > 0 && std::chrono::steady_clock::now() >= nextPing) {
        const websocket::ping_data empty;
        auto [ec] = co_await ws_.async_ping(empty, UseTuple);
        if (ec) co_return;
        // Advances from the planned time, not from now, so delays do not add up: with a 100 ms
        // interval, a ping sent at 130 ms is still followed by one due at 200 ms.
        nextPing += every;
        continue;
      }
      // Without pings the timer is set to the furthest time point, so only a cancel ends the
      // sleep.
      wake_.expires_at(every.count() > 0 ? nextPing : asio::steady_timer::time_point::max());
      co_await wake_.async_wait(UseTuple);
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer wake_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::int64_t foodbank_;
  TestService::State& state_;
  bool ended_ = false;
  bool closeRequested_ = false;
};

asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned version, int status) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(stream, res, UseTuple);
  beast::error_code ignored;
  // Ends the sending side after the response, so the client sees the end of the stream.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

asio::awaitable<void> handle(tcp::socket socket, TestService::State& state) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [readError, n] = co_await http::async_read(stream, buffer, req, UseTuple);
  if (readError) co_return;
  const auto header = req.find("slideshowAuth");
  const std::string token = header == req.end() ? "" : std::string(header->value());
  int status = 0;
  auto admitted = state.options.tokens.find(token);
  // The order decides the answer: a blank token gives 400, then a listed refusal wins even if the
  // token is also in tokens, then an unknown token gives 401, and a known one without an upgrade
  // request gives 400. Trimming serves only the blank test; look-ups use the token as received.
  if (trim(token).empty()) {
    status = 400;
  } else if (auto r = state.options.refuse.find(token); r != state.options.refuse.end()) {
    status = r->second;
  } else if (admitted == state.options.tokens.end()) {
    status = 401;
  } else if (!websocket::is_upgrade(req)) {
    status = 400;
  }
  if (status != 0) {
    co_await refuse(stream, req.version(), status);
    co_return;
  }
  const auto origin = req.find(http::field::origin);
  const std::string originText = origin == req.end() ? "" : std::string(origin->value());
  // Recorded before the handshake, so a connection whose handshake then fails has an origin here
  // but is not in the admitted count.
  state.update([&] { state.origins.push_back(originText); });
  auto session = std::make_shared<Session>(std::move(stream), admitted->second, state);
  state.sessions.push_back(session);
  co_await session->Run(std::move(req));
}

asio::awaitable<void> acceptLoop(TestService::State& state) {
  for (;;) {
    auto [ec, socket] = co_await state.acceptor.async_accept(UseTuple);
    // Closing the acceptor in the destructor aborts the pending accept and ends the loop; after
    // other errors it goes on accepting.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(state.ioc, handle(std::move(socket), state), asio::detached);
  }
}

asio::awaitable<void> relayLoop(TestService::State& state) {
  for (;;) {
    auto message = co_await state.subscription->Receive();
    if (!message) co_return;
    auto envelope = slideshow::redis::DecodeRedisSlideshowWrapper(message->payload);
    // Skips what cannot be decoded, has no message or is addressed to a single client. An envelope
    // with fbID 7, EventType 2 and Message "hi" becomes a frame with messageType 2 and body "hi"
    // for the sessions of food bank 7.
    if (!envelope || !envelope->Message || envelope->ClientID != 0) continue;
    std::string frame;
    platform::json::Writer(frame)
        .BeginObject()
        .Key("messageType")
        .Int(envelope->Message->EventType)
        .Key("body")
        .String(envelope->Message->Message)
        .EndObject();
    state.deliver(envelope->FBID, std::make_shared<const std::string>(std::move(frame)));
  }
}

}  // namespace

// Defined down here because it needs the complete Session. The sessions share one frame instead of
// copying it.
void TestService::State::deliver(std::int64_t foodbank,
                                 const std::shared_ptr<const std::string>& frame) {
  for (auto& weak : sessions) {
    if (auto s = weak.lock(); s && s->Foodbank() == foodbank) s->Push(frame);
  }
}

TestService::TestService(TestServiceOptions options)
    : state_(std::make_shared<State>(std::move(options))) {
  State& s = *state_;
  // Port 0 lets the system pick a free port, which Port() then reads back from the acceptor.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(asio::socket_base::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen(asio::socket_base::max_listen_connections);
  // Spawned before the thread starts, so run() finds work and does not return at once; the pending
  // accept then keeps it going.
  asio::co_spawn(s.ioc, acceptLoop(s), asio::detached);
  s.thread = std::thread([&s] { s.ioc.run(); });
  if (!s.options.relayRedis.empty()) {
    platform::redis::Options redisOptions;
    redisOptions.addresses = {s.options.relayRedis};
    auto client = platform::redis::NewClient(s.ioc.get_executor(), redisOptions);
    if (!client) throw std::runtime_error(client.error().message);
    s.redis = *client;
    s.subscription = s.redis->Subscribe(slideshow::redis::RelayChannel, 200);
    auto confirm = [](std::shared_ptr<platform::redis::Subscription> sub)
        -> asio::awaitable<platform::Result<>> {
      co_return co_await sub->WaitConfirmed(1, std::chrono::milliseconds(20000));
    };
    // Blocks until the subscription is confirmed, so a message published right after construction
    // is not missed. This works only because the other thread is already running the io_context.
    auto confirmed = asio::co_spawn(s.ioc, confirm(s.subscription), asio::use_future).get();
    if (!confirmed) throw std::runtime_error("relay subscription: " + confirmed.error().message);
    asio::co_spawn(s.ioc, relayLoop(s), asio::detached);
  }
}

TestService::~TestService() {
  State& s = *state_;
  // Posted rather than done here, since sockets and the session list may be touched only on the
  // io_context's thread.
  asio::post(s.ioc, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    if (s.subscription) s.subscription->Close();
    if (s.redis) s.redis->Close();
    for (auto& weak : s.sessions) {
      if (auto session = weak.lock()) session->Kill();
    }
  });
  // Every admitted session's writer ends once its socket is closed; then stop what is left
  // (hand-shakes cut short, timers).
  s.waitFor([&s] { return s.open == 0; }, std::chrono::seconds(10));
  s.ioc.stop();
  s.thread.join();
}

int TestService::Port() const {
  return state_->acceptor.local_endpoint().port();
}

std::string TestService::Url() const {
  return "ws://127.0.0.1:" + std::to_string(Port()) + "/slideshow/connect";
}

std::vector<std::string> TestService::Received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

bool TestService::WaitReceived(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->waitFor([&] { return state_->received.size() >= count; }, timeout);
}

std::size_t TestService::Pongs() const {
  std::lock_guard lock(state_->mutex);
  return state_->pongs;
}

bool TestService::WaitPongs(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->waitFor([&] { return state_->pongs >= count; }, timeout);
}

std::size_t TestService::ClientCloses() const {
  std::lock_guard lock(state_->mutex);
  return state_->closes;
}

bool TestService::WaitClientCloses(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->waitFor([&] { return state_->closes >= count; }, timeout);
}

std::vector<std::string> TestService::Origins() const {
  std::lock_guard lock(state_->mutex);
  return state_->origins;
}

std::size_t TestService::Admitted() const {
  std::lock_guard lock(state_->mutex);
  return state_->admitted;
}

std::size_t TestService::Open() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

bool TestService::WaitAdmitted(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->waitFor([&] { return state_->admitted >= count; }, timeout);
}

bool TestService::WaitOpen(std::size_t count, std::chrono::milliseconds timeout) const {
  // Asks for an exact number, unlike the other waits, because open also falls: WaitOpen(0) waits
  // until the admitted sessions have ended.
  return state_->waitFor([&] { return state_->open == count; }, timeout);
}

std::size_t TestService::Dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

}  // namespace tools::testing
