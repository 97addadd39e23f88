/*
 * Runs WebSocket sessions over real TCP connections and checks both the bytes a client receives
 * and what the server-side handlers observed. The fixture's routes upgrade the request, obey text
 * commands such as "flood" or "closeme", and record outcomes in a Probe, while the test thread
 * sends raw frames and waits on the Probe's Signal. Settings travel the other way under the same
 * mutex; a handler copies them once after its upgrade, so they must be set before connecting. The
 * last test compares error texts without a connection.
 */
#include "platform/http/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/detached.h"
#include "platform/http/context.h"
#include "test_support.h"
#include "websocket_failure.h"

namespace platform::http {
namespace {

using namespace testing;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The accept value is derived from the key during the handshake, so the two constants have to
// change together.
constexpr std::string_view SampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view SampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// extra must hold complete header lines, each ending in CRLF. Host carries the port because the
// origin check compares the Origin header with it.
std::string upgradeRequest(std::uint16_t port, const std::string& path = "/ws",
                           const std::string& extra = "", const std::string& method = "GET") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
         std::string(SampleKey) + "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n";
}

// A task of the test's that nobody awaits; what escapes it fails the test.
void spawnTask(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  platform::SpawnDetached(executor, std::move(task), [](const std::exception_ptr& error) {
    ADD_FAILURE() << "a test task failed: " << platform::DescribeException(error);
  });
}

// Compared with the whole head, so an additional header, another order or other capitals in the
// answer make a test fail.
std::string expected101() {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(SampleAccept) + "\r\n\r\n";
}

// What the server side did, observed by the tests.
struct Probe {
  // Guards the plain fields below, which the io threads write while the test thread reads. Change
  // them through Notify and read them inside WaitFor or while holding Mutex().
  Signal signal;
  // Settings read by the handler (under the signal's mutex).
  std::size_t readLimit = 4096;
  // Zero means that no deadline is set; a zero pongExtension likewise leaves the deadline alone
  // when a pong arrives.
  std::chrono::milliseconds deadline{0};
  std::chrono::milliseconds pongExtension{0};
  // Outcomes.
  std::optional<std::string> upgradeError;
  // Keeps its value across connections. A test that opens several must reset it first, or
  // waitReadError returns the previous outcome at once.
  std::optional<ReadError> readError;
  std::vector<Message> messages;
  std::optional<Error> writeAfterClose;
  std::optional<bool> immediateAfterCloseSent;
  std::optional<Error> writeAfterLocalClose;
  // -1 means that no "direct" command has finished yet, so waiting for a value of at least 0 waits
  // for the result.
  int immediateRefusals = -1;    // "direct": attempts the connection declined
  long firstPayloadHolders = 0;  // "direct": references to the first payload once it was taken
  std::optional<bool> immediateAfterClose;
  std::optional<bool> immediatePing;
  int pongs = 0;
  int finishedRequests = 0;
  int recordedStatus = 0;
  std::string recordedErrors;
  // A connection that the test itself ends.
  std::shared_ptr<WebSocket> held;
  UnexpectedLog unexpected;
};

// The options carry a handler that points into the log, so the log has to outlive the server.
ServerOptions reportingTo(UnexpectedLog& log) {
  ServerOptions options;
  options.onUnexpected = log.Handler();
  return options;
}

class WebSocketTest : public ::testing::Test {
 protected:
  WebSocketTest()
      : server_(
            [this](Router& r) {
              // Outermost middleware: what the router recorded once the request is finished.
              r.Use([this](Context& c) -> asio::awaitable<void> {
                // Set before the chain runs, so ordinary answers carry it. The tests use it to
                // show that a refusal passes through the middleware's headers and that the 101
                // does not.
                c.SetHeader("X-From-Middleware", "1");
                co_await c.Next();
                // Runs when the request is finished, which for a detached request is after Finish
                // and not when the chain returns. Status and errors are read from the context
                // first, and only the copies are stored under the mutex.
                c.Finally([this](Context& c, std::exception_ptr&) {
                  int status = c.Status();
                  std::string errors = FormatErrors(c.Errors());
                  probe_.signal.Notify([&] {
                    probe_.recordedStatus = status;
                    probe_.recordedErrors = errors;
                    ++probe_.finishedRequests;
                  });
                });
              });
              r.GET("/ws", [this](Context& c) { return session(c); });
              r.GET("/ws-background", [this](Context& c) { return backgroundSession(c); });
              // Finished before the chain returns: the request is an ordinary one again.
              r.GET("/detach-now", [](Context& c) -> asio::awaitable<void> {
                c.Detach().Finish();
                c.String(200, "attached");
                co_return;
              });
              r.POST("/ws", [this](Context& c) { return session(c); });
              r.GET("/written", [this](Context& c) -> asio::awaitable<void> {
                c.String(200, "early");
                auto ws = co_await Upgrade(c);
                // An empty string records a successful upgrade, which keeps it apart from nullopt,
                // where nothing was recorded.
                probe_.signal.Notify([&] { probe_.upgradeError = ws ? "" : ws.error().message; });
              });
              // Finished with a failure that no middleware takes, once the chain has returned.
              r.GET("/detach-fail", [](Context& c) -> asio::awaitable<void> {
                // Shared with the posted handler, so the detached request stays alive after this
                // coroutine's frame is gone.
                auto request = std::make_shared<DetachedRequest>(c.Detach());
                const auto executor = co_await asio::this_coro::executor;
                asio::post(executor, [request] {
                  request->Finish(std::make_exception_ptr(std::runtime_error("late failure")));
                });
                c.String(200, "detached");
              });
              r.GET("/ws-pong-throws", [this](Context& c) { return pongThrowsSession(c); });
            },
            reportingTo(probe_.unexpected)) {}

