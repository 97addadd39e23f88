// The session's parts: the wake-up primitive, the message ring, the signals, the offer and its
// limits, the writer's turns, the disconnect's flush, and the pings of the hub's schedule.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <map>

#include "hub_test_util.h"

namespace {

using namespace hubtest;
using slideshow::EncodedMessage;
using slideshow::MessageRing;
using slideshow::SlideshowConnection;
using slideshow::Wakeup;
using Offered = SlideshowConnection::OfferResult;

EncodedMessage Msg(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// Runs `io` until it has no work left (true): no writer turn, timer or task of a session on it is
// pending any more. False when that has not happened within `limit`.
bool RunsOutOfWork(asio::io_context& io, std::chrono::milliseconds limit = 5s) {
  io.restart();
  io.run_for(limit);
  return io.stopped();
}

// ---- Wakeup ----

TEST(Wakeup, NotifyBeforeWaitIsKeptAndTakenOnce) {
  Runner runner(1);
  Wakeup wake(runner.Executor());
  wake.Notify();
  wake.Notify();  // not counted twice
  EXPECT_TRUE(runner.Await(wake.Wait(Clock::now() + 1h)));
  EXPECT_FALSE(runner.Await(wake.Wait(Clock::now() + 20ms)));
}

TEST(Wakeup, DeadlineEndsTheWaitWithoutNotification) {
  Runner runner(1);
  Wakeup wake(runner.Executor());
  EXPECT_FALSE(runner.Await(wake.Wait(Clock::now() - 1s)));
  const auto start = Clock::now();
  EXPECT_FALSE(runner.Await(wake.Wait(start + 30ms)));
  EXPECT_GE(Clock::now() - start, 30ms);
}

// Two threads bounce a token through two wakeups many times; a lost wake-up would leave both
// parked forever with an hour-long deadline.
TEST(Wakeup, NoWakeupIsLostBetweenThreads) {
  Runner a(1), b(1);
  Wakeup toA(a.Executor()), toB(b.Executor());
  constexpr int rounds = 20000;
  std::atomic<int> turnsA{0}, turnsB{0};
  auto player = [](Wakeup& mine, Wakeup& other, std::atomic<int>& turns,
                   bool serveFirst) -> asio::awaitable<void> {
    if (serveFirst) other.Notify();
    for (int i = 0; i < rounds; ++i) {
      const bool woken = co_await mine.Wait(Clock::now() + 1h);
      EXPECT_TRUE(woken);
      turns.fetch_add(1);
      other.Notify();
    }
  };
  auto fa = asio::co_spawn(a.Context(), player(toA, toB, turnsA, false), asio::use_future);
  auto fb = asio::co_spawn(b.Context(), player(toB, toA, turnsB, true), asio::use_future);
  ASSERT_EQ(fa.wait_for(60s), std::future_status::ready) << "A stuck after " << turnsA.load();
  ASSERT_EQ(fb.wait_for(60s), std::future_status::ready) << "B stuck after " << turnsB.load();
  EXPECT_EQ(turnsA.load(), rounds);
  EXPECT_EQ(turnsB.load(), rounds);
}

// ---- MessageRing ----

TEST(MessageRing, KeepsOrderAcrossWrapAroundUpToItsCapacity) {
  MessageRing ring;
  int next = 0, expected = 0;
  // Five always stay in, so that the ring's start moves round it.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ring.Push(Msg(std::to_string(next++))));
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 13; ++i) EXPECT_TRUE(ring.Push(Msg(std::to_string(next++))));
    for (int i = 0; i < 13; ++i) {
      auto m = ring.Pop();
      ASSERT_TRUE(m);
      EXPECT_EQ(*m, std::to_string(expected++));
    }
    EXPECT_EQ(ring.Size(), 5u);
  }
  while (ring.Size() < MessageRing::Capacity) ASSERT_TRUE(ring.Push(Msg(std::to_string(next++))));
  EXPECT_FALSE(ring.Push(Msg("one too many")));
  while (auto m = ring.Pop()) EXPECT_EQ(*m, std::to_string(expected++));
  EXPECT_EQ(expected, next);
  EXPECT_EQ(ring.Size(), 0u);

  ring.Push(Msg("x"));
  ring.Clear();
  EXPECT_EQ(ring.Size(), 0u);
  EXPECT_EQ(ring.Pop(), nullptr);
}

TEST(SessionSignal, RaisesOnce) {
  slideshow::SessionSignal signal;
  EXPECT_FALSE(signal.IsRaised());
  EXPECT_TRUE(signal.Raise());
  EXPECT_FALSE(signal.Raise());
  EXPECT_TRUE(signal.IsRaised());
}

