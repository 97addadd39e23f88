// The wake-up primitive the sessions and the dispatch loop park on.
#include <gtest/gtest.h>

#include "hub/hub_test_util.h"
#include "wakeup.h"

namespace {

using namespace slideshow::testing;
using slideshow::Wakeup;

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

}  // namespace
