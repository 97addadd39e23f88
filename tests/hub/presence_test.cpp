// Presence correction against a real redis-server and the directory on a real MariaDB: a
// display whose session has started here but that the hub has not registered yet (its hand-off
// is a moment behind) is never written 0 by a period.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hub_test_util.h"
#include "presence.h"
#include "support/redis_server.h"
#include "support/service_env.h"

namespace {

using namespace slideshow::testing;
using slideshow::database::SlideshowClient;

class PresenceSync : public test_support::RedisSuite {
 protected:
  void SetUp() override {
    env_.UseRedis(Redis());
    if (!env_.UseLocalMariadb()) GTEST_SKIP() << test_support::NoMariadb;
    Redis().Cli({"FLUSHALL"});
  }

  // A directory row that reads Online = 1.
  SlideshowClient OnlineRow(const std::string& label) {
    SlideshowClient row;
    row.Name = label;
    row.Token = "presence-" + label + "-" + std::to_string(::getpid()) + "-" +
                std::to_string(++rows_);
    row.FoodbankID = 31;
    EXPECT_TRUE(runner_.Await(row.AddToDB()).has_value());
    EXPECT_TRUE(runner_.Await(row.UpdateState(true)).has_value());
    return row;
  }

  bool Online(const SlideshowClient& row) {
    auto state = runner_.Await(row.GetState());
    EXPECT_TRUE(state.has_value()) << state.error().Text();
    return state.value_or(false);
  }

  // By default the hub has registered nothing yet: its list of held clients is empty.
  std::unique_ptr<slideshow::Presence> MakePresence(
      const std::string& instance,
      std::function<std::vector<std::int64_t>()> held = [] {
        return std::vector<std::int64_t>{};
      }) {
    slideshow::PresenceOptions options;
    options.period = std::chrono::seconds(1);
    options.instanceID = instance;
    options.heldClients = std::move(held);
    return std::make_unique<slideshow::Presence>(runner_.Executor(), options);
  }

  static std::string Held(const std::string& instance) {
    return slideshow::Presence::HeldKey(instance);
  }

  Runner runner_{2};
  test_support::ServiceEnv env_;
  LogCapture log_;
  int rows_ = 0;
};

TEST_F(PresenceSync, ADisplayBackOnARestartedProcessIsNotPutRightAsItsPredecessors) {
  const std::string me = "restarted-" + std::to_string(::getpid());
  auto back = OnlineRow("back"), gone = OnlineRow("gone");
  // What the killed process with this instance id left.
  Redis().Cli({"SADD", Held(me), std::to_string(back.ID), std::to_string(gone.ID)});

  auto presence = MakePresence(me);
  presence->SessionStarted(back.ID);  // back before the first period, not registered yet
  // The first period leaves the predecessor's displays a period to come back; the second puts
  // right those that did not.
  for (std::int64_t offline : {0, 1}) {
    auto counts = runner_.Await(presence->SyncOnce());
    ASSERT_TRUE(counts.has_value()) << counts.error().Text();
    EXPECT_EQ(counts->markedOffline, offline);
    EXPECT_TRUE(Online(back));
    EXPECT_EQ(Online(gone), offline == 0);
  }
}

TEST_F(PresenceSync, TheTakeoverOfADeadInstanceSparesADisplayHandedOffHereNotYetRegistered) {
  const std::string me = "survivor-" + std::to_string(::getpid());
  const std::string dead = "dead-" + std::to_string(::getpid());
  auto moved = OnlineRow("moved"), gone = OnlineRow("lost");
  // The hub's dispatch loop is not running: a session handed off stays queued.
  slideshow::Hub hub(runner_.Executor(), slideshow::DefaultHubOptions());
  auto presence = MakePresence(me, [&hub] { return hub.RunningClientIDs(); });
  // A first period: only an instance that keeps beating may judge another.
  ASSERT_TRUE(runner_.Await(presence->SyncOnce()).has_value());

  Redis().Cli({"HSET", slideshow::Presence::InstancesKey(), dead, "1"});
  Redis().Cli({"SADD", Held(dead), std::to_string(moved.ID), std::to_string(gone.ID)});
  auto session = MakeSession(runner_.Executor(), moved.ID, moved.FoodbankID);
  ASSERT_TRUE(runner_.Await(hub.HandOff(session.session)).has_value());
  presence->SessionStarted(moved.ID);
  EXPECT_EQ(hub.RegisteredSessionCount(), 0);
  auto counts = runner_.Await(presence->SyncOnce());
  ASSERT_TRUE(counts.has_value()) << counts.error().Text();

  EXPECT_EQ(counts->instancesTakenOver, 1);
  EXPECT_TRUE(Online(moved));
  EXPECT_FALSE(Online(gone));
  EXPECT_EQ(counts->markedOffline, 1);
}

TEST_F(PresenceSync, AnInstanceWhosePeriodOutlastsSeveralPeriodsIsNotTakenForDead) {
  const std::string slow = "slow-" + std::to_string(::getpid());
  const std::string judge = "judge-" + std::to_string(::getpid());
  auto row = OnlineRow("held-by-slow");
  // From its second period on, the slow instance takes 5 s (five periods) to list what it
  // holds, as a period marking a herd online and announcing each display can.
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  auto slowPresence = MakePresence(slow, [&] {
    if (calls.fetch_add(1) > 0) {
      for (int i = 0; i < 500 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
    }
    return std::vector<std::int64_t>{row.ID};
  });
  std::thread running([&] { runner_.Await(slowPresence->Run(), 60s); });
  auto other = MakePresence(judge);
  std::int64_t takenOver = 0;
  for (int i = 0; i < 6; ++i) {
    auto counts = runner_.Await(other->SyncOnce());
    ASSERT_TRUE(counts.has_value()) << counts.error().Text();
    takenOver += counts->instancesTakenOver;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_GE(calls.load(), 2);
  EXPECT_EQ(takenOver, 0);
  EXPECT_TRUE(Online(row));
  release = true;
  slowPresence->Stop();
  running.join();
}

}  // namespace