  // Upgrades, then echoes text messages and answers binary ones with their size, until
  // reading fails; "flood N SIZE" starts a concurrent writer, "closeme" closes from aside.
  asio::awaitable<void> session(Context& c) {
    auto upgraded = co_await Upgrade(c);
    if (!upgraded) {
      probe_.signal.Notify([&] { probe_.upgradeError = upgraded.error().message; });
      co_return;
    }
    // The connection is already taken over, so a second attempt has to fail. It also leaves the
    // first of the two errors that the handshake test expects to be recorded.
    auto again = co_await Upgrade(c);
    EXPECT_FALSE(again);

    // Shared because the tasks started below hold the connection on their own and may outlast this
    // loop.
    auto conn = std::make_shared<WebSocket>(std::move(*upgraded));
    std::size_t limit;
    std::chrono::milliseconds deadline, extension;
    {
      // The settings are copied out so that the mutex is not held across a co_await, where another
      // thread could resume the coroutine.
      std::lock_guard lock(probe_.signal.Mutex());
      limit = probe_.readLimit;
      deadline = probe_.deadline;
      extension = probe_.pongExtension;
    }
    conn->SetReadLimit(limit);
    if (deadline.count() > 0) conn->SetReadDeadline(Clock::now() + deadline);
    // The handler belongs to the connection, so it captures a raw pointer. A shared_ptr would make
    // the connection own itself and keep it from being destroyed.
    conn->SetPongHandler([this, raw = conn.get(), extension](std::string_view) {
      // Counted from the moment of this pong, not added to the old deadline, so repeated pongs do
      // not pile up time.
      if (extension.count() > 0) raw->SetReadDeadline(Clock::now() + extension);
      probe_.signal.Notify([&] { ++probe_.pongs; });
    });

    for (;;) {
      auto message = co_await conn->ReadMessage();
      if (!message) {
        // The error is recorded before the loop is left, so the code after it and the waiting test
        // both find it.
        probe_.signal.Notify([&] { probe_.readError = message.error(); });
        break;
      }
      probe_.signal.Notify([&] { probe_.messages.push_back(*message); });
      if (message->type == MessageType::Binary) {
        std::string reply = "binary:" + std::to_string(message->data.size());
        auto written = co_await conn->WriteText(reply);
        EXPECT_TRUE(written);
      } else if (message->data.starts_with("flood ")) {
        // If the command does not parse, count stays 0 and nothing is sent. "flood 6 3145728"
        // gives six frames of 3 MiB.
        int count = 0;
        std::size_t size = 0;
        std::sscanf(message->data.c_str(), "flood %d %zu", &count, &size);
        // A separate task, so the loop goes back to reading and pings are handled while the frames
        // go out. The lambda takes its data as parameters, which are copied into the coroutine
        // frame; captures would live in the temporary lambda, which is gone before the task ends.
        spawnTask(conn->GetExecutor(),
                  [](std::shared_ptr<WebSocket> conn, int count,
                     std::size_t size) -> asio::awaitable<void> {
                    for (int i = 0; i < count; ++i) {
                      std::string payload(size, static_cast<char>('a' + i % 26));
                      auto written = co_await conn->WriteText(payload);
                      if (!written) co_return;
                    }
                  }(conn, count, size));
      } else if (message->data == "shorten") {
        // Moves the deadline earlier from another coroutine while the read waits.
        spawnTask(conn->GetExecutor(),
                  [](std::shared_ptr<WebSocket> conn) -> asio::awaitable<void> {
                    // The pause gives the session time to send its echo and return to ReadMessage,
                    // so the deadline changes under a read that is already waiting.
                    asio::steady_timer t(conn->GetExecutor(), std::chrono::milliseconds(50));
                    co_await t.async_wait(asio::use_awaitable);
                    // With the pause, the new deadline falls about 250 ms after the command,
                    // against ten minutes set at the start of the session.
                    conn->SetReadDeadline(Clock::now() + std::chrono::milliseconds(200));
                  }(conn));
        auto written = co_await conn->WriteText(message->data);
        EXPECT_TRUE(written);
      } else if (message->data.starts_with("direct ")) {
        // COUNT frames of SIZE bytes written immediately from another thread, each retried
        // until the connection takes it; then "done" through the executor, behind them.
        int count = 0;
        std::size_t size = 0;
        std::sscanf(message->data.c_str(), "direct %d %zu", &count, &size);
        auto writing = immediateWrites(conn, count, size);
        co_await std::move(writing);
      } else if (message->data.starts_with("direct-io ")) {
        // The same from a coroutine on the io_context outside the connection's strand, as the
        // fan-out writes.
        int count = 0;
        std::size_t size = 0;
        std::sscanf(message->data.c_str(), "direct-io %d %zu", &count, &size);
        // The cast relies on the connection's executor belonging to an io_context. Taking that
        // context's own executor leaves the connection's strand, so the writes may run on either
        // io thread.
        auto& io = static_cast<asio::io_context&>(
            asio::query(conn->GetExecutor(), asio::execution::context));
        // Awaited to its end before "done" is written, so "done" reaches the client behind the
        // frames.
        auto writing = asio::co_spawn(io.get_executor(), ioThreadWrites(conn, count, size),
                                      asio::use_awaitable);
        co_await std::move(writing);
        auto written = co_await conn->WriteText("done");
        EXPECT_TRUE(written);
      } else if (message->data == "ping-now") {
        // The ping is attempted before the text below is written, so the client must see the ping
        // first.
        probe_.signal.Notify([&] { probe_.immediatePing = conn->TryWritePingNow(); });
        auto written = co_await conn->WriteText("after the ping");
        EXPECT_TRUE(written);
      } else if (message->data == "close-then-direct") {
        // Both ways of writing are tried on a connection closed from this side. The loop then goes
        // on to ReadMessage, whose failure ends the session.
        conn->Close();
        const bool taken = conn->TryWriteTextNow(std::make_shared<const std::string>("late"));
        auto late = co_await conn->WriteText("late");
        // Both outcomes are stored in one step, so a test that has waited for the first can read
        // the second as well.
        probe_.signal.Notify([&] {
          probe_.immediateAfterClose = taken;
          if (!late) probe_.writeAfterLocalClose = late.error();
        });
      } else if (message->data == "closeme") {
        spawnTask(conn->GetExecutor(),
                  [](std::shared_ptr<WebSocket> conn) -> asio::awaitable<void> {
                    // Gives the loop time to be back in ReadMessage, so that Close meets a waiting
                    // read and not the gap between two reads.
                    asio::steady_timer t(conn->GetExecutor(), std::chrono::milliseconds(50));
                    co_await t.async_wait(asio::use_awaitable);
                    conn->Close();
                  }(conn));
      } else {
        auto written = co_await conn->WriteText(message->data);
        EXPECT_TRUE(written);
      }
    }
    // Only a close frame from the peer leads here. After a deadline, a local close or a lost
    // connection the write attempts are skipped and their fields stay empty.
    if (auto error = readFailure(); error == ReadFailure::CloseReceived) {
      // After the close answer, writes fail.
      auto late = co_await conn->WriteText("late");
      const bool taken = conn->TryWriteTextNow(std::make_shared<const std::string>("late"));
      // Stored before the handler returns, and so before the request is finished: a test that has
      // seen waitFinished succeed can rely on these values.
      probe_.signal.Notify([&] {
        if (!late) probe_.writeAfterClose = late.error();
        probe_.immediateAfterCloseSent = taken;
      });
    }
    // Reached after each kind of read failure. The client's ReadToEnd depends on it, as it returns
    // only when the connection has closed.
    conn->Close();
    // Nothing can be written through the router any more: the attempt is collected.
    c.JSON(500, "{}");
  }

