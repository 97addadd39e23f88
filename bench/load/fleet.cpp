/*
 * Drives many WebSocket client sessions from a few threads and counts what happens to them.
 * Sessions are spread over shards, each an io_context run by a single thread, so a session's own
 * state needs no lock; the control thread posts work to the shards and reads atomics and counters.
 * A session connects, reads frames until it ends, and may then go on in a reconnect loop; churn
 * workers instead open and close sessions repeatedly. Sessions hold references into the fleet's
 * configuration and shards, so shutdown closes them, drains the shards and joins the threads in
 * that order.
 */
#include "fleet.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <future>
#include <random>
#include <thread>

namespace load {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// With this token an awaited operation hands back its error code as a tuple element instead of
// throwing, so an ordinary network failure stays in the normal flow.
constexpr auto UseTuple = asio::as_tuple(asio::use_awaitable);

// Completion handler of the spawned coroutines. The pointer is null when the coroutine ended
// normally; otherwise the exception is noted here and goes no further, so one session cannot
// disturb the others on its thread.
void reportEscaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    Note(std::string("unexpected failure in a session: ") + ex.what());
  } catch (...) {
    Note("unexpected failure in a session");
  }
}

void spawn(asio::io_context& ioc, asio::awaitable<void> task) {
  asio::co_spawn(ioc, std::move(task), reportEscaped);
}

// Sleeps on the calling (control) thread in short steps, running `tick` about once a second.
class Ticker {
 public:
  // Only a reference to the callback is kept, so the callable must outlive the Ticker.
  explicit Ticker(const std::function<void()>& tick) : tick_(tick), next_(Clock::now() + 1s) {}
  void Poll() {
    if (Clock::now() >= next_) {
      // Stepping from the planned time rather than from now keeps the ticks on a one-second grid.
      // After a long pause the overdue ticks run one per Poll until the grid has caught up.
      next_ += 1s;
      if (tick_) tick_();
    }
  }
  void SleepUntil(Clock::time_point t, const std::atomic<bool>& stop) {
    while (!stop.load(std::memory_order_relaxed)) {
      Poll();
      const auto now = Clock::now();
      if (now >= t) return;
      // The 2 ms cap bounds how long a stop request or a due tick can wait during a long sleep.
      std::this_thread::sleep_for(std::min<Clock::duration>(t - now, 2ms));
    }
  }

 private:
  const std::function<void()>& tick_;
  Clock::time_point next_;
};

// Hands out connect times at a fixed rate to any number of threads, never in a burst to catch
// up on time lost.
class Pacer {
 public:
  // A rate of 250 per second gives 4,000,000 ns between slots. A rate of zero or less gives 0,
  // which Next treats as unpaced.
  explicit Pacer(double rate) : intervalNs_(rate > 0 ? static_cast<std::int64_t>(1e9 / rate) : 0) {}
  Clock::time_point Next() {
    const std::int64_t now = NowNs();
    if (intervalNs_ == 0) return toTime(now);
    std::int64_t current = next_.load(std::memory_order_relaxed);
    for (;;) {
      // With a 4 ms interval and next_ at 100 ms, a call at 90 ms gets 100 and moves next_ to 104,
      // while a call at 130 ms gets 130 and moves it to 134. If another thread took the slot
      // first, the failed exchange reloads current and the choice is made again.
      const std::int64_t slot = std::max(current, now);
      if (next_.compare_exchange_weak(current, slot + intervalNs_, std::memory_order_relaxed)) {
        return toTime(slot);
      }
    }
  }

 private:
  static Clock::time_point toTime(std::int64_t ns) {
    return Clock::time_point(std::chrono::nanoseconds(ns));
  }
  std::int64_t intervalNs_;
  std::atomic<std::int64_t> next_{0};
};

class Client;

// One event loop and the thread that runs it. The work guard keeps run() from returning while no
// session has anything pending; the fleet's destructor releases it. The atomics are there for
// other threads to read.
struct Shard {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  ShardStats stats;
  std::atomic<std::int64_t> live{0};
  std::atomic<bool> finished{false};  // the thread has left run()
  // Sessions opened by Fleet::Open and by reconnects; only the shard's thread touches these.
  std::vector<std::shared_ptr<Client>> clients;
  std::mt19937_64 rng{std::random_device{}()};
};

// Adds the token to the upgrade request. It holds a pointer, so the token string must stay where
// it is until the handshake has been sent.
struct AuthHeader {
  const std::string* token;
  void operator()(websocket::request_type& req) const {
    req.set("slideshowAuth", *token);
    req.set(beast::http::field::user_agent, "slideshow-load");
  }
};

