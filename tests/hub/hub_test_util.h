// Shared pieces of the hub tests: capturing log lines, counting counters, fake connections,
// starting sessions and watching them end.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/handler.h"
#include "platform/log/log.h"
#include "support/record_handler.h"
#include "hub.h"
#include "session.h"
#include "telemetry.h"

namespace slideshow::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using slideshow::Clock;

// A label that a test thread sets while it calls into the hub; every log line written on that
// thread meanwhile carries it (LogCapture::Line::tag), so that a fan-out's lines can be told
// from another's.
inline std::string& ThreadTag() {
  thread_local std::string tag;
  return tag;
}

// Records the lines of the info log and the error log (the messages of the records they
// become, without the trailing line break) while it exists.
class LogCapture {
 public:
  struct Line {
    platform::log::Level level;
    std::string text;
    std::string tag;  // ThreadTag() of the writing thread
  };

  LogCapture()
      : handler_(std::make_shared<test_support::RecordHandler>(
            [this](const platform::log::Record& record) {
              {
                std::lock_guard lock(mutex_);
                lines_.push_back({record.level, record.message, ThreadTag()});
              }
              changed_.notify_all();
            })) {
    platform::log::SetDefault(handler_);
    platform::log::RouteStandardLogger(platform::log::Level::Info);
  }
  ~LogCapture() {
    platform::log::SetDefault(nullptr);
    platform::log::ResetStandardLogger();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> Texts(platform::log::Level level) const {
    std::vector<std::string> out;
    for (const auto& l : Lines())
      if (l.level == level) out.push_back(l.text);
    return out;
  }
  std::vector<std::string> Info() const { return Texts(platform::log::Level::Info); }
  std::vector<std::string> Errors() const { return Texts(platform::log::Level::Error); }
  std::size_t Count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& l : Lines()) n += l.text == text ? 1 : 0;
    return n;
  }
  // Waits until a line equal to `text` has been written (true) or `limit` has passed.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return WaitUntil(
        [&](const std::vector<Line>& lines) {
          for (const auto& l : lines)
            if (l.text == text) return true;
          return false;
        },
        limit);
  }
  // Waits until `condition` holds for the lines written so far (true) or `limit` has passed.
  bool WaitUntil(const std::function<bool(const std::vector<Line>&)>& condition,
                 std::chrono::milliseconds limit = 20s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return condition(lines_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Line> lines_;
  std::shared_ptr<test_support::RecordHandler> handler_;
};

// A counter that adds up what it is given, plugged into a handle while it exists.
class CountingCounter final : public slideshow::Counter {
 public:
  explicit CountingCounter(slideshow::CounterHandle& handle) : handle_(handle) {
    handle_.store(this);
  }
  ~CountingCounter() override { handle_.store(nullptr); }

  void Add(std::int64_t value, std::span<const slideshow::Attribute> attributes) noexcept override {
    total_.fetch_add(value);
    std::lock_guard lock(mutex_);
    for (const auto& a : attributes) lastAttributes_.emplace_back(a.key, a.value);
  }
  std::int64_t Total() const { return total_.load(); }
  std::vector<std::pair<std::string, std::string>> Attributes() const {
    std::lock_guard lock(mutex_);
    return lastAttributes_;
  }

 private:
  slideshow::CounterHandle& handle_;
  std::atomic<std::int64_t> total_{0};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> lastAttributes_;
};

// All five counters, counting.
struct Counters {
  CountingCounter opened{slideshow::connectionsOpened};
  CountingCounter closed{slideshow::connectionsClosed};
  CountingCounter sent{slideshow::messagesSent};
  CountingCounter dropped{slideshow::messagesDropped};
  CountingCounter relay{slideshow::relayReceived};
};

// A connection that keeps the frames written to it.
class FakeSocket final : public slideshow::SessionSocket {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;  // notified on every frame and every held write
    std::vector<std::string> frames;
    std::vector<slideshow::EncodedMessage> payloads;  // each frame's message as handed over
    int pings = 0;
    bool closed = false;
    bool takesImmediateWrites = false;  // what a real connection's idle socket does
    // The next `holdWrites` frames of the writer stop before they reach the socket until
    // `release` is notified; `held` counts those stopped now.
    int holdWrites = 0;
    std::shared_ptr<slideshow::Wakeup> release;
    int held = 0;
    // Reading: what the session set up, so that a test can end it (EndReading).
    bool reading = false;
    Clock::time_point readDeadline{};
    slideshow::ReadEndHandler readEnd;
  };

  explicit FakeSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

  asio::awaitable<platform::Result<>> WriteText(slideshow::EncodedMessage payload) override {
    bool hold = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) co_return platform::Fail("use of closed network connection");
      if (state_->holdWrites > 0 && state_->release) {
        --state_->holdWrites;
        ++state_->held;
        hold = true;
      }
    }
    if (hold) {
      state_->changed.notify_all();
      co_await state_->release->Wait(Clock::now() + 1h);
      std::lock_guard lock(state_->mutex);
      --state_->held;
    }
    {
      std::lock_guard lock(state_->mutex);
      // As a socket does, a close fails the write it interrupts.
      if (state_->closed) co_return platform::Fail("use of closed network connection");
      state_->frames.push_back(*payload);
      state_->payloads.push_back(payload);
    }
    state_->changed.notify_all();
    co_return platform::Result<>{};
  }
  bool TryWriteTextNow(const slideshow::EncodedMessage& payload) override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed || !state_->takesImmediateWrites) return false;
      state_->frames.push_back(*payload);
      state_->payloads.push_back(payload);
    }
    state_->changed.notify_all();
    return true;
  }
  asio::awaitable<platform::Result<>> Ping() override {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->pings;
    }
    state_->changed.notify_all();
    co_return platform::Result<>{};
  }
  bool TryPingNow() override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed || !state_->takesImmediateWrites) return false;
      ++state_->pings;
    }
    state_->changed.notify_all();
    return true;
  }
  void SetReadDeadline(Clock::time_point deadline) override {
    std::lock_guard lock(state_->mutex);
    state_->readDeadline = deadline;
  }
  void StartReading(slideshow::InboundHandler, slideshow::ReadEndHandler onEnd) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->reading = true;
      state_->readEnd = std::move(onEnd);
    }
    state_->changed.notify_all();
  }
  void Close() noexcept override {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    if (state_->release) state_->release->Notify();
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<State> state_;
};