  // COUNT frames of SIZE bytes written immediately from another thread, each retried until the
  // connection takes it; then "done" through the executor, behind them.
  asio::awaitable<void> immediateWrites(std::shared_ptr<WebSocket> conn, int count,
                                        std::size_t size) {
    // Plain variables although another thread writes them: they are read only after finished has
    // been seen true, which happens after the writer was joined.
    int refusals = 0;
    long firstHolders = 0;
    std::thread writer([&] {
      // Bounds the retries, so a connection that keeps declining cannot hold the thread for longer
      // than about 20 seconds.
      const auto giveUp = Clock::now() + std::chrono::seconds(20);
      for (int i = 0; i < count && Clock::now() < giveUp; ++i) {
        auto payload = std::make_shared<const std::string>(size, static_cast<char>('a' + i % 26));
        // A declined payload is offered again unchanged. The client later checks that each frame
        // arrives once and whole, so a refusal must not have put part of it on the wire.
        while (!conn->TryWriteTextNow(payload) && Clock::now() < giveUp) {
          ++refusals;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Taken in part, the frame is finished from this very payload, not from a copy.
        if (i == 0) firstHolders = payload.use_count();
      }
    });
    // The executor stays free meanwhile: a partly written frame is finished on it.
    asio::steady_timer poll(conn->GetExecutor());
    std::atomic<bool> finished{false};
    // Joining the writer here directly would block the executor that has to finish a partly
    // written frame, and the writer would then be declined until it gave up. The blocking join is
    // therefore moved to a second thread, and the coroutine looks at the flag every 2 ms,
    // suspended in between.
    std::thread joiner([&] {
      writer.join();
      finished = true;
    });
    while (!finished) {
      poll.expires_after(std::chrono::milliseconds(2));
      co_await poll.async_wait(asio::use_awaitable);
    }
    // Returns almost at once, since setting the flag is the last thing this thread does.
    joiner.join();
    probe_.signal.Notify([&] {
      probe_.immediateRefusals = refusals;
      probe_.firstPayloadHolders = firstHolders;
    });
    // Goes through the ordinary write path after the last immediate write, so the client can take
    // "done" as the end of the sequence.
    auto written = co_await conn->WriteText("done");
    EXPECT_TRUE(written);
  }

  static asio::awaitable<void> ioThreadWrites(std::shared_ptr<WebSocket> conn, int count,
                                              std::size_t size) {
    // Bound to the executor this coroutine was spawned on, the io_context's own, and not to the
    // connection's strand.
    asio::steady_timer retry(co_await asio::this_coro::executor);
    const auto giveUp = Clock::now() + std::chrono::seconds(120);  // sanitizers are slow
    for (int i = 0; i < count && Clock::now() < giveUp; ++i) {
      auto payload = std::make_shared<const std::string>(size, static_cast<char>('a' + i % 26));
      while (!conn->TryWriteTextNow(payload) && Clock::now() < giveUp) {
        // Waiting on a timer gives the io thread back, which leaves it free to finish the frame
        // that causes the refusal. A blocking sleep would occupy one of the two threads.
        retry.expires_after(std::chrono::microseconds(200));
        co_await retry.async_wait(asio::use_awaitable);
      }
    }
  }

  // The same echo with StartReading; each message is held for a moment to show that the next
  // one waits for it. The request is detached: the chain returns at once and the request is
  // finished when reading ends.
  asio::awaitable<void> backgroundSession(Context& c) {
    auto upgraded = co_await Upgrade(c);
    if (!upgraded) co_return;
    auto conn = std::make_shared<WebSocket>(std::move(*upgraded));
    std::chrono::milliseconds deadline;
    {
      // Only the deadline is taken from the settings here; the read limit of this route is fixed
      // at 4096.
      std::lock_guard lock(probe_.signal.Mutex());
      deadline = probe_.deadline;
    }
    conn->SetReadLimit(4096);
    if (deadline.count() > 0) conn->SetReadDeadline(Clock::now() + deadline);
    // Counts the message handlers that are running. It is shared because the handlers go on after
    // this coroutine has returned.
    auto inFlight = std::make_shared<int>(0);
    // Detached before the chain returns, which is what keeps the request open. The end callback
    // owns it and finishes it.
    auto request = std::make_shared<DetachedRequest>(c.Detach());
    conn->StartReading(
        [this, conn, inFlight](Message message) -> asio::awaitable<void> {
          // The count must go from 0 to 1. A 2 would mean that a message was delivered while the
          // previous handler was still suspended in the hold below.
          EXPECT_EQ(++*inFlight, 1);
          asio::steady_timer hold(conn->GetExecutor(), std::chrono::milliseconds(2));
          co_await hold.async_wait(asio::use_awaitable);
          probe_.signal.Notify([&] { probe_.messages.push_back(message); });
          if (message.data == "throw") {
            // Taken back before throwing, since the last line of the handler is not reached.
            // Otherwise the next message would count to 2 and fail the check above.
            --*inFlight;
            throw std::runtime_error("handler failure");
          }
          auto written = co_await conn->WriteText(message.data);
          EXPECT_TRUE(written);
          --*inFlight;
        },
        [this, conn, request](const ReadError& error) {
          // The order matters to the tests: the error is recorded and the connection closed before
          // Finish, so once the request counts as finished both have happened.
          probe_.signal.Notify([&] { probe_.readError = error; });
          conn->Close();
          request->Finish();
        });
  }

  // Background reading whose pong handler throws; the test keeps the connection and ends it.
  asio::awaitable<void> pongThrowsSession(Context& c) {
    auto upgraded = co_await Upgrade(c);
    if (!upgraded) co_return;
    auto conn = std::make_shared<WebSocket>(std::move(*upgraded));
    conn->SetPongHandler(
        [](std::string_view) { throw std::runtime_error("pong handler failure"); });
    conn->StartReading([](Message) -> asio::awaitable<void> { co_return; },
                       [](const ReadError&) {});
    // Published last, so a test that sees held set knows that the pong handler is installed and
    // reading has been started.
    probe_.signal.Notify([&] { probe_.held = conn; });
  }

  std::unique_ptr<RawClient> connectTo(const std::string& path) {
    // Uses EXPECT and not ASSERT because the function returns a value, and a fatal assertion can
    // only be used where the return type is void. The client is returned once the 101 has been
    // consumed, so the next bytes are frames.
    auto client = std::make_unique<RawClient>(server_.Port());
    EXPECT_TRUE(client->Send(upgradeRequest(server_.Port(), path)));
    EXPECT_EQ(client->ReadUntil("\r\n\r\n"), expected101());
    return client;
  }

  // Takes the mutex itself, so it must not be called from inside Notify or a WaitFor condition.
  std::optional<ReadFailure> readFailure() {
    std::lock_guard lock(probe_.signal.Mutex());
    if (!probe_.readError) return std::nullopt;
    return probe_.readError->failure;
  }

  void configure(std::size_t limit, std::chrono::milliseconds deadline = {},
                 std::chrono::milliseconds extension = {}) {
    // Affects connections opened afterwards. Leaving out the durations sets them back to zero,
    // which also clears what an earlier call had set.
    probe_.signal.Notify([&] {
      probe_.readLimit = limit;
      probe_.deadline = deadline;
      probe_.pongExtension = extension;
    });
  }

  std::unique_ptr<RawClient> connect() {
    auto client = std::make_unique<RawClient>(server_.Port());
    EXPECT_TRUE(client->Send(upgradeRequest(server_.Port())));
    EXPECT_EQ(client->ReadUntil("\r\n\r\n"), expected101());
    return client;
  }

  std::optional<ReadError> waitReadError() {
    // The result of the wait is not needed: after a timeout the field is still empty and the
    // caller gets nullopt.
    probe_.signal.WaitFor([&] { return probe_.readError.has_value(); });
    std::lock_guard lock(probe_.signal.Mutex());
    return probe_.readError;
  }

  bool waitFinished(int n = 1) {
    // The counter runs over the whole test, so a test with several requests has to pass the
    // earlier count plus one.
    return probe_.signal.WaitFor([&] { return probe_.finishedRequests >= n; });
  }

  // Ends the connection the test kept, on its executor while the server still runs.
  void endHeld() {
    std::shared_ptr<WebSocket> held;
    {
      std::lock_guard lock(probe_.signal.Mutex());
      // Moving the pointer out makes a second call harmless: when a test has already ended the
      // connection, the destructor's call finds null and returns.
      held = std::move(probe_.held);
    }
    if (!held) return;
    // Fetched before the pointer moves into the handler, because held is empty from then on.
    const auto executor = held->GetExecutor();
    std::promise<void> ended;
    asio::post(executor, [&ended, held = std::move(held)]() mutable {
      // The reference is dropped before the promise is fulfilled, so the waiting thread goes on
      // only after the reset has run on the connection's executor.
      held.reset();
      ended.set_value();
    });
    ended.get_future().wait_for(WaitLimit);
  }

  // Runs before the members are destroyed, while server_ still has threads to execute the posted
  // handler.
  ~WebSocketTest() override { endHeld(); }

  // Declared before server_ and therefore destroyed after it: handlers and the reporter use probe_
  // until the server's threads have been joined.
  Probe probe_;
  TestServer server_;
};

// ---------------------------------------------------------------------------------------------
// Handshake

TEST_F(WebSocketTest, SuccessIsTheBare101AndTheRouterKeeps200) {
  auto client = std::make_unique<RawClient>(server_.Port());
  ASSERT_TRUE(client->Send(upgradeRequest(
      server_.Port(), "/ws",
      "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate\r\n")));
  // No middleware header, no subprotocol, no extension, no Server header.
  EXPECT_EQ(client->ReadUntil("\r\n\r\n"), expected101());
  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 1, .payload = "hello"})));
  auto echo = client->ReadFrame();
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->fin);
  EXPECT_EQ(echo->opcode, 1);
  EXPECT_EQ(echo->payload, "hello");

  // The two bytes are the close code: 0x03 * 256 + 0xe8 = 768 + 232 = 1000. The session then takes
  // the branch that tries to write after a close.
  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 8, .payload = "\x03\xe8"})));
  ASSERT_TRUE(waitFinished());
  std::lock_guard lock(probe_.signal.Mutex());
  // Neither the 101 on the wire nor the session's final JSON with status 500 changes what the
  // router recorded.
  EXPECT_EQ(probe_.recordedStatus, 200);
  // The refused second Upgrade and the JSON answer after the session both failed to write.
  EXPECT_EQ(probe_.recordedErrors,
            "Error #01: http: connection has been taken over\n"
            "Error #02: http: connection has been taken over\n");
  ASSERT_TRUE(probe_.writeAfterClose);
  EXPECT_EQ(probe_.writeAfterClose->message, "websocket: close sent");
  EXPECT_EQ(probe_.writeAfterClose->kind, ErrorKind::Closed);
  EXPECT_EQ(probe_.immediateAfterCloseSent, std::optional<bool>(false));
}

