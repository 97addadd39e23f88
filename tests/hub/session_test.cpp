// The session's parts: the wake-up primitive, the write queue, the signals, and what the
// session's writer waits on.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <map>
#include <set>

#include "hub_test_util.h"

namespace {

using namespace hubtest;
using slideshow::EncodedMessage;
using slideshow::Wakeup;
using slideshow::WriteQueue;
using slideshow::WriterEvent;

EncodedMessage Msg(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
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

// ---- WriteQueue ----

TEST(WriteQueue, AddsUpToTheLimitInOrderAcrossWrapAround) {
  asio::io_context io;
  WriteQueue q(io.get_executor());
  int next = 0, expected = 0;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 13; ++i) {
      EXPECT_EQ(q.TryPush(Msg(std::to_string(next++))), WriteQueue::PushResult::Queued);
    }
    for (int i = 0; i < 13; ++i) {
      auto m = q.TryPop();
      ASSERT_TRUE(m);
      EXPECT_EQ(*m, std::to_string(expected++));
    }
  }
  EXPECT_EQ(q.TryPop(), nullptr);

  for (std::size_t i = 0; i < slideshow::FanOutLimit; ++i) {
    EXPECT_EQ(q.TryPush(Msg("m"), slideshow::FanOutLimit), WriteQueue::PushResult::Queued);
  }
  EXPECT_EQ(q.TryPush(Msg("m"), slideshow::FanOutLimit), WriteQueue::PushResult::Full);
  EXPECT_EQ(q.Size(), 19u);
  // The last slot is there, but only for a caller that asks for the full capacity.
  EXPECT_EQ(q.TryPush(Msg("m")), WriteQueue::PushResult::Queued);
  EXPECT_EQ(q.TryPush(Msg("m")), WriteQueue::PushResult::Full);
  EXPECT_EQ(q.Size(), WriteQueue::Capacity);
}

TEST(WriteQueue, ClosesOnceAndKeepsWhatWasQueued) {
  asio::io_context io;
  WriteQueue q(io.get_executor());
  q.TryPush(Msg("a"));
  q.TryPush(Msg("b"));
  EXPECT_FALSE(q.IsClosed());
  EXPECT_TRUE(q.Close());
  EXPECT_FALSE(q.Close());
  EXPECT_TRUE(q.IsClosed());
  EXPECT_EQ(q.TryPush(Msg("c")), WriteQueue::PushResult::Closed);
  EXPECT_FALSE(q.ClosedAndEmpty());
  EXPECT_EQ(*q.TryPop(), "a");
  EXPECT_EQ(*q.TryPop(), "b");
  EXPECT_EQ(q.TryPop(), nullptr);
  EXPECT_TRUE(q.ClosedAndEmpty());
}