// Only counts: Beast answers pings by itself while a read is in progress, so a session that does
// not read neither answers nor counts them.
struct PingCounter {
  Counter* pings;
  void operator()(websocket::frame_type kind, std::string_view) const {
    if (kind == websocket::frame_type::ping) pings->Add();
  }
};

// Keeps the first text and ignores later ones. The lock is needed because Totals reads the string
// from another thread.
void setFirstError(ShardStats& stats, const std::string& text) {
  std::lock_guard lock(stats.errorMutex);
  if (stats.firstError.empty()) stats.firstError = text;
}

}  // namespace

struct Fleet::Impl {
  FleetConfig config;
  // The service's address first, then the reconnect URLs'.
  std::vector<tcp::endpoint> endpoints;
  // Parallel to endpoints: the same index selects the address to connect to and the Host header to
  // send.
  std::vector<std::string> hostHeaders;
  std::optional<asio::ip::address> source;
  std::vector<std::unique_ptr<Shard>> shards;
  // Indexed by TokenEntry::foodbankIndex. Only sessions that read are counted, so stalled ones are
  // left out.
  std::unique_ptr<std::atomic<std::int64_t>[]> readers;  // per food bank index
  // Connect attempts started by Open that have no outcome yet. Open adds before posting, and
  // RunSession subtracts once Connect returns.
  std::atomic<std::int64_t> inflight{0};
  std::atomic<std::int64_t> workersRunning{0};
  std::atomic<std::int64_t> reconnecting{0};
  std::atomic<bool> closing{false};  // CloseAll has begun: no more reconnects

  // Runs f(shard) on every shard's thread and waits for all of them.
  template <class F>
  void onEveryShard(F f) {
    // The caller blocks until the last shard is done, which is why f can be captured by reference.
    // Calling this from a shard's thread would deadlock, since that thread would wait for work
    // queued to itself. The shards run f at the same time, so whatever f shares between them needs
    // its own lock.
    std::vector<std::future<void>> done;
    for (auto& shard : shards) {
      auto promise = std::make_shared<std::promise<void>>();
      done.push_back(promise->get_future());
      asio::post(shard->ioc, [&f, s = shard.get(), promise] {
        f(*s);
        promise->set_value();
      });
    }
    for (auto& d : done) d.wait();
  }
};

namespace {

// One session, used only on its shard's thread. The state runs from Idle through Connecting to
// Open and Ended, or straight to Ended when the socket cannot be set up. Pending handlers and
// coroutines hold a shared_ptr, so the object outlives the operations that use it.
class Client : public std::enable_shared_from_this<Client> {
 public:
  enum class State : std::uint8_t { Idle, Connecting, Open, Ended };

  Client(Fleet::Impl& fleet, Shard& shard, const TokenEntry& token, bool stalled,
         std::size_t endpoint = 0)
      : fleet_(fleet),
        shard_(shard),
        token_(token),
        ws_(shard.ioc),
        timer_(shard.ioc),
        endpoint_(endpoint),
        stalled_(stalled) {}

  State GetState() const { return state_; }
  const TokenEntry& Token() const { return token_; }
  std::size_t Endpoint() const { return endpoint_; }
  // When the service ended the session (0: it did not).
  std::int64_t DroppedAtNs() const { return droppedAtNs_; }
  bool Stalled() const { return stalled_; }
  // Serves as the connect timeout first. Once the session is open, churnWorker waits on it for the
  // lifetime and for the answer to a close frame.
  asio::steady_timer& Timer() { return timer_; }
  tcp::socket& Socket() { return ws_.next_layer(); }