TEST_F(WebSocketTest, RefusalsAnswerWithStatusHeadersAndReasonInCheckOrder) {
  const std::uint16_t port = server_.Port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string upgrade = "Upgrade: websocket\r\n";
  const std::string connection = "Connection: Upgrade\r\n";
  const std::string version = "Sec-WebSocket-Version: 13\r\n";
  const std::string key = "Sec-WebSocket-Key: " + std::string(SampleKey) + "\r\n";
  const std::string evil = "Origin: http://evil.example\r\n";
  struct Case {
    std::string name;
    std::string headers;
    int status;
    std::string method = "GET";
  };
  // Most rows spoil one part of a valid request. The last three spoil two and thereby fix the
  // order of the checks: a missing Connection or version header gives 400 before the origin is
  // looked at, and a foreign origin gives 403 before the missing key is noticed.
  const Case cases[] = {
      {"no Connection", host + upgrade + version + key, 400},
      {"Connection without upgrade", host + "Connection: keep-alive\r\n" + upgrade + version + key,
       400},
      {"no Upgrade", host + connection + version + key, 400},
      {"Upgrade not websocket", host + connection + "Upgrade: h2c\r\n" + version + key, 400},
      {"not GET", host + connection + upgrade + version + key, 405, "POST"},
      {"no version", host + connection + upgrade + key, 400},
      {"version 8", host + connection + upgrade + "Sec-WebSocket-Version: 8\r\n" + key, 400},
      {"other origin", host + connection + upgrade + version + key + evil, 403},
      {"origin null", host + connection + upgrade + version + key + "Origin: null\r\n", 403},
      {"no key", host + connection + upgrade + version, 400},
      {"short key", host + connection + upgrade + version + "Sec-WebSocket-Key: abc=\r\n", 400},
      // The first failing check decides.
      {"no Connection and other origin", host + upgrade + version + key + evil, 400},
      {"bad version and other origin", host + connection + upgrade + evil + key, 400},
      {"other origin and no key", host + connection + upgrade + version + evil, 403},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    int before;
    {
      // Read before the request is sent. Waiting for one more than this makes sure that the
      // recorded status belongs to this row and not to the one before.
      std::lock_guard lock(probe_.signal.Mutex());
      before = probe_.finishedRequests;
    }
    auto r = client.Request(c.method + " /ws HTTP/1.1\r\n" + c.headers + "\r\n");
    ASSERT_TRUE(r) << c.name;
    std::string reason(StatusText(c.status));
    // The whole head is compared, including header order. The length is one more than the reason
    // because the body ends in a newline: "Bad Request" has 11 characters, so 12 is announced.
    EXPECT_EQ(r->HeadWithoutDate(),
              "HTTP/1.1 " + std::to_string(c.status) + " " + reason +
                  "\r\nX-From-Middleware: 1\r\nContent-Type: text/plain; charset=utf-8"
                  "\r\nSec-Websocket-Version: 13\r\nX-Content-Type-Options: nosniff"
                  "\r\nDate: *\r\nContent-Length: " +
                  std::to_string(reason.size() + 1) + "\r\n\r\n")
        << c.name;
    EXPECT_EQ(r->body, reason + "\n") << c.name;
    ASSERT_TRUE(waitFinished(before + 1));
    std::lock_guard lock(probe_.signal.Mutex());
    EXPECT_EQ(probe_.recordedStatus, c.status) << c.name;
    EXPECT_TRUE(probe_.upgradeError && probe_.upgradeError->starts_with("websocket: ")) << c.name;
  }
}

TEST_F(WebSocketTest, SameOriginAndTokenListsAreAccepted) {
  const std::uint16_t port = server_.Port();
  const std::string extras[] = {
      "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n",
      "Origin: HTTP://127.0.0.1:" + std::to_string(port) + "/some/page\r\n",
  };
  // Both origins name the same host and port as the Host header. The second shows that the case of
  // the scheme and a path after the port make no difference.
  for (const auto& extra : extras) {
    RawClient client(port);
    ASSERT_TRUE(client.Send(upgradeRequest(port, "/ws", extra)));
    EXPECT_EQ(client.ReadUntil("\r\n\r\n"), expected101()) << extra;
  }
  // Here the wanted tokens stand in lists or in other capitals: Upgrade after keep-alive,
  // "WebSocket", and 13 after 8. There is no Origin header, which is accepted too.
  RawClient listed(port);
  ASSERT_TRUE(
      listed.Send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\n"
                  "Upgrade: WebSocket\r\nSec-WebSocket-Version: 8, 13\r\n"
                  "Sec-WebSocket-Key: " +
                  std::string(SampleKey) + "\r\n\r\n"));
  EXPECT_EQ(listed.ReadUntil("\r\n\r\n"), expected101());
}

TEST_F(WebSocketTest, BytesSentBeforeTheAnswerCloseTheConnectionWithoutAnswer) {
  RawClient client(server_.Port());
  // Request and frame go out in one Send, so the frame can already be waiting at the server when
  // the handler tries to upgrade.
  ASSERT_TRUE(client.Send(upgradeRequest(server_.Port()) +
                          EncodeClientFrame({.opcode = 1, .payload = "too early"})));
  // An empty string means that the server closed without sending a byte; nullopt would mean that
  // it had not closed in time.
  EXPECT_EQ(client.ReadToEnd(), "");
  ASSERT_TRUE(waitFinished());
  std::lock_guard lock(probe_.signal.Mutex());
  EXPECT_EQ(probe_.recordedStatus, 200);
  ASSERT_TRUE(probe_.upgradeError);
  EXPECT_NE(probe_.upgradeError->find("before handshake"), std::string::npos);
}

