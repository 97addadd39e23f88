// The queue of newly opened sessions with hand-offs waiting, being granted room and giving up
// all at once while the dispatch loop's side takes.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <set>

#include "hub_test_util.h"

namespace {

using namespace slideshow::testing;
using slideshow::NewSessionQueue;
using slideshow::SlideshowConnection;

std::string StoppedLine(std::int64_t clientID) {
  return "Failed to hand client " + std::to_string(clientID) +
         " to the dispatch loop, closing connection. Error the dispatch loop has stopped";
}

std::string GaveUpLine(std::int64_t clientID, Clock::duration wait) {
  return "Failed to hand client " + std::to_string(clientID) +
         " to the dispatch loop, closing connection. Error no room among the new connections "
         "for " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) +
         " ms";
}

// Takes sessions as the dispatch loop does: whenever woken, all there are, one at a time, with
// a turn of its thread between takes so that hand-offs and give-ups fall in between. With
// `stopAfter`, stops the queue right after that many takes, while the hand-off that the last
// take let in is still on its way.
asio::awaitable<void> Consume(NewSessionQueue& q, slideshow::Wakeup& wake,
                              const std::atomic<bool>& finish,
                              std::vector<std::shared_ptr<SlideshowConnection>>& taken,
                              std::size_t stopAfter = 0) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    for (;;) {
      // Never more waiting to be taken than the queue has room for.
      EXPECT_LE(q.Size(), NewSessionQueue::Capacity);
      auto s = q.TryTake();
      if (!s) break;
      taken.push_back(std::move(s));
      if (taken.size() == stopAfter) q.Stop();
      co_await asio::post(executor, asio::use_awaitable);
    }
    if (finish.load()) co_return;
    co_await wake.Wait(Clock::now() + 1h);
  }
}

// Runs what it holds however the test ends.
struct Finally {
  std::function<void()> run;
  ~Finally() { run(); }
};

// Waits for every hand-off, then ends the consumer; `takenOnce` gets what it took, each session
// checked to have been taken only once.
void FinishTaking(std::vector<std::future<platform::Result<>>>& results, std::atomic<bool>& finish,
                  slideshow::Wakeup& wake, std::future<void>& consumed,
                  const std::vector<std::shared_ptr<SlideshowConnection>>& taken,
                  std::set<SlideshowConnection*>& takenOnce) {
  for (auto& r : results) ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
  finish.store(true);
  wake.Notify();
  ASSERT_EQ(consumed.wait_for(60s), std::future_status::ready);
  consumed.get();
  for (const auto& s : taken) EXPECT_TRUE(takenOnce.insert(s.get()).second) << "taken twice";
}

// The queue's whole room takes hand-offs at once, and not one more.
void ExpectWholeRoomFree(Runner& handOffs, NewSessionQueue& q) {
  std::vector<TestSession> after;
  for (std::size_t i = 0; i <= NewSessionQueue::Capacity; ++i) {
    after.push_back(MakeSession(handOffs.Executor(), 10000 + static_cast<std::int64_t>(i), 1));
    const bool fits = i < NewSessionQueue::Capacity;
    EXPECT_EQ(handOffs.Await(q.HandOff(after.back().session, 0ms)).has_value(), fits) << i;
  }
}