  // Connects and upgrades; counts the outcome either way.
  asio::awaitable<bool> Connect() {
    auto& stats = shard_.stats;
    stats.connectAttempts.Add();
    auto& sock = ws_.next_layer();
    beast::error_code ec;
    // The socket is opened by hand instead of by async_connect because the source address and the
    // receive buffer have to be set before the connection starts; TCP settles its window scaling
    // in the first packets.
    sock.open(fleet_.endpoints[endpoint_].protocol(), ec);
    if (!ec && fleet_.source) {
      // The port is picked at connect, per destination, as without a bind.
      using NoPort = asio::detail::socket_option::boolean<IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT>;
      sock.set_option(NoPort(true), ec);
      if (!ec) sock.bind(tcp::endpoint(*fleet_.source, 0), ec);
    }
    if (!ec && stalled_) {
      sock.set_option(asio::socket_base::receive_buffer_size(fleet_.config.stallReceiveBuffer), ec);
    }
    if (ec) {
      stats.failedConnect.Add();
      setFirstError(stats, "socket: " + ec.message());
      state_ = State::Ended;
      co_return false;
    }
    state_ = State::Connecting;
    const std::int64_t started = NowNs();
    timer_.expires_after(fleet_.config.connectTimeout);
    // Closing the socket makes the pending connect or handshake fail, which resumes Connect, and
    // timedOut_ tells it why. The state check covers a timer that had already fired when it was
    // cancelled: its handler arrives without an error, but by then the state is no longer
    // Connecting.
    timer_.async_wait([self = shared_from_this()](beast::error_code e) {
      if (e || self->state_ != State::Connecting) return;
      self->timedOut_ = true;
      beast::error_code ignored;
      self->Socket().close(ignored);
    });

    auto [connectError] = co_await sock.async_connect(fleet_.endpoints[endpoint_], UseTuple);
    beast::error_code handshakeError;
    websocket::response_type res;
    if (!connectError) {
      ws_.set_option(websocket::stream_base::decorator(AuthHeader{&token_.token}));
      ws_.control_callback(PingCounter{&stats.pings});
      ws_.read_message_max(1 << 20);
      auto [hec] =
          co_await ws_.async_handshake(res, fleet_.hostHeaders[endpoint_], fleet_.config.url.target,
                                       UseTuple);
      handshakeError = hec;
    }
    timer_.cancel();

    if (closing_) {  // stopped while connecting: not a failure of the service
      state_ = State::Ended;
      beast::error_code ignored;
      Socket().close(ignored);
      co_return false;
    }
    if (!connectError && !handshakeError) {
      state_ = State::Open;
      stats.opened.Add();
      // Nanoseconds divided by 1000, so the histogram holds microseconds, covering connect and
      // upgrade together.
      stats.handshake.Record(static_cast<std::uint64_t>((NowNs() - started) / 1000));
      shard_.live.fetch_add(1, std::memory_order_relaxed);
      if (!stalled_) {
        fleet_.readers[token_.foodbankIndex].fetch_add(1, std::memory_order_relaxed);
      }
      co_return true;
    }
    // Tested before the errors, because a timeout also shows up as a connect or handshake error
    // after the timer closed the socket, and would be counted under the wrong cause.
    if (timedOut_) {
      stats.failedTimeout.Add();
      setFirstError(stats, "connect and upgrade timed out");
    } else if (connectError) {
      stats.failedConnect.Add();
      setFirstError(stats, "connect: " + connectError.message());
    } else if (handshakeError == websocket::error::upgrade_declined) {
      // The server answered with something other than an upgrade, so res holds its HTTP status.
      // The time to a refusal has its own histogram and does not mix with successful handshakes.
      stats.refusal.Record(static_cast<std::uint64_t>((NowNs() - started) / 1000));
      switch (res.result_int()) {
        case 400:
          stats.refused400.Add();
          break;
        case 401:
          stats.refused401.Add();
          break;
        case 403:
          stats.refused403.Add();
          break;
        case 500:
          stats.refused500.Add();
          break;
        case 503:
          stats.refused503.Add();
          break;
        default:
          stats.refusedOther.Add();
      }
      setFirstError(stats, fmt::format("upgrade refused with HTTP {}", res.result_int()));
    } else {
      stats.failedHandshake.Add();
      setFirstError(stats, "handshake: " + handshakeError.message());
    }
    state_ = State::Ended;
    beast::error_code ignored;
    Socket().close(ignored);
    co_return false;
  }