TEST_F(WebSocketTest, UpgradeAfterAWrittenResponseFails) {
  RawClient client(server_.Port());
  auto r = client.Request(
      "GET /written HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
      std::string(SampleKey) + "\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Compares only the beginning, because the body may continue after the text that the handler
  // wrote first.
  EXPECT_TRUE(r->body.starts_with("early"));
  std::lock_guard lock(probe_.signal.Mutex());
  ASSERT_TRUE(probe_.upgradeError);
  // The handler records "" for a successful upgrade, so a non-empty text is what proves the
  // refusal.
  EXPECT_NE(*probe_.upgradeError, "");
}

// ---------------------------------------------------------------------------------------------
// Messages and the read limit

TEST_F(WebSocketTest, ReadLimitAcceptsTheLimitAndRefusesOneMoreBeforeItsPayload) {
  // The limit is inclusive: a message of exactly 4096 bytes comes back whole, and the same
  // connection is then used to go one byte over.
  configure(4096);
  auto client = connect();
  std::string exact(4096, 'x');
  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 1, .payload = exact})));
  auto echo = client->ReadFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->payload, exact);

  // Fragments count together; the header announcing the excess is enough.
  ASSERT_TRUE(client->Send(
      EncodeClientFrame({.opcode = 1, .payload = std::string(4000, 'y'), .fin = false})));
  // The first fragment left 4000 bytes, and 4000 + 97 = 4097 is one too many. Only the two header
  // bytes and the four mask bytes are sent, so the server has to refuse from the announced length,
  // without waiting for payload.
  ASSERT_TRUE(client->Send(
      EncodeClientFrame({.opcode = 0, .payload = "", .announced = 97}).substr(0, 2 + 4)));
  auto close = client->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_EQ(close->payload, std::string("\x03\xf1", 2));  // 1009, empty reason
  auto error = waitReadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->failure, ReadFailure::LimitExceeded);
  EXPECT_EQ(client->ReadToEnd(), "");
}

TEST_F(WebSocketTest, SingleOversizedFrameIsRefused) {
  configure(4096);
  auto client = connect();
  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 2, .payload = std::string(4097, 'z')})));
  auto close = client->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 8);
  EXPECT_EQ(close->CloseCode(), 1009);
  // Two bytes are the code alone, so the close frame carries no reason.
  EXPECT_EQ(close->payload.size(), 2u);
}

TEST_F(WebSocketTest, FragmentedAndBinaryMessagesAreReassembled) {
  configure(4096);
  auto client = connect();
  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 2, .payload = "\x01\x02\x03"})));
  auto reply = client->ReadFrame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, "binary:3");

  // A ping between fragments is answered and does not disturb the message.
  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 1, .payload = "hel", .fin = false}) +
                           EncodeClientFrame({.opcode = 9, .payload = "p"}) +
                           EncodeClientFrame({.opcode = 0, .payload = "lo", .fin = false}) +
                           EncodeClientFrame({.opcode = 0, .payload = " there"})));
  // The pong comes first because the ping was complete before the last fragment; the message can
  // be echoed only once that fragment has arrived.
  auto pong = client->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "p");
  auto echo = client->ReadFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->opcode, 1);
  EXPECT_EQ(echo->payload, "hello there");

  // Large frames use the 16- and 64-bit length forms.
  configure(1 << 20);
  // A new connection is needed, because the first one copied the limit of 4096 when it was
  // upgraded. 300 is above 125 and takes the 16-bit length; 70000 is above 65535 and takes the
  // 64-bit one.
  auto big = connect();
  std::string medium(300, 'm');
  std::string large(70000, 'L');
  ASSERT_TRUE(big->Send(EncodeClientFrame({.opcode = 1, .payload = medium})));
  ASSERT_TRUE(big->Send(EncodeClientFrame({.opcode = 1, .payload = large})));
  auto m = big->ReadFrame();
  auto l = big->ReadFrame();
  ASSERT_TRUE(m && l);
  EXPECT_EQ(m->payload, medium);
  EXPECT_EQ(l->payload, large);
}

TEST_F(WebSocketTest, TextFrameLeavesInOneWrite) {
  configure(4096);
  auto client = connect();
  std::string payload(1000, 'q');
  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 1, .payload = payload})));
  // Header and payload written together arrive together: the first read after the wait holds
  // the whole frame.
  ASSERT_TRUE(client->WaitReadable(WaitLimit));
  // ReadSome returns what one recv delivered and does not wait for more, so a header sent on its
  // own would show up here as a short result.
  std::string first = client->ReadSome();
  EXPECT_EQ(first.size(), 4 + payload.size());
  // 0x81 is a final text frame, 0x7e announces a 16-bit length without a mask, and 0x03e8 is 1000.
  EXPECT_EQ(first.substr(0, 4), std::string("\x81\x7e\x03\xe8", 4));
}

// ---------------------------------------------------------------------------------------------
// Keepalive and the read deadline

TEST_F(WebSocketTest, PingIsAnsweredButDoesNotMoveTheDeadline) {
  configure(4096, std::chrono::milliseconds(1500));
  auto client = connect();
  auto start = Clock::now();
  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 9, .payload = "are you there"})));
  auto pong = client->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_TRUE(pong->fin);
  EXPECT_EQ(pong->payload, "are you there");

  // Pings alone do not keep the connection: it ends although they keep coming.
  bool closed = false;
  while (Clock::now() - start < WaitLimit) {
    // A failed send is one of two ways to notice the end, since the server may close between two
    // pings. The loop itself is bounded by WaitLimit.
    if (!client->Send(EncodeClientFrame({.opcode = 9, .payload = "x"}))) {
      closed = true;
      break;
    }
    auto frame = client->ReadFrame(std::chrono::milliseconds(200));
    if (frame) {
      EXPECT_EQ(frame->opcode, 10);
      continue;
    }
    // No frame within 200 ms can mean a quiet server or a closed one. ReadToEnd gives a value only
    // at the end of the stream, so even 1 ms is enough to tell them apart.
    if (client->ReadToEnd(std::chrono::milliseconds(1)).has_value()) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  auto error = waitReadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->failure, ReadFailure::DeadlinePassed);
}

TEST_F(WebSocketTest, PongCallsTheHandlerWhichMovesTheDeadline) {
  // The first deadline is 1 second and each pong moves it to 2 seconds from then. The loop below
  // lasts 4 seconds, so the session survives only if the handler really moves the deadline.
  configure(4096, std::chrono::milliseconds(1000), std::chrono::milliseconds(2000));
  auto client = connect();
  auto start = Clock::now();
  // Well past the first deadline, kept alive by pongs alone.
  while (Clock::now() - start < std::chrono::milliseconds(4000)) {
    ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 10, .payload = "keepalive"})));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 1, .payload = "still here"})));
  auto echo = client->ReadFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->payload, "still here");
  std::lock_guard lock(probe_.signal.Mutex());
  // At one pong every 100 ms about 40 are sent; asking for 10 leaves room for a slow machine.
  EXPECT_GE(probe_.pongs, 10);
  EXPECT_FALSE(probe_.readError);
}

TEST_F(WebSocketTest, DeadlineMovedEarlierWhileAReadWaitsTakesEffect) {
  // Ten minutes is far beyond WaitLimit, so the test can pass only if the shorter deadline wakes
  // the read that is already waiting.
  configure(4096, std::chrono::minutes(10));
  auto client = connect();
  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 1, .payload = "shorten"})));
  auto echo = client->ReadFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->payload, "shorten");
  EXPECT_EQ(client->ReadToEnd(), "");
  auto error = waitReadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->failure, ReadFailure::DeadlinePassed);
}

TEST_F(WebSocketTest, PassedDeadlineEndsTheReadAndTheConnectionClosesWithoutCloseFrame) {
  configure(4096, std::chrono::milliseconds(300));
  auto client = connect();
  // A close frame would show up as bytes here, so the empty result proves that the connection
  // ended without one.
  EXPECT_EQ(client->ReadToEnd(), "");
  auto error = waitReadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->failure, ReadFailure::DeadlinePassed);
}