// A session together with what its fake connection received.
struct TestSession {
  std::shared_ptr<slideshow::SlideshowConnection> session;
  std::shared_ptr<FakeSocket::State> conn;

  std::vector<std::string> Frames() const {
    std::lock_guard lock(conn->mutex);
    return conn->frames;
  }
  // Waits until `condition` holds for the connection's state (true) or `limit` has passed.
  bool WaitConn(const std::function<bool(const FakeSocket::State&)>& condition,
                std::chrono::milliseconds limit = 20s) const {
    std::unique_lock lock(conn->mutex);
    return conn->changed.wait_for(lock, limit, [&] { return condition(*conn); });
  }
  int Pings() const {
    std::lock_guard lock(conn->mutex);
    return conn->pings;
  }
  // Ends the session's reading with `failure`, on the session's executor, as a real
  // connection does; false when the session never started reading.
  bool EndReading(const asio::any_io_executor& executor,
                  platform::http::ReadFailure failure = platform::http::ReadFailure::ConnectionLost) {
    slideshow::ReadEndHandler end;
    {
      std::lock_guard lock(conn->mutex);
      end = std::move(conn->readEnd);
    }
    if (!end) return false;
    asio::post(executor, [end = std::move(end), failure] {
      end(slideshow::ReadError{failure, 0, "websocket: test end"});
    });
    return true;
  }
};

inline TestSession MakeSession(const asio::any_io_executor& executor, std::int64_t clientID,
                               std::int64_t foodbankID, std::string name = {},
                               std::shared_ptr<const slideshow::SessionOptions> options = nullptr) {
  auto client = std::make_shared<slideshow::database::SlideshowClient>();
  client->ID = clientID;
  client->FoodbankID = foodbankID;
  client->Name = name.empty() ? "Screen " + std::to_string(clientID) : std::move(name);
  auto state = std::make_shared<FakeSocket::State>();
  auto session = std::make_shared<slideshow::SlideshowConnection>(
      executor, std::move(client), std::make_unique<FakeSocket>(state), std::move(options));
  return {std::move(session), std::move(state)};
}

// How a started session ended (SlideshowConnection::Start's end handler).
class SessionEnd {
 public:
  std::atomic<bool> done{false};

  // Waits until the session has ended (true) or `limit` has passed.
  bool WaitDone(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, limit, [&] { return done.load(); });
  }
  // What escaped the session's writer, if anything did.
  std::exception_ptr Failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  void Finish(std::exception_ptr failure) {
    {
      std::lock_guard lock(mutex_);
      failure_ = failure;
      done.store(true);
    }
    ended_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::exception_ptr failure_;
};

// Starts the session on `executor` (its own), through `hub` when given (which adds its pings),
// and records its end.
inline std::shared_ptr<SessionEnd> StartSession(const asio::any_io_executor& executor,
                                                std::shared_ptr<slideshow::SlideshowConnection> s,
                                                slideshow::Hub* hub = nullptr) {
  auto end = std::make_shared<SessionEnd>();
  asio::post(executor, [s = std::move(s), hub, end] {
    auto handler = [end](std::exception_ptr failure) { end->Finish(failure); };
    if (hub != nullptr) {
      hub->StartSession(s, handler);
    } else {
      s->Start(handler);
    }
  });
  return end;
}

// The info line of a writer that ended on a disconnect, with what it left unsent.
inline std::string DisconnectLine(std::int64_t clientID, std::size_t unsent) {
  return "Disconnect event received! Closing connection to " + std::to_string(clientID) +
         ". Unsent Messages " + std::to_string(unsent);
}

// An io_context run by `threads` threads until Stop or destruction.
class Runner {
 public:
  explicit Runner(int threads = 2) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runner() { Stop(); }
  void Stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  asio::io_context& Context() { return io_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }

  // Runs the awaitable on the context and waits for its result (20 s at most).
  template <class T>
  T Await(asio::awaitable<T> op, std::chrono::seconds limit = 20s) {
    auto future = asio::co_spawn(io_, std::move(op), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("operation did not finish in time");
    }
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// An io_context that only the test runs, by hand: a session on it writes nothing, and its
// queue keeps what is offered, until the test lets the session's work run.
class ManualContext {
 public:
  asio::io_context& Context() { return io_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  // Runs every handler that is ready, and those they make ready; never waits.
  std::size_t Poll() { return io_.poll(); }
  // Polls until `condition` holds (true) or `limit` has passed, for work that other threads
  // hand to the context meanwhile.
  bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto until = Clock::now() + limit;
    for (;;) {
      io_.poll();
      if (condition()) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
};

// Polls a condition that other threads make true (test-side only), failing after `limit`.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = 20s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

inline std::string Encoded(std::int64_t type, std::string_view body) {
  return slideshow::EncodeWSMessage(type, body);
}

}  // namespace slideshow::testing
