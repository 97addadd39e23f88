// A session's parts on a fake connection: the message ring, the signals, the offer and its
// limits, the writer's turns and the disconnect's flush.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <map>

#include "hub/hub_test_util.h"

namespace {

using namespace slideshow::testing;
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
      {"message", [](auto& s) { EXPECT_EQ(s.Offer(Msg("x")), Offered::Queued); }, {"x"}, 0, false},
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

  auto flushed = asio::co_spawn(runner.Context(), t.session->Disconnect(true), asio::use_future);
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

}  // namespace