// ---------------------------------------------------------------------------------------------
// Closing

TEST_F(WebSocketTest, CloseFramesAreAnsweredByTheTable) {
  struct Case {
    std::string payload;        // what the client sends
    std::optional<int> echoed;  // code answered; nothing: an empty answer
    ReadFailure failure;
    // Compared only where a close was received; the rows with a protocol violation leave it at 0.
    int code = 0;
  };
  // Builds a close payload with the code in network order: 1000 becomes 0x03 0xe8, followed by the
  // reason.
  auto withCode = [](int code, std::string reason = {}) {
    std::string p;
    p.push_back(static_cast<char>(code >> 8));
    p.push_back(static_cast<char>(code & 0xff));
    return p + reason;
  };
  // The rows probe the edges of the accepted ranges: 999 against 1000, 2999 against 3000, 4999
  // against 5000. A reason is accepted when it is valid UTF-8, as 0xc3 0xa9 is and a lone 0xff is
  // not. An empty payload is reported as 1005, though a client that sends 1005 itself is refused.
  const Case cases[] = {
      {withCode(1000, "bye"), 1000, ReadFailure::CloseReceived, 1000},
      {withCode(1001), 1001, ReadFailure::CloseReceived, 1001},
      {withCode(1003), 1003, ReadFailure::CloseReceived, 1003},
      {withCode(1007), 1007, ReadFailure::CloseReceived, 1007},
      {withCode(1013), 1013, ReadFailure::CloseReceived, 1013},
      {withCode(3000), 3000, ReadFailure::CloseReceived, 3000},
      {withCode(4999, "\xc3\xa9"), 4999, ReadFailure::CloseReceived, 4999},
      {"", std::nullopt, ReadFailure::CloseReceived, 1005},
      {withCode(1005), 1002, ReadFailure::ProtocolViolation},
      {withCode(999), 1002, ReadFailure::ProtocolViolation},
      {withCode(1004), 1002, ReadFailure::ProtocolViolation},
      {withCode(1006), 1002, ReadFailure::ProtocolViolation},
      {withCode(1014), 1002, ReadFailure::ProtocolViolation},
      {withCode(2999), 1002, ReadFailure::ProtocolViolation},
      {withCode(5000), 1002, ReadFailure::ProtocolViolation},
      {withCode(1000, "\xff"), 1002, ReadFailure::ProtocolViolation},
  };
  for (const auto& c : cases) {
    // Cleared before connecting, or waitReadError would return the error of the previous row.
    probe_.signal.Notify([&] { probe_.readError.reset(); });
    configure(4096);
    auto client = connect();
    ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 8, .payload = c.payload})));
    auto answer = client->ReadFrame();
    ASSERT_TRUE(answer) << c.payload.size();
    EXPECT_EQ(answer->opcode, 8);
    EXPECT_TRUE(answer->fin);
    if (!c.echoed) {
      EXPECT_EQ(answer->payload, "");
    } else if (*c.echoed == 1002) {
      // No row has 1002 as an accepted code, so this value marks the violations. Their reason text
      // is left open, and only its length is held to the 125 bytes that a control frame may carry.
      EXPECT_EQ(answer->CloseCode(), 1002);
      EXPECT_TRUE(answer->payload.size() <= 125);
    } else {
      // The answer repeats the code without the reason: "bye" is not sent back.
      EXPECT_EQ(answer->payload, withCode(*c.echoed)) << *c.echoed;
    }
    auto error = waitReadError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->failure, c.failure) << error->message;
    if (c.failure == ReadFailure::CloseReceived) {
      EXPECT_EQ(error->closeCode, c.code);
    }
    // The handler then drops the connection.
    EXPECT_EQ(client->ReadToEnd(), "");
  }
}

TEST_F(WebSocketTest, FramingViolationsAreAnswered1002WithAReason) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  // rsv is shifted left by four, so 4, 2 and 1 set the bits 0x40, 0x20 and 0x10 of the first byte.
  // The long ping is one byte over the 125 allowed. The last row breaks several rules at once and
  // must still lead to a single close frame.
  const Case cases[] = {
      {"unmasked", EncodeClientFrame({.opcode = 1, .payload = "x", .masked = false})},
      {"rsv1", EncodeClientFrame({.opcode = 1, .payload = "x", .rsv = 4})},
      {"rsv2", EncodeClientFrame({.opcode = 1, .payload = "x", .rsv = 2})},
      {"rsv3", EncodeClientFrame({.opcode = 1, .payload = "x", .rsv = 1})},
      {"opcode 3", EncodeClientFrame({.opcode = 3, .payload = "x"})},
      {"opcode 11", EncodeClientFrame({.opcode = 11, .payload = "x"})},
      {"fragmented ping", EncodeClientFrame({.opcode = 9, .payload = "x", .fin = false})},
      {"long ping", EncodeClientFrame({.opcode = 9, .payload = std::string(126, 'p')})},
      {"continuation first", EncodeClientFrame({.opcode = 0, .payload = "x"})},
      {"text inside message", EncodeClientFrame({.opcode = 1, .payload = "a", .fin = false}) +
                                  EncodeClientFrame({.opcode = 1, .payload = "b"})},
      {"everything wrong",
       EncodeClientFrame({.opcode = 12, .payload = "x", .fin = false, .rsv = 7, .masked = false})},
  };
  for (const auto& c : cases) {
    probe_.signal.Notify([&] { probe_.readError.reset(); });
    configure(4096);
    auto client = connect();
    ASSERT_TRUE(client->Send(c.bytes));
    auto answer = client->ReadFrame();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->opcode, 8) << c.name;
    EXPECT_EQ(answer->CloseCode(), 1002) << c.name;
    // More than the two bytes of the code means that a reason is present.
    EXPECT_GT(answer->payload.size(), 2u) << c.name;
    EXPECT_LE(answer->payload.size(), 125u) << c.name;
    auto error = waitReadError();
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->failure, ReadFailure::ProtocolViolation) << c.name << ": " << error->message;
    // Nothing may follow the close frame, so a second answer to the same bytes would fail here.
    EXPECT_EQ(client->ReadToEnd(), "") << c.name;
  }
}

TEST_F(WebSocketTest, LocalCloseAndLostConnectionAreToldApart) {
  configure(4096);
  {
    auto client = connect();
    ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 1, .payload = "closeme"})));
    EXPECT_EQ(client->ReadToEnd(), "");  // no close frame
    auto error = waitReadError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->failure, ReadFailure::LocallyClosed);
  }
  probe_.signal.Notify([&] { probe_.readError.reset(); });
  {
    auto client = connect();
    // Four bytes are the two header bytes and half of the mask. The server is therefore still
    // inside a frame when the client's destructor closes the socket at the end of this scope.
    ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 1, .payload = "half"}).substr(0, 4)));
  }  // the client goes away mid-frame
  auto error = waitReadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->failure, ReadFailure::ConnectionLost);
}

// ---------------------------------------------------------------------------------------------
// Concurrent writes