  // Reads until the session ends; nothing allocates here once the buffer has grown.
  asio::awaitable<void> ReadLoop() {
    auto& stats = shard_.stats;
    EventBook* book = fleet_.config.book;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer_, UseTuple);
      if (ec) {
        ended(ec);
        co_return;
      }
      const std::int64_t now = NowNs();
      const auto data = buffer_.cdata();
      const std::string_view frame(static_cast<const char*>(data.data()), data.size());
      stats.frames.Add();
      std::uint64_t seq = 0;
      std::int64_t publishedNs = 0;
      // A frame counts as an event only if it carries the marker text and its number fits the
      // book. Others, and all frames when there is no book, go to otherFrames.
      if (book && ParseEventFrame(frame, seq, publishedNs) &&
          book->Receive(seq, publishedNs, now)) {
        stats.eventFrames.Add();
        // One relay subscription feeds a session in publish order.
        if (static_cast<std::int64_t>(seq) <= lastSeq_) stats.duplicates.Add();
        // lastSeq_ holds the highest number seen. It starts at -1 so that event 0 is not taken for
        // a repeat; after 7 and 9, a second 9 counts as a duplicate.
        lastSeq_ = std::max(lastSeq_, static_cast<std::int64_t>(seq));
        // The clamp comes before the unsigned cast, since a receipt time slightly before the
        // publish time would otherwise turn into a huge latency.
        stats.latency.Record(
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - publishedNs) / 1000));
      } else {
        stats.otherFrames.Add();
      }
      // Empties the buffer but keeps its memory for the next frame. Without this the next message
      // would be appended to the old one.
      buffer_.consume(buffer_.size());
    }
  }

  // Sends a close frame (the read loop ends on the answer) or resets the connection.
  void Close(bool withFrame) {
    // Connect is still suspended here. Closing the socket makes its operation fail, and closing_
    // makes it end quietly, with no failure counted. The session was never added to live, so there
    // is nothing to take back.
    if (state_ == State::Connecting) {
      closing_ = true;
      beast::error_code ignored;
      Socket().close(ignored);
      return;
    }
    if (state_ != State::Open || closing_) return;
    closing_ = true;
    // A stalled session has no read loop to notice the reset, so its end is booked here directly.
    if (stalled_) {
      Reset();
      ended(asio::error::operation_aborted);
      return;
    }
    // The reset makes the pending read fail, and the read loop then calls ended(), which sees
    // closing_ and counts the close as ours.
    if (!withFrame) {
      Reset();
      return;
    }
    // The lambda captures nothing and takes the client as a parameter, because parameters are kept
    // in the coroutine frame while captures would die with the lambda object.
    auto task = [](std::shared_ptr<Client> self) -> asio::awaitable<void> {
      const websocket::close_reason normal(websocket::close_code::normal);
      auto [ec] = co_await self->ws_.async_close(normal, UseTuple);
      if (ec) self->Reset();
    };
    spawn(shard_.ioc, task(shared_from_this()));
  }

  // Closes the socket with an RST: no TIME_WAIT left behind on either side.
  void Reset() {
    beast::error_code ignored;
    Socket().set_option(asio::socket_base::linger(true, 0), ignored);
    Socket().close(ignored);
  }

 private:
  void ended(beast::error_code ec) {
    // Lets the live and reader counts be taken back just once, and only for a session that had
    // been added to them.
    if (state_ != State::Open) return;
    state_ = State::Ended;
    auto& stats = shard_.stats;
    if (closing_) {
      stats.closedByUs.Add();
    } else if (ec == websocket::error::closed) {
      stats.closedByServerFrame.Add();
    } else {
      stats.closedByServerDrop.Add();
    }
    // Stays 0 when we closed the session ourselves. RunSession and Reconnect rely on that to tell
    // a drop from a wanted end.
    if (!closing_) droppedAtNs_ = NowNs();
    shard_.live.fetch_sub(1, std::memory_order_relaxed);
    if (!stalled_) fleet_.readers[token_.foodbankIndex].fetch_sub(1, std::memory_order_relaxed);
    beast::error_code ignored;
    // When we are closing, the socket is left to Reset or to the pending async_close.
    if (!closing_) Socket().close(ignored);
    timer_.cancel();  // wakes a churn worker waiting for the end
  }

  Fleet::Impl& fleet_;
  Shard& shard_;
  // Refers into the fleet's configuration, so the token list must not change while sessions exist.
  const TokenEntry& token_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  asio::steady_timer timer_;
  std::size_t endpoint_;
  std::int64_t droppedAtNs_ = 0;
  std::int64_t lastSeq_ = -1;
  State state_ = State::Idle;
  bool stalled_;
  bool closing_ = false;
  bool timedOut_ = false;
};

// Where a dropped session goes next: any reconnect URL but the one it just lost or failed on,
// unless that is the only one.
std::size_t pickEndpoint(Fleet::Impl& fleet, Shard& shard, std::size_t avoid) {
  // Index 0 is the service's own address, so the draw starts at 1. Callers must make sure there is
  // at least one reconnect URL, or the range would be empty.
  const std::size_t first = 1, last = fleet.endpoints.size() - 1;
  std::uniform_int_distribution<std::size_t> any(first, last);
  for (int tries = 0; tries < 16; ++tries) {
    const std::size_t e = any(shard.rng);
    if (e != avoid || first == last) return e;
  }
  // Reached only if all 16 draws hit the avoided endpoint; with two URLs that is a chance of 1 in
  // 65536. It then takes a neighbour at a fixed place.
  return avoid == first ? last : first;
}

