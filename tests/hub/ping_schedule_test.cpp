// The hub's one ping schedule for every session.
#include <gtest/gtest.h>

#include "hub_test_util.h"

namespace {

using namespace slideshow::testing;
using slideshow::EncodedMessage;
using slideshow::SlideshowConnection;
using slideshow::Wakeup;
using Offered = SlideshowConnection::OfferResult;

EncodedMessage Msg(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

slideshow::HubOptions PingEvery(Clock::duration interval) {
  slideshow::HubOptions options;
  options.pingInterval = interval;
  return options;
}


// The hub's schedule pings a started session once an interval after its start and every
// interval after that, never more often; an ended session gets no more.
TEST(Pings, ComeEveryIntervalFromTheStartUntilTheSessionEnds) {
  LogCapture log;
  Runner runner(2);
  constexpr auto interval = 30ms;
  slideshow::Hub hub(runner.Executor(), PingEvery(interval));
  auto t = MakeSession(runner.Executor(), 1, 1);
  const auto start = Clock::now();
  auto end = StartSession(runner.Executor(), t.session, &hub);

  // At every look, no more pings than whole intervals since the start (read after the count).
  int pings = 0;
  while (pings < 8) {
    pings = t.Pings();
    const auto elapsed = Clock::now() - start;
    ASSERT_LE(pings, elapsed / interval) << "ping before its time";
    // And not much fewer: none comes more than 2 s late, slack for a busy machine.
    ASSERT_LT(elapsed, (pings + 1) * interval + 2s) << "pings stalled at " << pings;
    std::this_thread::sleep_for(3ms);
  }

  t.session->ReadSideClosed();
  ASSERT_TRUE(end->WaitDone());
  const int atEnd = t.Pings();
  std::this_thread::sleep_for(5 * interval);
  EXPECT_EQ(t.Pings(), atEnd);
  EXPECT_TRUE(log.Errors().empty());
}

// The schedule sends the ping of an idle session at once from its own thread, through
// TryPingNow, without the session's executor running; a connection that cannot take it at once
// gets it from the session's writer.
TEST(Pings, GoOutAtOnceThroughAnIdleConnection) {
  ManualContext ctx;  // first in, last out: the schedule's thread may still post to it
  Runner runner(1);
  constexpr auto interval = 20ms;
  slideshow::Hub hub(runner.Executor(), PingEvery(interval));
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
  constexpr auto interval = 20ms;
  slideshow::Hub hub(runner.Executor(), PingEvery(interval));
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
  std::this_thread::sleep_for(5 * interval);  // pings came due meanwhile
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
  constexpr auto interval = 10ms;
  slideshow::Hub hub(runner.Executor(), PingEvery(interval));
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