TEST_F(WebSocketTest, PongAnswersNeverInterleaveWithADataWrite) {
  configure(4096);
  auto client = connect();
  constexpr int frames = 6;
  constexpr std::size_t frameSize = 3 * 1024 * 1024;  // larger than the socket buffers
  ASSERT_TRUE(client->Send(EncodeClientFrame(
      {.opcode = 1,
       .payload = "flood " + std::to_string(frames) + " " + std::to_string(frameSize)})));

  // Pings go out from another thread while the big frames are in flight.
  std::atomic<bool> stop{false};
  int sent = 0;
  // Sending here while the test thread reads is possible because Send uses only the descriptor and
  // leaves pending_ alone. The cap of 200 pings at 5 ms each limits the thread to about a second
  // of pings.
  std::thread pinger([&] {
    while (!stop && sent < 200) {
      std::string payload = "ping-" + std::to_string(sent);
      if (!client->Send(EncodeClientFrame({.opcode = 9, .payload = payload}))) break;
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  int texts = 0;
  std::vector<std::string> pongs;
  while (texts < frames) {
    auto frame = client->ReadFrame();
    if (!frame) break;
    ASSERT_TRUE(frame->fin);
    if (frame->opcode == 10) {
      pongs.push_back(frame->payload);
      continue;
    }
    ASSERT_EQ(frame->opcode, 1);
    ASSERT_EQ(frame->payload.size(), frameSize);
    // Frame 0 consists of 'a', frame 1 of 'b' and so on. A pong written into the middle of a frame
    // would bring in other bytes and fail this search, or shift the next header.
    EXPECT_EQ(frame->payload.find_first_not_of(static_cast<char>('a' + texts % 26)),
              std::string::npos);
    ++texts;
  }
  stop = true;
  pinger.join();
  EXPECT_EQ(texts, frames);
  EXPECT_FALSE(pongs.empty());
  // substr(5) cuts off "ping-". The rest is compared as a number because, as text, "10" would sort
  // before "9".
  for (std::size_t i = 1; i < pongs.size(); ++i) {
    // Answers keep the order of the pings (some may be dropped if a write held them too long).
    EXPECT_LT(std::stoi(pongs[i - 1].substr(5)), std::stoi(pongs[i].substr(5)));
  }
}

TEST_F(WebSocketTest, ImmediateWritesFromAnotherThreadLeaveWholeAndInOrder) {
  configure(4096);
  auto client = connect();
  // Frames larger than both socket buffers together: the first is taken in part and finished
  // in the background, and the next ones are declined until it is done, which cannot happen
  // before this client starts reading.
  constexpr int frames = 5;
  constexpr std::size_t frameSize = 16 * 1024 * 1024;
  ASSERT_TRUE(client->Send(EncodeClientFrame(
      {.opcode = 1,
       .payload = "direct " + std::to_string(frames) + " " + std::to_string(frameSize)})));
  // While nothing is read, the first frame cannot be completed. The pause gives the writer time to
  // be declined, which the refusal count further down depends on.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < frames; ++i) {
    auto frame = client->ReadFrame();
    ASSERT_TRUE(frame) << "frame " << i;
    ASSERT_TRUE(frame->fin);
    ASSERT_EQ(frame->opcode, 1);
    ASSERT_EQ(frame->payload.size(), frameSize);
    EXPECT_EQ(frame->payload.find_first_not_of(static_cast<char>('a' + i)), std::string::npos);
  }
  auto done = client->ReadFrame();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload, "done");
  // The counts are stored before "done" is written, so they are already there. They are read
  // without the mutex below because nothing writes them until the next "direct" command.
  ASSERT_TRUE(probe_.signal.WaitFor([&] { return probe_.immediateRefusals >= 0; }));
  EXPECT_GT(probe_.immediateRefusals, 0);
  EXPECT_EQ(probe_.firstPayloadHolders, 2) << "the writer's and the connection's";

  // Small frames on an idle connection are taken at once.
  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 1, .payload = "direct 3 10"})));
  for (int i = 0; i < 3; ++i) {
    auto frame = client->ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, std::string(10, static_cast<char>('a' + i)));
  }
  done = client->ReadFrame();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload, "done");
}

// A frame taken in part by a write from an io thread is finished on the connection's strand, which
// is then idle: that must happen after the immediate write has returned, never inside it, where
// the finishing would wait for the write turn that the immediate write still holds.
TEST_F(WebSocketTest, ImmediateWritesFromAnIoThreadLeaveWholeAndInOrder) {
  configure(4096);
  auto client = connect();
  // The letters start again after 26 frames, hence the modulo in the check. If the writer gives up
  // early, "done" arrives in place of a frame and fails the size check.
  constexpr int frames = 40;
  constexpr std::size_t frameSize = 4 * 1024 * 1024;
  ASSERT_TRUE(client->Send(EncodeClientFrame(
      {.opcode = 1,
       .payload = "direct-io " + std::to_string(frames) + " " + std::to_string(frameSize)})));
  for (int i = 0; i < frames; ++i) {
    auto frame = client->ReadFrame();
    if (!frame) {
      // A wedged io thread cannot be joined: leave instead of hanging in the teardown.
      ADD_FAILURE() << "frame " << i << " never arrived";
      // _Exit runs no destructors and need not flush streams, so the failure message is written
      // out first.
      std::fflush(nullptr);
      std::_Exit(1);
    }
    ASSERT_TRUE(frame->fin);
    ASSERT_EQ(frame->payload.size(), frameSize);
    EXPECT_EQ(frame->payload.find_first_not_of(static_cast<char>('a' + i % 26)), std::string::npos);
  }
  auto done = client->ReadFrame();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload, "done");
}

TEST_F(WebSocketTest, ImmediatePingLeavesAheadOfLaterWrites) {
  configure(4096);
  auto client = connect();
  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 1, .payload = "ping-now"})));
  auto ping = client->ReadFrame();
  ASSERT_TRUE(ping);
  // Opcode 9 with an empty payload is the immediate ping. It must come first, as the session
  // writes its text only after the attempt.
  EXPECT_EQ(ping->opcode, 9);
  EXPECT_EQ(ping->payload, "");
  auto after = client->ReadFrame();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload, "after the ping");
  std::lock_guard lock(probe_.signal.Mutex());
  EXPECT_EQ(probe_.immediatePing, std::optional<bool>(true));
}

TEST_F(WebSocketTest, ImmediateWriteIsDeclinedOnceClosed) {
  configure(4096);
  auto client = connect();
  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 1, .payload = "close-then-direct"})));
  // Both results are stored in one Notify, so after this wait the write error can be read too.
  ASSERT_TRUE(probe_.signal.WaitFor([&] { return probe_.immediateAfterClose.has_value(); }));
  EXPECT_FALSE(*probe_.immediateAfterClose);
  ASSERT_TRUE(probe_.writeAfterLocalClose);
  // A close from this side has a text of its own; after a close frame from the peer the message is
  // "websocket: close sent".
  EXPECT_EQ(probe_.writeAfterLocalClose->message, "websocket: connection closed");
  EXPECT_EQ(probe_.writeAfterLocalClose->kind, ErrorKind::Closed);
}

// ---------------------------------------------------------------------------------------------
// Background reading