// A display whose session the service dropped, or that could not open one: waits a little and
// connects again (a dropped one elsewhere, when there is elsewhere to go), and goes on doing so
// for as long as it fails or the service keeps dropping it.
asio::awaitable<void> Reconnect(std::shared_ptr<Client> lost, Fleet::Impl& fleet, Shard& shard) {
  // The first delay is up to reconnectDelayMax; each failure doubles that, up to 16 times it,
  // as displays back off from a service that turns them away.
  const std::int64_t maxDelay = std::max<std::int64_t>(0, fleet.config.reconnectDelayMax.count());
  int failures = 0;
  const TokenEntry& token = lost->Token();
  std::int64_t droppedAt = lost->DroppedAtNs();  // 0: never opened
  std::size_t avoid = lost->Endpoint();
  // Gives up this reference to the old session before the waiting begins. The token stays valid
  // because it belongs to the fleet's configuration.
  lost.reset();
  asio::steady_timer delay(shard.ioc);
  fleet.reconnecting.fetch_add(1, std::memory_order_relaxed);
  while (!fleet.closing.load(std::memory_order_relaxed)) {
    // With a maximum of 500 ms, the first delay is drawn from 0 to 500, after one failure from 0
    // to 1000, and from the fourth failure on from 0 to 8000. The random draw keeps sessions
    // dropped together from all coming back at once.
    std::uniform_int_distribution<std::int64_t> delayMs(0, maxDelay << std::min(failures, 4));
    delay.expires_after(std::chrono::milliseconds(delayMs(shard.rng)));
    co_await delay.async_wait(UseTuple);
    if (fleet.closing.load(std::memory_order_relaxed)) break;
    // Only a session that had been open moves to another address. One that never opened keeps
    // trying the endpoint it started with.
    const bool elsewhere = droppedAt != 0 && fleet.endpoints.size() > 1;
    const std::size_t target = elsewhere ? pickEndpoint(fleet, shard, avoid) : avoid;
    auto next = std::make_shared<Client>(fleet, shard, token, false, target);
    if (!co_await next->Connect()) {
      if (elsewhere) avoid = target;
      ++failures;
      continue;
    }
    failures = 0;
    // The count covers sessions looking for a connection, so it drops as soon as one opens and
    // rises again below after a further drop. The returns in between happen after this
    // subtraction; leaving the loop while still searching subtracts at the end instead.
    fleet.reconnecting.fetch_sub(1, std::memory_order_relaxed);
    if (droppedAt == 0) {
      shard.stats.openedOnRetry.Add();
    } else {
      shard.stats.reconnected.Add();
      // Measured from the drop, so it includes the delays and any failed attempts.
      shard.stats.reconnect.Record(static_cast<std::uint64_t>((NowNs() - droppedAt) / 1000));
    }
    if (fleet.closing.load(std::memory_order_relaxed)) {
      next->Close(false);  // CloseAll has passed this shard already
      co_return;
    }
    shard.clients.push_back(next);
    co_await next->ReadLoop();
    // As a session opened at the first attempt: a drop sends it elsewhere, or nowhere.
    if (next->DroppedAtNs() == 0 || fleet.endpoints.size() == 1) co_return;
    droppedAt = next->DroppedAtNs();
    avoid = target;
    fleet.reconnecting.fetch_add(1, std::memory_order_relaxed);
  }
  fleet.reconnecting.fetch_sub(1, std::memory_order_relaxed);
}

asio::awaitable<void> RunSession(std::shared_ptr<Client> client, Fleet::Impl& fleet,
                                 Shard& shard) {
  const bool open = co_await client->Connect();
  // Released whatever the outcome, and before reading starts, so Open's concurrency limits the
  // connects under way and not the sessions open.
  fleet.inflight.fetch_sub(1, std::memory_order_relaxed);
  if (!open && fleet.config.retryFailedOpen && !fleet.closing.load(std::memory_order_relaxed)) {
    co_await Reconnect(std::move(client), fleet, shard);
    co_return;
  }
  // A stalled session stops here without ever reading. shard.clients keeps it alive with its
  // socket open, and what the service sends piles up in the kernel's receive buffer.
  if (!open || client->Stalled()) co_return;
  co_await client->ReadLoop();
  if (client->DroppedAtNs() != 0 && fleet.endpoints.size() > 1 &&
      !fleet.closing.load(std::memory_order_relaxed)) {
    co_await Reconnect(std::move(client), fleet, shard);
  }
}

// Reads in a coroutine of its own, so churnWorker can wait on the timer meanwhile. Taking the
// pointer by value keeps the client alive until the reading ends.
asio::awaitable<void> readSession(std::shared_ptr<Client> client) {
  co_await client->ReadLoop();
}