TEST(HandOffRace, ConcurrentHandOffsGiveUpsAndTakesLoseNothingAndTakeNothingTwice) {
  Runner handOffs(2);  // first in, last out: the sessions' timers go before the context
  Runner consumer(1);
  LogCapture log;
  slideshow::Wakeup wake(consumer.Executor());
  NewSessionQueue q;
  q.Start(&wake);

  constexpr int producers = 4;
  constexpr int perProducer = 120;
  constexpr int total = producers * perProducer;
  // Every third hand-off gives up after 1 to 4 ms; the others wait as long as it takes.
  const auto waitOf = [](int n) -> Clock::duration {
    if (n % 3 == 0) return std::chrono::milliseconds(1 + (n / 3) % 4);
    return 1h;
  };
  std::vector<TestSession> sessions;
  for (int n = 0; n < total; ++n) sessions.push_back(MakeSession(handOffs.Executor(), n + 1, 1));
  std::vector<std::future<platform::Result<>>> results(total);

  std::atomic<bool> finish{false};
  std::vector<std::shared_ptr<SlideshowConnection>> taken;  // the consumer's until it ends
  std::future<void> consumed;
  // Whatever fails below, no hand-off or consumer is left running on what goes away.
  Finally settle{[&] {
    q.Stop();
    for (auto& r : results)
      if (r.valid()) r.wait_for(60s);
    finish.store(true);
    wake.Notify();
    if (consumed.valid()) consumed.wait_for(60s);
  }};

  // Nobody takes until a hand-off has given up, so that some do; the second half of each
  // producer's hand-offs come only once taking has started.
  std::promise<void> startTaking;
  std::shared_future<void> taking = startTaking.get_future().share();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int k = 0; k < perProducer; ++k) {
        if (k == perProducer / 2) taking.wait();
        const int n = k * producers + p;
        results[n] = asio::co_spawn(handOffs.Context(), q.HandOff(sessions[n].session, waitOf(n)),
                                    asio::use_future);
        std::this_thread::yield();
      }
    });
  }
  const bool someGaveUp = log.WaitUntil(
      [](const std::vector<LogCapture::Line>& lines) {
        for (const auto& l : lines)
          if (l.text.starts_with("Failed to hand client ")) return true;
        return false;
      },
      60s);
  consumed = asio::co_spawn(consumer.Context(), Consume(q, wake, finish, taken), asio::use_future);
  startTaking.set_value();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(someGaveUp);

  std::set<SlideshowConnection*> takenOnce;
  ASSERT_NO_FATAL_FAILURE(FinishTaking(results, finish, wake, consumed, taken, takenOnce));
  std::set<SlideshowConnection*> granted;
  std::size_t failed = 0;
  for (int n = 0; n < total; ++n) {
    const auto& s = sessions[n].session;
    if (results[n].get()) {
      granted.insert(s.get());
      continue;
    }
    ++failed;
    EXPECT_LT(waitOf(n), 1h) << "a hand-off that could wait an hour failed";
    EXPECT_EQ(log.Count(GaveUpLine(s->ClientID(), waitOf(n))), 1u) << s->ClientID();
  }
  // Every granted hand-off was taken, and nothing else was.
  EXPECT_EQ(takenOnce, granted);
  EXPECT_GE(failed, 1u);
  EXPECT_GT(granted.size(), NewSessionQueue::Capacity);  // waiters were let in
  EXPECT_EQ(log.Errors().size(), failed);
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.Waiting(), 0u);

  // No room stays promised to a hand-off that gave up: the whole queue is free again.
  ExpectWholeRoomFree(handOffs, q);
}

// The dispatch loop stops while hand-offs wait and the takes just before it let some in: each
// waiting hand-off fails once with its line, a let-in one either got in or failed, and no room
// stays promised once the loop starts again.
TEST(HandOffRace, StopAmidGrantsFailsEachWaiterOnceAndKeepsNoRoom) {
  Runner handOffs(2);  // first in, last out: the sessions' timers go before the context
  Runner consumer(1);
  LogCapture log;
  slideshow::Wakeup wake(consumer.Executor());
  NewSessionQueue q;
  q.Start(&wake);

  constexpr int producers = 2;
  constexpr int perProducer = 60;
  constexpr int total = producers * perProducer;
  constexpr std::size_t stopAfter = 30;
  std::vector<TestSession> sessions;
  for (int n = 0; n < total; ++n) sessions.push_back(MakeSession(handOffs.Executor(), n + 1, 1));
  std::vector<std::future<platform::Result<>>> results(total);

  std::atomic<bool> finish{false};
  std::vector<std::shared_ptr<SlideshowConnection>> taken;  // the consumer's until it ends
  std::future<void> consumed;
  Finally settle{[&] {
    q.Stop();
    for (auto& r : results)
      if (r.valid()) r.wait_for(60s);
    finish.store(true);
    wake.Notify();
    if (consumed.valid()) consumed.wait_for(60s);
  }};

  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int k = 0; k < perProducer; ++k) {
        const int n = k * producers + p;
        results[n] = asio::co_spawn(handOffs.Context(), q.HandOff(sessions[n].session, 1h),
                                    asio::use_future);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Everything beyond the queue's room waits before the first take.
  const std::size_t beyondRoom = total - NewSessionQueue::Capacity;
  ASSERT_TRUE(Eventually([&] { return q.Waiting() == beyondRoom; }));
  ASSERT_EQ(q.Size(), NewSessionQueue::Capacity);
  consumed = asio::co_spawn(consumer.Context(), Consume(q, wake, finish, taken, stopAfter),
                            asio::use_future);

  std::set<SlideshowConnection*> takenOnce;
  ASSERT_NO_FATAL_FAILURE(FinishTaking(results, finish, wake, consumed, taken, takenOnce));
  std::set<SlideshowConnection*> admitted;
  std::size_t failed = 0;
  for (int n = 0; n < total; ++n) {
    const auto& s = sessions[n].session;
    if (results[n].get()) {
      admitted.insert(s.get());
      continue;
    }
    ++failed;
    EXPECT_EQ(log.Count(StoppedLine(s->ClientID())), 1u) << s->ClientID();
  }
  EXPECT_EQ(takenOnce, admitted);
  // The first room plus at most one let in per take before the stop.
  EXPECT_GE(admitted.size(), NewSessionQueue::Capacity);
  EXPECT_LE(admitted.size(), NewSessionQueue::Capacity + stopAfter);
  EXPECT_EQ(failed, total - admitted.size());
  EXPECT_EQ(log.Errors().size(), failed);
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.Waiting(), 0u);

  // The loop starts again: the whole room is there, none kept for a hand-off that failed.
  q.Start(&wake);
  ExpectWholeRoomFree(handOffs, q);
}

}  // namespace