TEST(WriteQueue, WaitFlushedWakesWhenTheLastWriteEndsOrAtTheDeadline) {
  Runner runner(2);
  auto t = MakeSession(runner.Executor(), 1, 1);
  auto& q = t.session->WriteThread;
  EXPECT_TRUE(runner.Await(q.WaitFlushed(Clock::now() + 1h)));  // already empty

  q.TryPush(Msg("a"));
  q.TryPush(Msg("b"));
  auto flushed =
      asio::co_spawn(runner.Context(), q.WaitFlushed(Clock::now() + 1h), asio::use_future);
  EXPECT_EQ(flushed.wait_for(50ms), std::future_status::timeout);
  q.TryPop();
  q.WriterDone();
  EXPECT_EQ(flushed.wait_for(50ms), std::future_status::timeout);
  q.TryPop();  // empty, but the writer still writes the last one
  EXPECT_EQ(flushed.wait_for(50ms), std::future_status::timeout);
  q.WriterDone();
  ASSERT_EQ(flushed.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(flushed.get());

  q.WriterBusy();  // a ping in progress
  EXPECT_FALSE(runner.Await(q.WaitFlushed(Clock::now() + 50ms)));
  q.WriterDone();
  q.TryPush(Msg("c"));
  EXPECT_FALSE(runner.Await(q.WaitFlushed(Clock::now() + 50ms)));
  EXPECT_EQ(q.Size(), 1u);
  q.Discard();  // the writer ended
  EXPECT_TRUE(runner.Await(q.WaitFlushed(Clock::now() + 1h)));
}

// ---- Signals and the writer's wait ----

TEST(SessionSignal, RaisesOnce) {
  asio::io_context io;
  auto t = MakeSession(io.get_executor(), 1, 1);
  EXPECT_FALSE(t.session->DisconnectEvent.IsRaised());
  EXPECT_TRUE(t.session->DisconnectEvent.Raise());
  EXPECT_FALSE(t.session->DisconnectEvent.Raise());
  EXPECT_TRUE(t.session->DisconnectEvent.IsRaised());
  EXPECT_FALSE(t.session->ReadClosed.IsRaised());
}

TEST(WriterWait, ReportsEachReadySource) {
  Runner runner(1);
  auto far = Clock::now() + 1h;
  {
    auto t = MakeSession(runner.Executor(), 1, 1);
    t.session->WriteThread.TryPush(Msg("m1"));
    auto w = runner.Await(t.session->NextWriterEvent(far));
    EXPECT_EQ(w.event, WriterEvent::Message);
    ASSERT_TRUE(w.message);
    EXPECT_EQ(*w.message, "m1");
  }
  {
    auto t = MakeSession(runner.Executor(), 1, 1);
    t.session->WriteThread.TryPush(Msg("m1"));
    t.session->WriteThread.Close();
    EXPECT_EQ(runner.Await(t.session->NextWriterEvent(far)).event, WriterEvent::Message);
    EXPECT_EQ(runner.Await(t.session->NextWriterEvent(far)).event, WriterEvent::Drained);
  }
  {
    auto t = MakeSession(runner.Executor(), 1, 1);
    t.session->ReadClosed.Raise();
    EXPECT_EQ(runner.Await(t.session->NextWriterEvent(far)).event, WriterEvent::ReadClosed);
  }
  {
    auto t = MakeSession(runner.Executor(), 1, 1);
    t.session->DisconnectEvent.Raise();
    EXPECT_EQ(runner.Await(t.session->NextWriterEvent(far)).event, WriterEvent::Disconnect);
  }
  {
    auto t = MakeSession(runner.Executor(), 1, 1);
    EXPECT_EQ(runner.Await(t.session->NextWriterEvent(Clock::now() + 20ms)).event,
              WriterEvent::Ping);
  }
}

// The writer parks; each source, set from another thread, wakes it.
TEST(WriterWait, ParkedWriterIsWokenFromOtherThreads) {
  Runner runner(1);
  using Set = std::function<void(slideshow::SlideshowConnection&)>;
  const std::pair<Set, WriterEvent> cases[] = {
      {[](auto& s) { s.WriteThread.TryPush(Msg("x")); }, WriterEvent::Message},
      {[](auto& s) { s.WriteThread.Close(); }, WriterEvent::Drained},
      {[](auto& s) { s.DisconnectEvent.Raise(); }, WriterEvent::Disconnect},
      {[](auto& s) { s.ReadClosed.Raise(); }, WriterEvent::ReadClosed},
  };
  for (const auto& [set, want] : cases) {
    auto t = MakeSession(runner.Executor(), 1, 1);
    auto next = asio::co_spawn(runner.Context(), t.session->NextWriterEvent(Clock::now() + 1h),
                               asio::use_future);
    EXPECT_EQ(next.wait_for(30ms), std::future_status::timeout);
    std::thread([&] { set(*t.session); }).join();
    ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(next.get().event, want);
  }
}

// Producers on several threads against a writer on a strand of a two-thread context: every
// message arrives exactly once and in each producer's order.
TEST(WriterWait, ConcurrentProducersLoseAndDuplicateNothing) {
  LogCapture log;
  Runner runner(2);
  auto strand = asio::make_strand(runner.Context());
  auto t = MakeSession(strand, 1, 1);
  auto writer = StartSessionWriter(strand, t.session);

  constexpr int producers = 4;
  constexpr int perProducer = 5000;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i) {
        auto m = Msg(std::to_string(p) + ":" + std::to_string(i));
        // The writer drains concurrently; a full queue means wait for room and retry.
        while (t.session->WriteThread.TryPush(m) == WriteQueue::PushResult::Full) {
          std::this_thread::yield();
        }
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
  t.session->ReadClosed.Raise();
  ASSERT_TRUE(writer->WaitDone());
  EXPECT_FALSE(t.session->Running.load());
  EXPECT_EQ(log.Info(),
            std::vector<std::string>{"Read side closed for client 1. Closing connection"});
}

TEST(WriterWait, PingsComeOnTimeBetweenMessages) {
  LogCapture log;
  ScopedPingInterval interval(10ms);
  Runner runner(1);
  auto t = MakeSession(runner.Executor(), 1, 1);
  auto writer = StartSessionWriter(runner.Executor(), t.session);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(t.conn->mutex);
    return t.conn->pings >= 3;
  }));
  t.session->WriteThread.TryPush(Msg("after pings"));
  ASSERT_TRUE(Eventually([&] { return t.Frames().size() == 1; }));
  t.session->ReadClosed.Raise();
  ASSERT_TRUE(writer->WaitDone());
}

}  // namespace