TEST_F(WebSocketTest, BackgroundReadingDeliversMessagesOneAtATimeInOrder) {
  configure(4096);
  auto client = connectTo("/ws-background");
  // All frames go out in one Send, so messages are waiting while the first handler is still
  // holding. The ping stands between m20 and m21.
  std::string burst;
  for (int i = 0; i < 40; ++i) {
    burst += EncodeClientFrame({.opcode = 1, .payload = "m" + std::to_string(i)});
    if (i == 20) burst += EncodeClientFrame({.opcode = 9, .payload = "mid"});
  }
  ASSERT_TRUE(client->Send(burst));
  int next = 0;
  bool pong = false;
  while (next < 40) {
    auto frame = client->ReadFrame();
    ASSERT_TRUE(frame);
    // The pong is accepted at whatever position it arrives, while the echoes must come strictly as
    // m0 to m39.
    if (frame->opcode == 10) {
      EXPECT_EQ(frame->payload, "mid");
      pong = true;
      continue;
    }
    EXPECT_EQ(frame->payload, "m" + std::to_string(next));
    ++next;
  }
  EXPECT_TRUE(pong);

  // A failing handler loses its message only, and the server's reporter is told.
  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 1, .payload = "throw"}) +
                           EncodeClientFrame({.opcode = 1, .payload = "after"})));
  // "throw" gets no echo because its handler throws before it writes, so the next frame must
  // already belong to the following message.
  auto after = client->ReadFrame();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload, "after");
  auto reported = probe_.unexpected.WaitFor("websocket: message handler failed");
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->what, "handler failure");

  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 8, .payload = "\x03\xe9"})));
  auto close = client->ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->payload, std::string("\x03\xe9", 2));
  auto error = waitReadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->failure, ReadFailure::CloseReceived);
  EXPECT_EQ(error->closeCode, 1001);
  EXPECT_EQ(client->ReadToEnd(), "");
}

TEST_F(WebSocketTest, RequestFinishedBeforeItsChainReturnsIsAnsweredAsUsual) {
  RawClient client(server_.Port());
  // Connection: close makes the server end the connection after its answer, which is what lets
  // ReadToEnd return.
  ASSERT_TRUE(client.Send("GET /detach-now HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string answer = client.ReadToEnd().value_or("");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // The text must follow the blank line directly and be the last thing sent, as in an ordinary
  // answer.
  EXPECT_TRUE(answer.ends_with("\r\n\r\nattached")) << answer;
  ASSERT_TRUE(waitFinished());
}

TEST_F(WebSocketTest, DetachedRequestIsFinishedWhenItsTaskEndsNotWhenTheChainReturns) {
  configure(4096);
  auto client = connectTo("/ws-background");
  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 1, .payload = "hello"})));
  auto echo = client->ReadFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->payload, "hello");
  {
    // The echo proves that reading is under way, yet the request does not count as finished,
    // because only the end callback calls Finish.
    std::lock_guard lock(probe_.signal.Mutex());
    EXPECT_EQ(probe_.finishedRequests, 0);
  }
  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 8, .payload = "\x03\xe8"})));
  ASSERT_TRUE(waitFinished());
  std::lock_guard lock(probe_.signal.Mutex());
  // Exactly one: the return of the chain must not have been counted in addition to Finish.
  EXPECT_EQ(probe_.finishedRequests, 1);
  EXPECT_EQ(probe_.recordedStatus, 200);
}

TEST_F(WebSocketTest, DetachedRequestFailureNoWorkTakesGoesToTheServersReporter) {
  RawClient client(server_.Port());
  auto r = client.Request(Get("/detach-fail"));
  ASSERT_TRUE(r);
  // The answer is the one the handler wrote; the failure comes afterwards and does not reach the
  // client.
  EXPECT_EQ(r->body, "detached");
  ASSERT_TRUE(waitFinished());
  // Waits with a prefix and compares the full text afterwards, so a changed ending shows up as a
  // difference and not as a timeout.
  auto reported = probe_.unexpected.WaitFor("http: unhandled exception finishing");
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->where, "http: unhandled exception finishing a detached request");
  EXPECT_EQ(reported->what, "late failure");
}

TEST_F(WebSocketTest, WhatEscapesBackgroundReadingGoesToTheServersReporter) {
  auto client = connectTo("/ws-pong-throws");
  // held is set after the pong handler and the reader are in place, so the pong sent next is sure
  // to meet them.
  ASSERT_TRUE(probe_.signal.WaitFor([&] { return probe_.held != nullptr; }));
  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 10, .payload = "p"})));
  auto reported = probe_.unexpected.WaitFor("websocket: background reading failed");
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->what, "pong handler failure");
  // The probe's reference keeps the connection open, so it has to be given up before the client
  // can see the end of the stream.
  endHeld();
  EXPECT_EQ(client->ReadToEnd(), "");
}

TEST_F(WebSocketTest, BackgroundReadingEndsAtTheDeadlineUnlessPongsArrive) {
  configure(4096, std::chrono::milliseconds(400));
  auto client = connectTo("/ws-background");
  // A ping is answered but does not keep the connection.
  ASSERT_TRUE(client->Send(EncodeClientFrame({.opcode = 9, .payload = "x"})));
  auto pong = client->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(client->ReadToEnd(), "");
  auto error = waitReadError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->failure, ReadFailure::DeadlinePassed);
}

// ---------------------------------------------------------------------------------------------
// Failure texts, which the service's logs show

TEST(WebSocketFailures, EachFailureKeepsItsTextAndKind) {
  namespace error = boost::asio::error;
  struct ReadCase {
    ReadError got;
    ReadFailure failure;
    std::string text;
    int closeCode = 0;
  };
  // An end of file has a fixed text, while other lost connections take the message of the error
  // code. That message is computed here and not written out because it depends on the platform.
  const ReadCase reads[] = {
      {detail::LocalCloseError(), ReadFailure::LocallyClosed,
       "websocket: connection closed locally"},
      {detail::DeadlineError(), ReadFailure::DeadlinePassed, "websocket: read deadline passed"},
      {detail::LimitError(), ReadFailure::LimitExceeded, "websocket: read limit exceeded"},
      {detail::ConnectionLostError(error::eof), ReadFailure::ConnectionLost,
       "websocket: unexpected EOF"},
      {detail::ConnectionLostError(error::connection_reset), ReadFailure::ConnectionLost,
       "websocket: " + boost::system::error_code(error::connection_reset).message()},
      {detail::ProtocolViolationError("unmasked client frame"), ReadFailure::ProtocolViolation,
       "websocket: unmasked client frame"},
      {detail::CloseReceivedError(1001, "bye"), ReadFailure::CloseReceived,
       "websocket: close 1001 (going away): bye", 1001},
  };
  for (const auto& c : reads) {
    EXPECT_EQ(c.got.failure, c.failure) << c.text;
    EXPECT_EQ(c.got.message, c.text);
    EXPECT_EQ(c.got.closeCode, c.closeCode) << c.text;
  }

  struct WriteCase {
    Error got;
    ErrorKind kind;
    std::string text;
  };
  // The second argument of WriteError says whether the connection was closed locally. It changes
  // only the text: a timeout after a local close reads "connection closed" but keeps the kind
  // Timeout.
  const WriteCase writes[] = {
      {detail::ClosedError(), ErrorKind::Closed, "websocket: connection closed"},
      {detail::WriteTimeoutError(), ErrorKind::Timeout, "websocket: write timed out"},
      {detail::CloseSentError(), ErrorKind::Closed, "websocket: close sent"},
      {detail::WriteError(error::broken_pipe, false), ErrorKind::Io,
       "websocket: " + boost::system::error_code(error::broken_pipe).message()},
      {detail::WriteError(error::timed_out, false), ErrorKind::Timeout,
       "websocket: write timed out"},
      // Once closed locally, the socket's own error says less than the close.
      {detail::WriteError(error::operation_aborted, true), ErrorKind::Io,
       "websocket: connection closed"},
      {detail::WriteError(error::timed_out, true), ErrorKind::Timeout,
       "websocket: connection closed"},
      {detail::PingTooLongError(), ErrorKind::Other,
       "websocket: ping payload longer than 125 bytes"},
  };
  for (const auto& c : writes) {
    EXPECT_EQ(c.got.kind, c.kind) << c.text;
    EXPECT_EQ(c.got.message, c.text);
  }
}

}  // namespace
}  // namespace platform::http