// Opens a session, holds it for a random lifetime, closes it and starts over until stopped or past
// plan.until. The plan is copied, but pacer and stop are references that stay valid because Churn
// does not return before its workers are done.
asio::awaitable<void> churnWorker(Fleet::Impl& fleet, Shard& shard, std::size_t worker,
                                  Fleet::ChurnPlan plan, Pacer& pacer,
                                  const std::atomic<bool>& stop) {
  asio::steady_timer pace(shard.ioc);
  // The seed depends only on the worker's number, so a worker draws the same sequence of lifetimes
  // in each run.
  std::mt19937_64 rng(0x5eed + worker);
  std::uniform_int_distribution<std::int64_t> lifetime(plan.minLifetime.count(),
                                                       plan.maxLifetime.count());
  const auto& tokens = fleet.config.tokens.tokens;
  std::size_t next = worker;
  for (std::uint64_t round = 0;; ++round) {
    if (stop.load(std::memory_order_relaxed)) break;
    const auto slot = pacer.Next();
    if (slot >= plan.until) break;
    pace.expires_at(slot);
    co_await pace.async_wait(UseTuple);
    if (stop.load(std::memory_order_relaxed)) break;

    const TokenEntry& token = tokens[next % tokens.size()];
    // Each worker strides through the list by the number of workers. With 3 workers, worker 1
    // takes tokens 1, 4, 7 and so on, so workers do not meet on a token until the index wraps
    // around the list.
    next += plan.workers;
    auto client = std::make_shared<Client>(fleet, shard, token, false);
    const bool open = co_await client->Connect();
    if (!open) {
      // Unpaced, a refusing service would otherwise be hammered in a tight loop.
      if (plan.rate <= 0) {
        pace.expires_after(10ms);
        co_await pace.async_wait(UseTuple);
      }
      continue;
    }
    spawn(shard.ioc, readSession(client));

    auto& timer = client->Timer();
    timer.expires_after(std::chrono::milliseconds(lifetime(rng)));
    // Returns at the end of the lifetime, or earlier when ended() cancels the timer. The state
    // check that follows tells the two apart.
    co_await timer.async_wait(UseTuple);
    if (client->GetState() != Client::State::Open) continue;  // the service closed it

    using Mode = Fleet::ChurnPlan::CloseMode;
    // Mixed alternates by round: 0, 2 and 4 send a close frame, 1 and 3 reset. A failed connect
    // uses up a round as well.
    const bool withFrame =
        plan.closeMode == Mode::Frame || (plan.closeMode == Mode::Mixed && round % 2 == 0);
    client->Close(withFrame);
    // A service that does not answer the close frame gets a reset instead.
    while (client->GetState() == Client::State::Open) {
      // ended() cancels this wait, which gives an error, and the loop finds the session no longer
      // open. Without an error the 3 seconds ran out, and the reset makes the read loop finish.
      timer.expires_after(3s);
      auto [ec] = co_await timer.async_wait(UseTuple);
      if (!ec) client->Reset();
    }
  }
  // Has to come last: when the count reaches zero Churn returns, and the pacer it owns is gone.
  fleet.workersRunning.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

Fleet::Fleet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

platform::Result<std::unique_ptr<Fleet>> Fleet::Create(FleetConfig config) {
  auto impl = std::make_unique<Impl>();
  // Moved to its final place before any session exists, because sessions keep references into the
  // tokens.
  impl->config = std::move(config);
  auto& c = impl->config;
  if (c.tokens.tokens.empty()) return platform::Fail("no tokens");
  if (c.threads < 1) return platform::Fail("at least one thread is needed");
  {
    asio::io_context resolveContext;
    tcp::resolver resolver(resolveContext);
    beast::error_code ec;
    auto results = resolver.resolve(c.url.host, c.url.port, ec);
    if (ec || results.empty()) {
      return platform::Fail(
          fmt::format("cannot resolve {}: {}", c.url.host, ec ? ec.message() : "no address"));
    }
    if (!c.source.empty()) {
      impl->source = asio::ip::make_address(c.source, ec);
      if (ec) return platform::Fail(fmt::format("bad source address {}: {}", c.source, ec.message()));
    }
    // Only the first resolved address is used. Endpoint and host header are pushed together, here
    // and for the reconnect URLs, to keep their indexes matched.
    impl->endpoints.push_back(results.begin()->endpoint());
    impl->hostHeaders.push_back(c.url.HostHeader());
    for (const auto& url : c.reconnectUrls) {
      auto more = resolver.resolve(url.host, url.port, ec);
      if (ec || more.empty()) {
        return platform::Fail(
            fmt::format("cannot resolve {}: {}", url.host, ec ? ec.message() : "no address"));
      }
      impl->endpoints.push_back(more.begin()->endpoint());
      impl->hostHeaders.push_back(url.HostHeader());
    }
  }
  impl->readers.reset(new std::atomic<std::int64_t>[c.tokens.foodbanks.size()]);
  for (std::size_t i = 0; i < c.tokens.foodbanks.size(); ++i) impl->readers[i].store(0);
  for (int i = 0; i < c.threads; ++i) {
    auto shard = std::make_unique<Shard>();
    shard->thread = std::thread([s = shard.get()] {
      for (;;) {
        try {
          // An exception that escapes a handler comes out of run(). Calling run() again carries on
          // with the remaining work, so one failure does not stop the shard's other sessions;
          // finished is set only after a normal return.
          s->ioc.run();
          s->finished.store(true);
          return;
        } catch (const std::exception& e) {
          Note(std::string("unexpected failure on a client thread: ") + e.what());
        }
      }
    });
    impl->shards.push_back(std::move(shard));
  }
  return std::unique_ptr<Fleet>(new Fleet(std::move(impl)));
}

Fleet::~Fleet() {
  CloseAll();
  // Give in-flight connects and the churn workers their bounded time to notice.
  const auto bound = Clock::now() + impl_->config.connectTimeout + 5s;
  while ((impl_->inflight.load() > 0 || impl_->workersRunning.load() > 0) && Clock::now() < bound) {
    std::this_thread::sleep_for(5ms);
  }
  // Done on the shards' threads, since they alone may touch the lists.
  impl_->onEveryShard([](Shard& s) { s.clients.clear(); });
  // What closing left behind ends within moments; anything still pending after that is cut.
  for (auto& shard : impl_->shards) shard->work.reset();
  // One deadline shared by all shards, so shutdown waits 3 seconds in total and not per shard.
  // stop() then forces run() to return, without which join could block on a pending operation.
  const auto drained = Clock::now() + 3s;
  for (auto& shard : impl_->shards) {
    while (!shard->finished.load() && Clock::now() < drained) std::this_thread::sleep_for(1ms);
    shard->ioc.stop();
    shard->thread.join();
  }
}

void Fleet::Open(const OpenPlan& plan, const std::atomic<bool>& stop,
                 const std::function<void()>& tick) {
  Impl& f = *impl_;
  Ticker ticker(tick);
  const auto start = Clock::now();
  // The cap guarantees that the share below rises by at most one per index. With count 10 and 3
  // stalled, the sessions at i = 3, 6 and 9 are the stalled ones.
  const std::size_t stalled = std::min(plan.stalled, plan.count);
  const auto& tokens = f.config.tokens.tokens;
  for (std::size_t i = 0; i < plan.count && !stop.load(); ++i) {
    if (plan.rate > 0) {
      // Due times are worked out from the start, not from the previous session, so small delays do
      // not add up. At 200 per second, session 10 is due after 50 ms.
      ticker.SleepUntil(start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                    static_cast<double>(i) * 1e9 / plan.rate)),
                        stop);
    }
    while (f.inflight.load(std::memory_order_relaxed) >=
               static_cast<std::int64_t>(plan.concurrency) &&
           !stop.load()) {
      ticker.Poll();
      std::this_thread::sleep_for(200us);
    }
    if (stop.load()) break;
    // Spread the stalled sessions evenly: index i is one when the running share steps up.
    const bool isStalled =
        stalled > 0 && (i * stalled) / plan.count != ((i + 1) * stalled) / plan.count;
    Shard& shard = *f.shards[i % f.shards.size()];
    const TokenEntry& token = tokens[i % tokens.size()];
    // Counted here and not on the shard, so the concurrency check sees the attempt at once even if
    // the shard is slow to pick it up.
    f.inflight.fetch_add(1, std::memory_order_relaxed);
    asio::post(shard.ioc, [&f, &shard, &token, isStalled] {
      auto client = std::make_shared<Client>(f, shard, token, isStalled);
      shard.clients.push_back(client);
      spawn(shard.ioc, RunSession(client, f, shard));
    });
  }
  // Waits even after a stop, so that on return each attempt started has its first outcome. Opened
  // sessions stay open, and retries may still be running.
  while (f.inflight.load() > 0) {
    ticker.Poll();
    std::this_thread::sleep_for(1ms);
  }
}