// ---- The offer ----

// Nothing runs the session's executor: what is offered stays queued.
TEST(Offer, QueuesUpToTheLimitAndTheLastSlotOnlyForTheFullCapacity) {
  LogCapture log;
  ManualContext ctx;
  auto t = MakeSession(ctx.Executor(), 1, 1);
  int next = 0;
  for (std::size_t i = 0; i < slideshow::FanOutLimit; ++i) {
    EXPECT_EQ(t.session->Offer(Msg(std::to_string(next++)), slideshow::FanOutLimit),
              Offered::Queued);
  }
  EXPECT_EQ(t.session->Offer(Msg("dropped"), slideshow::FanOutLimit), Offered::Full);
  EXPECT_EQ(t.session->Unsent(), 19u);
  // The last slot is there, but only for a caller that asks for the full capacity.
  EXPECT_EQ(t.session->Offer(Msg(std::to_string(next++))), Offered::Queued);
  EXPECT_EQ(t.session->Offer(Msg("dropped")), Offered::Full);
  EXPECT_EQ(t.session->Unsent(), SlideshowConnection::QueueCapacity);
  EXPECT_TRUE(t.Frames().empty());

  // The writer sends them all, in order, and goes idle.
  ctx.Poll();
  std::vector<std::string> want;
  for (int i = 0; i < next; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(t.Frames(), want);
  EXPECT_EQ(t.session->Unsent(), 0u);
  EXPECT_TRUE(t.session->IsRunning());
  EXPECT_TRUE(log.Lines().empty());
}

// ---- The writer's turns ----

// Each kind of work that a session is given has its effect at the writer's next turn.
TEST(WriterTurn, EachKindOfWorkHasItsEffect) {
  using Give = std::function<void(SlideshowConnection&, asio::io_context&)>;
  struct Case {
    const char* name;
    Give give;
    std::vector<std::string> frames;
    int pings;
    bool ends;
    std::vector<std::string> info;
  };
  const Case cases[] = {
      {"message", [](auto& s, auto&) { s.Offer(Msg("m1")); }, {"m1"}, 0, false, {}},
      {"disconnect with flush",
       [](auto& s, auto& io) {
         s.Offer(Msg("m1"));
         asio::co_spawn(io, s.Disconnect(true), asio::detached);
       },
       {"m1"},
       0,
       true,
       {DisconnectLine(1, 0)}},
      {"read side closed",
       [](auto& s, auto&) { s.ReadSideClosed(); },
       {},
       0,
       true,
       {"Read side closed for client 1. Closing connection"}},
      {"disconnect",
       [](auto& s, auto& io) { asio::co_spawn(io, s.Disconnect(false), asio::detached); },
       {},
       0,
       true,
       {DisconnectLine(1, 0)}},
      {"ping", [](auto& s, auto&) { s.PingDue(); }, {}, 1, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ManualContext ctx;
    auto t = MakeSession(ctx.Executor(), 1, 1);
    auto end = StartSession(ctx.Executor(), t.session);
    ctx.Poll();
    c.give(*t.session, ctx.Context());
    ctx.Poll();
    EXPECT_EQ(t.Frames(), c.frames);
    EXPECT_EQ(t.Pings(), c.pings);
    EXPECT_EQ(end->done.load(), c.ends);
    EXPECT_EQ(t.session->IsRunning(), !c.ends);
    EXPECT_EQ(log.Info(), c.info);
    EXPECT_TRUE(log.Errors().empty());
  }
}

// An idle started session keeps no writer turn: its executor runs out of work. Work handed to
// it from another thread starts a turn, which ends again once the work is done.
TEST(WriterTurn, IdleSessionRunsNothingUntilWorkComesFromAnotherThread) {
  LogCapture log;
  using Give = std::function<void(SlideshowConnection&)>;
  struct Case {
    const char* name;
    Give give;
    std::vector<std::string> frames;
    int pings;
    bool ends;
  };
  const Case cases[] = {
      {"message",
       [](auto& s) { EXPECT_EQ(s.Offer(Msg("x")), Offered::Queued); },
       {"x"},
       0,
       false},
      {"ping", [](auto& s) { s.PingDue(); }, {}, 1, false},
      {"read side closed", [](auto& s) { s.ReadSideClosed(); }, {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto t = MakeSession(io.get_executor(), 1, 1);
    auto end = StartSession(io.get_executor(), t.session);
    ASSERT_TRUE(RunsOutOfWork(io)) << "something of the idle session is still pending";
    EXPECT_TRUE(t.conn->reading);
    EXPECT_TRUE(t.session->IsRunning());
    EXPECT_FALSE(end->done.load());
    EXPECT_TRUE(t.Frames().empty());
    EXPECT_EQ(t.Pings(), 0);

    std::thread([&] { c.give(*t.session); }).join();
    ASSERT_TRUE(RunsOutOfWork(io)) << "the writer's turn did not end";
    EXPECT_EQ(t.Frames(), c.frames);
    EXPECT_EQ(t.Pings(), c.pings);
    EXPECT_EQ(end->done.load(), c.ends);
    EXPECT_EQ(t.session->IsRunning(), !c.ends);
  }
  EXPECT_TRUE(log.Errors().empty());
}

// Producers on several threads against a session on a strand of a two-thread context: every
// message arrives exactly once and in each producer's order, whether the connection takes
// immediate writes or all go through the writer.
TEST(WriterTurn, ConcurrentProducersLoseAndDuplicateNothing) {
  for (const bool immediate : {false, true}) {
    SCOPED_TRACE(immediate ? "immediate writes" : "writer only");
    LogCapture log;
    Runner runner(2);
    auto strand = asio::make_strand(runner.Context());
    auto t = MakeSession(strand, 1, 1);
    t.conn->takesImmediateWrites = immediate;
    auto end = StartSession(strand, t.session);

    constexpr int producers = 4;
    constexpr int perProducer = 5000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < perProducer; ++i) {
          auto m = Msg(std::to_string(p) + ":" + std::to_string(i));
          // The writer drains concurrently; a full queue means wait for room and retry.
          while (t.session->Offer(m) == Offered::Full) std::this_thread::yield();
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(Eventually([&] { return t.Frames().size() == producers * perProducer; }))
        << t.Frames().size();

    std::map<int, int> nextOf;
    for (const auto& f : t.Frames()) {
      const int p = std::stoi(f.substr(0, f.find(':')));
      const int i = std::stoi(f.substr(f.find(':') + 1));
      EXPECT_EQ(i, nextOf[p]) << "producer " << p;
      nextOf[p] = i + 1;
    }
    t.session->ReadSideClosed();
    ASSERT_TRUE(end->WaitDone());
    EXPECT_FALSE(end->Failure());
    EXPECT_FALSE(t.session->IsRunning());
    EXPECT_EQ(log.Info(),
              std::vector<std::string>{"Read side closed for client 1. Closing connection"});
  }
}

// ---- The disconnect ----

// A flushing disconnect closes the queue at once, keeps what was queued for the writer, and
// waits for the write in progress and the rest; the session then ends without a line.
TEST(Disconnect, FlushWaitsForTheWriteInProgressAndTheQueue) {
  LogCapture log;
  Runner runner(1);
  auto t = MakeSession(runner.Executor(), 1, 1);
  auto release = std::make_shared<Wakeup>(runner.Executor());
  t.conn->release = release;
  t.conn->holdWrites = 1;
  auto end = StartSession(runner.Executor(), t.session);
  EXPECT_EQ(t.session->Offer(Msg("a")), Offered::Queued);
  ASSERT_TRUE(t.WaitConn([](const auto& c) { return c.held == 1; }));
  EXPECT_EQ(t.session->Offer(Msg("b")), Offered::Queued);

  auto flushed =
      asio::co_spawn(runner.Context(), t.session->Disconnect(true), asio::use_future);
  ASSERT_TRUE(Eventually([&] { return t.session->QueueClosed(); }));
  EXPECT_EQ(t.session->Offer(Msg("c")), Offered::Closed);
  EXPECT_EQ(t.session->Unsent(), 1u);
  EXPECT_EQ(flushed.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(t.session->IsRunning());

  release->Notify();
  ASSERT_EQ(flushed.wait_for(20s), std::future_status::ready);
  flushed.get();
  ASSERT_TRUE(end->WaitDone());
  EXPECT_EQ(t.Frames(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(t.session->IsRunning());
  EXPECT_TRUE(log.Lines().empty()) << ::testing::PrintToString(log.Info());

  // Once closed, a disconnect does nothing more, and at once.
  const auto start = Clock::now();
  runner.Await(t.session->Disconnect(true));
  EXPECT_LT(Clock::now() - start, slideshow::DisconnectFlushWait);
  EXPECT_TRUE(log.Lines().empty());
}

// ---- Pings ----

// The hub's schedule pings a started session once an interval after its start and every
// interval after that, never more often; an ended session gets no more.
TEST(Pings, ComeEveryIntervalFromTheStartUntilTheSessionEnds) {
  LogCapture log;
  Runner runner(2);
  slideshow::HubOptions options;
  options.pingInterval = 30ms;
  slideshow::Hub hub(runner.Executor(), options);
  auto t = MakeSession(runner.Executor(), 1, 1);
  const auto start = Clock::now();
  auto end = StartSession(runner.Executor(), t.session, &hub);

  // At every look, no more pings than whole intervals since the start (read after the count).
  int pings = 0;
  while (pings < 8) {
    pings = t.Pings();
    const auto elapsed = Clock::now() - start;
    ASSERT_LE(pings, elapsed / options.pingInterval) << "ping before its time";
    // And not much fewer: none comes more than 2 s late, slack for a busy machine.
    ASSERT_LT(elapsed, (pings + 1) * options.pingInterval + 2s) << "pings stalled at " << pings;
    std::this_thread::sleep_for(3ms);
  }

  t.session->ReadSideClosed();
  ASSERT_TRUE(end->WaitDone());
  const int atEnd = t.Pings();
  std::this_thread::sleep_for(5 * options.pingInterval);
  EXPECT_EQ(t.Pings(), atEnd);
  EXPECT_TRUE(log.Errors().empty());
}

// The schedule sends the ping of an idle session at once from its own thread, through
// TryPingNow, without the session's executor running; a connection that cannot take it at once
// gets it from the session's writer.
TEST(Pings, GoOutAtOnceThroughAnIdleConnection) {
  ManualContext ctx;  // first in, last out: the schedule's thread may still post to it
  Runner runner(1);
  slideshow::HubOptions options;
  options.pingInterval = 20ms;
  slideshow::Hub hub(runner.Executor(), options);
  auto idle = MakeSession(ctx.Executor(), 1, 1);
  idle.conn->takesImmediateWrites = true;
  auto other = MakeSession(ctx.Executor(), 2, 1);
  StartSession(ctx.Executor(), idle.session, &hub);
  StartSession(ctx.Executor(), other.session, &hub);
  ctx.Poll();  // the starts: from here on the sessions' executor stands still

  ASSERT_TRUE(idle.WaitConn([](const auto& c) { return c.pings >= 3; }));
  EXPECT_EQ(other.Pings(), 0);
  ASSERT_TRUE(ctx.PollUntil([&] { return other.Pings() >= 1; }));
  EXPECT_TRUE(idle.session->IsRunning());
  EXPECT_TRUE(other.session->IsRunning());
}

// A ping that comes due while the writer is in a write waits for the write, even on a
// connection that would take it at once.
TEST(Pings, ABusyWriterSendsThePingAfterItsWrite) {
  LogCapture log;
  Runner runner(1);
  slideshow::HubOptions options;
  options.pingInterval = 20ms;
  slideshow::Hub hub(runner.Executor(), options);
  auto t = MakeSession(runner.Executor(), 1, 1);
  auto release = std::make_shared<Wakeup>(runner.Executor());
  t.conn->release = release;
  t.conn->holdWrites = 1;
  auto end = StartSession(runner.Executor(), t.session, &hub);
  EXPECT_EQ(t.session->Offer(Msg("slow")), Offered::Queued);
  ASSERT_TRUE(t.WaitConn([](const auto& c) { return c.held == 1; }));
  int before = 0;
  {
    std::lock_guard lock(t.conn->mutex);
    t.conn->takesImmediateWrites = true;
    before = t.conn->pings;
  }
  std::this_thread::sleep_for(5 * options.pingInterval);  // pings came due meanwhile
  EXPECT_EQ(t.Pings(), before);
  EXPECT_TRUE(t.Frames().empty());

  release->Notify();
  ASSERT_TRUE(t.WaitConn([&](const auto& c) { return c.pings > before; }));
  EXPECT_EQ(t.Frames(), std::vector<std::string>{"slow"});
  t.session->ReadSideClosed();
  ASSERT_TRUE(end->WaitDone());
  EXPECT_TRUE(log.Errors().empty());
}

// Pings and messages share the writer: both keep coming.
TEST(Pings, MessagesGoOutBetweenPings) {
  LogCapture log;
  Runner runner(1);
  slideshow::HubOptions options;
  options.pingInterval = 10ms;
  slideshow::Hub hub(runner.Executor(), options);
  auto t = MakeSession(runner.Executor(), 1, 1);
  auto end = StartSession(runner.Executor(), t.session, &hub);
  ASSERT_TRUE(t.WaitConn([](const auto& c) { return c.pings >= 3; }));
  t.session->Offer(Msg("after pings"));
  ASSERT_TRUE(t.WaitConn([](const auto& c) { return c.frames.size() == 1; }));
  const int pings = t.Pings();
  ASSERT_TRUE(t.WaitConn([&](const auto& c) { return c.pings >= pings + 2; }));
  t.session->ReadSideClosed();
  ASSERT_TRUE(end->WaitDone());
}

}  // namespace