void Fleet::Churn(const ChurnPlan& plan, const std::atomic<bool>& stop,
                  const std::function<void()>& tick) {
  Impl& f = *impl_;
  Ticker ticker(tick);
  Pacer pacer(plan.rate);
  // Set before anything is posted; otherwise the wait below could see zero and return before the
  // workers had started.
  f.workersRunning.store(static_cast<std::int64_t>(plan.workers));
  for (std::size_t w = 0; w < plan.workers; ++w) {
    Shard& shard = *f.shards[w % f.shards.size()];
    // The workers share one pacer, so the rate applies to all of them together.
    asio::post(shard.ioc, [&f, &shard, w, plan, &pacer, &stop] {
      spawn(shard.ioc, churnWorker(f, shard, w, plan, pacer, stop));
    });
  }
  while (f.workersRunning.load() > 0) {
    ticker.Poll();
    std::this_thread::sleep_for(2ms);
  }
}

// A momentary sum over the shards that includes stalled sessions, unlike LiveReaders.
std::int64_t Fleet::Live() const {
  std::int64_t n = 0;
  for (const auto& s : impl_->shards) n += s->live.load(std::memory_order_relaxed);
  return n;
}

std::int64_t Fleet::Reconnecting() const {
  return impl_->reconnecting.load(std::memory_order_relaxed);
}

// An index beyond the known food banks gives 0.
std::int64_t Fleet::LiveReaders(std::uint32_t foodbankIndex) const {
  if (foodbankIndex >= impl_->config.tokens.foodbanks.size()) return 0;
  return impl_->readers[foodbankIndex].load(std::memory_order_relaxed);
}

std::int64_t Fleet::LiveReaders() const {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < impl_->config.tokens.foodbanks.size(); ++i) {
    n += impl_->readers[i].load(std::memory_order_relaxed);
  }
  return n;
}

// Asks the kernel about the stalled sessions, since they do not read and so never learn from their
// own state that the service has gone. Each shard adds up its own figures and takes the lock only
// to merge them.
Fleet::StalledState Fleet::InspectStalled() {
  std::mutex m;
  StalledState total;
  impl_->onEveryShard([&](Shard& s) {
    StalledState local;
    for (auto& c : s.clients) {
      if (!c->Stalled() || c->GetState() != Client::State::Open) continue;
      const int fd = c->Socket().native_handle();
      tcp_info info{};
      socklen_t len = sizeof info;
      if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
        // Once the service has closed its side, the kernel's TCP state leaves ESTABLISHED although
        // this client still says Open.
        if (info.tcpi_state == TCP_ESTABLISHED) {
          ++local.established;
        } else {
          ++local.closedByServer;
        }
      }
      int unread = 0;
      // FIONREAD gives the bytes that have arrived and wait unread in the receive buffer.
      if (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) {
        local.unreadBytes += static_cast<std::uint64_t>(unread);
      }
    }
    std::lock_guard lock(m);
    total.established += local.established;
    total.closedByServer += local.closedByServer;
    total.unreadBytes += local.unreadBytes;
  });
  return total;
}

void Fleet::CloseAll() {
  // Set before the lists are walked, so a reconnect that opens a session after its shard was
  // visited sees the flag and closes it itself.
  impl_->closing.store(true);
  impl_->onEveryShard([](Shard& s) {
    for (auto& c : s.clients) c->Close(false);
  });
  // Close only starts the end of a session; the counts drop later, when the read loops see their
  // sockets fail. The bound keeps a session that does not end from blocking the caller forever.
  const auto bound = Clock::now() + 10s;
  while (Live() > 0 && Clock::now() < bound) std::this_thread::sleep_for(2ms);
}

// Adds up the shards while they may still be running, so the figures are exact only once the
// sessions are quiet.
FleetTotals Fleet::Totals() const {
  FleetTotals t;
  for (const auto& sp : impl_->shards) {
    ShardStats& s = sp->stats;
    t.connectAttempts += s.connectAttempts.Get();
    t.opened += s.opened.Get();
    t.failedConnect += s.failedConnect.Get();
    t.failedTimeout += s.failedTimeout.Get();
    t.failedHandshake += s.failedHandshake.Get();
    t.refused400 += s.refused400.Get();
    t.refused401 += s.refused401.Get();
    t.refused403 += s.refused403.Get();
    t.refused500 += s.refused500.Get();
    t.refused503 += s.refused503.Get();
    t.refusedOther += s.refusedOther.Get();
    t.closedByUs += s.closedByUs.Get();
    t.closedByServerFrame += s.closedByServerFrame.Get();
    t.closedByServerDrop += s.closedByServerDrop.Get();
    t.frames += s.frames.Get();
    t.eventFrames += s.eventFrames.Get();
    t.otherFrames += s.otherFrames.Get();
    t.pings += s.pings.Get();
    t.duplicates += s.duplicates.Get();
    t.reconnected += s.reconnected.Get();
    t.openedOnRetry += s.openedOnRetry.Get();
    t.handshake->Merge(s.handshake);
    t.refusal->Merge(s.refusal);
    t.latency->Merge(s.latency);
    t.reconnect->Merge(s.reconnect);
    std::lock_guard lock(s.errorMutex);
    // Takes the error of the first shard in order that has one, which need not be the earliest in
    // time.
    if (t.firstError.empty()) t.firstError = s.firstError;
  }
  return t;
}

// Raises the soft limit on open files to the hard limit, as each session needs a descriptor.
// Returns the soft limit then in force, which is the old one if raising failed, or 0 if it could
// not be read.
std::uint64_t RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

}  // namespace load
