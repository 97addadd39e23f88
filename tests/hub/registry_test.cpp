// The registry: fan-out, disconnect, sweep, the queue of new sessions and the instruments.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <optional>
#include <set>

#include "hub_test_util.h"

namespace {

using namespace hubtest;

class Registry : public ::testing::Test {
 protected:
  TestSession Add(std::int64_t clientID, std::int64_t foodbankID) {
    auto t = MakeSession(runner_.Executor(), clientID, foodbankID);
    slideshow::registerSession(t.session);
    return t;
  }
  static std::vector<std::string> Drain(const TestSession& t) {
    std::vector<std::string> out;
    while (auto m = t.session->WriteThread.TryPop()) out.push_back(*m);
    return out;
  }
  static void Fill(const TestSession& t, std::size_t n) {
    auto m = std::make_shared<const std::string>("filler");
    for (std::size_t i = 0; i < n; ++i) t.session->WriteThread.TryPush(m);
  }

  void TearDown() override { runner_.Stop(); }

  // First in, last out: every session's timer goes before the context it belongs to.
  Runner runner_{2};
  HubState hub_;
  LogCapture log_;
  std::optional<Counters> counters_{std::in_place};
};

TEST_F(Registry, BroadcastReachesEverySessionOfTheFoodbankOnly) {
  auto a = Add(1, 10), b = Add(2, 10), other = Add(3, 20), b2 = Add(2, 10);
  slideshow::sendWSMessage(0, 10, 2, "<b>slides</b>");
  const std::string want = R"({"messageType":2,"body":"\u003cb\u003eslides\u003c/b\u003e"})";
  EXPECT_EQ(Drain(a), std::vector<std::string>{want});
  EXPECT_EQ(Drain(b), std::vector<std::string>{want});
  EXPECT_EQ(Drain(b2), std::vector<std::string>{want});
  EXPECT_TRUE(Drain(other).empty());
  EXPECT_EQ(counters_->sent.Total(), 3);
  EXPECT_EQ(counters_->dropped.Total(), 0);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(Registry, OneEncodedMessageIsSharedByAllReceivers) {
  auto a = Add(1, 10), b = Add(2, 10);
  slideshow::sendWSMessage(0, 10, 4, "snapshot");
  auto ma = a.session->WriteThread.TryPop();
  auto mb = b.session->WriteThread.TryPop();
  ASSERT_TRUE(ma && mb);
  EXPECT_EQ(ma.get(), mb.get());
}

TEST_F(Registry, ClientAddressReachesThatClientWhateverTheFoodbank) {
  auto a = Add(1, 10), b = Add(2, 10), c = Add(3, 20), c2 = Add(3, 20);
  slideshow::sendWSMessage(3, 10, 4, "queue");
  const std::string want = Encoded(4, "queue");
  EXPECT_EQ(Drain(c), std::vector<std::string>{want});
  EXPECT_EQ(Drain(c2), std::vector<std::string>{want});
  EXPECT_TRUE(Drain(a).empty());
  EXPECT_TRUE(Drain(b).empty());
  EXPECT_EQ(counters_->sent.Total(), 2);

  // No matching session: no effect, no line.
  slideshow::sendWSMessage(99, 10, 2, "nobody");
  slideshow::sendWSMessage(0, 77, 2, "nobody");
  EXPECT_EQ(counters_->sent.Total(), 2);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(Registry, MatchingClientsKeepsRegistryOrder) {
  auto a = Add(5, 1), b = Add(6, 1), c = Add(5, 2), d = Add(7, 1);
  std::shared_lock lock(slideshow::connectedClientLock);
  EXPECT_EQ(slideshow::matchingClients(0, 1), (std::vector{a.session, b.session, d.session}));
  EXPECT_EQ(slideshow::matchingClients(5, 1), (std::vector{a.session, c.session}));
  EXPECT_TRUE(slideshow::matchingClients(8, 1).empty());
}

TEST_F(Registry, EighteenWaitingIsQueuedNineteenWaitingIsDropped) {
  auto full = Add(7, 10), roomy = Add(8, 10);
  Fill(full, 18);
  slideshow::sendWSMessage(7, 10, 2, "last fits");
  EXPECT_EQ(full.session->WriteThread.Size(), 19u);
  EXPECT_EQ(counters_->sent.Total(), 1);
  EXPECT_EQ(counters_->dropped.Total(), 0);
  EXPECT_TRUE(log_.Lines().empty());

  slideshow::sendWSMessage(0, 10, 2, "one too many");
  EXPECT_EQ(full.session->WriteThread.Size(), 19u);
  EXPECT_EQ(roomy.session->WriteThread.Size(), 1u);
  EXPECT_EQ(counters_->sent.Total(), 2);
  EXPECT_EQ(counters_->dropped.Total(), 1);
  EXPECT_EQ(log_.Info(),
            std::vector<std::string>{"Write thread for client 7 is full! Dropping message!"});
  // The 19th slot holds the message that fitted, not the dropped one.
  auto queued = Drain(full);
  EXPECT_EQ(queued.back(), Encoded(2, "last fits"));
}

TEST_F(Registry, IdleWritersGetTheFrameAtOnceAndNothingOvertakesAQueuedOrHeldMessage) {
  auto idle = Add(1, 10), holding = Add(2, 10), queued = Add(3, 10), readClosed = Add(4, 10),
       ended = Add(5, 10), closing = Add(6, 10), slow = Add(7, 10);
  for (auto* t : {&idle, &holding, &queued, &readClosed, &ended, &closing}) {
    t->conn->takesImmediateWrites = true;
  }
  Fill(holding, 1);
  auto held = holding.session->WriteThread.TryPop();  // the writer is writing it
  Fill(queued, 1);
  readClosed.session->ReadClosed.Raise();
  ended.session->Running.store(false);
  closing.session->WriteThread.Close();

  slideshow::sendWSMessage(0, 10, 2, "x");
  const std::string x = Encoded(2, "x");
  EXPECT_EQ(idle.Frames(), std::vector<std::string>{x});
  EXPECT_EQ(idle.session->WriteThread.Size(), 0u);
  for (auto* t : {&holding, &queued, &readClosed, &ended, &slow}) {
    EXPECT_TRUE(t->Frames().empty()) << t->session->ClientID();
    const auto waiting = Drain(*t);
    ASSERT_FALSE(waiting.empty()) << t->session->ClientID();
    EXPECT_EQ(waiting.back(), x) << t->session->ClientID();
  }
  EXPECT_TRUE(closing.Frames().empty());
  EXPECT_EQ(closing.session->WriteThread.Size(), 0u);
  EXPECT_EQ(counters_->sent.Total(), 6);

  // Once the writer is done with what it held, the next frame goes at once again.
  holding.session->WriteThread.WriterDone();
  slideshow::sendWSMessage(2, 10, 2, "y");
  EXPECT_EQ(holding.Frames(), std::vector<std::string>{Encoded(2, "y")});
}

// Against the session's own writer: while it holds a frame it took from the queue and has not
// yet written, a fan-out must queue behind it rather than write at once; once the writer is done
// with it, the next fan-out goes out at once again.
TEST_F(Registry, ImmediateWriteNeverOvertakesTheFrameTheWriterHolds) {
  auto strand = asio::make_strand(runner_.Context());
  auto t = MakeSession(strand, 3, 10);
  slideshow::registerSession(t.session);
  auto release = std::make_shared<slideshow::Wakeup>(strand);
  {
    std::lock_guard lock(t.conn->mutex);
    t.conn->takesImmediateWrites = true;
    t.conn->holdWrites = 1;
    t.conn->release = release;
  }
  t.session->WriteThread.TryPush(std::make_shared<const std::string>(Encoded(2, "first")));
  auto writer = StartSessionWriter(strand, t.session);
  ASSERT_TRUE(t.WaitConn([](const FakeConnection::State& c) { return c.held == 1; }));

  slideshow::sendWSMessage(0, 10, 2, "second");
  EXPECT_TRUE(t.Frames().empty());
  EXPECT_EQ(t.session->WriteThread.Size(), 1u);

  release->Notify();
  ASSERT_TRUE(t.WaitConn([](const FakeConnection::State& c) { return c.frames.size() == 2; }));
  // The writer finishes a frame and parks again within one turn of its strand: anything
  // posted to the strand now runs after it has let go of the frame. A frame that went to the
  // writer instead of out at once would be held.
  asio::post(strand, asio::use_future).get();
  {
    std::lock_guard lock(t.conn->mutex);
    t.conn->holdWrites = 1;
  }
  slideshow::sendWSMessage(0, 10, 2, "third");
  EXPECT_EQ(t.Frames(), (std::vector<std::string>{Encoded(2, "first"), Encoded(2, "second"),
                                                  Encoded(2, "third")}));
  EXPECT_EQ(counters_->sent.Total(), 2);

  release->Notify();
  t.session->ReadClosed.Raise();
  ASSERT_TRUE(writer->WaitDone());
}

TEST_F(Registry, FanOutWithoutInstrumentsStillDelivers) {
  counters_.reset();  // the five handles are empty again
  auto a = Add(1, 1), b = Add(2, 1);
  Fill(a, 19);
  slideshow::sendWSMessage(0, 1, 2, "x");
  slideshow::recordConnectionClosed("handler_returned");
  EXPECT_EQ(a.session->WriteThread.Size(), 19u);
  EXPECT_EQ(Drain(b), std::vector<std::string>{Encoded(2, "x")});
  EXPECT_EQ(log_.Info(),
            std::vector<std::string>{"Write thread for client 1 is full! Dropping message!"});
}

TEST_F(Registry, DisconnectWithFlushLetsTheQueuedMessagesOutFirst) {
  auto t = Add(4, 1), bystander = Add(5, 1);
  for (const char* body : {"one", "two", "three"}) slideshow::sendWSMessage(4, 1, 2, body);
  ASSERT_EQ(t.session->WriteThread.Size(), 3u);

  // The writer starts only after the disconnect closed the queue: the flush must wait for it.
  auto done =
      asio::co_spawn(runner_.Context(), slideshow::disconnectWSClient(4, true), asio::use_future);
  ASSERT_TRUE(Eventually([&] { return t.session->WriteThread.IsClosed(); }));
  EXPECT_FALSE(t.session->DisconnectEvent.IsRaised());
  auto writer = StartSessionWriter(runner_.Executor(), t.session);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(t.session->WriteThread.Size(), 0u);
  EXPECT_TRUE(t.session->DisconnectEvent.IsRaised());

  ASSERT_TRUE(writer->WaitDone());
  EXPECT_EQ(t.Frames(),
            (std::vector<std::string>{Encoded(2, "one"), Encoded(2, "two"), Encoded(2, "three")}));
  // The writer ended on the drained queue (no line) or on the disconnect with nothing unsent.
  const auto info = log_.Info();
  EXPECT_TRUE(info.empty() || info == std::vector<std::string>{DisconnectLine(4, 0)})
      << ::testing::PrintToString(info);
  EXPECT_TRUE(log_.Errors().empty());
  EXPECT_FALSE(t.session->Running.load());

  // Other clients are untouched; nothing left the registry.
  EXPECT_FALSE(bystander.session->WriteThread.IsClosed());
  EXPECT_FALSE(bystander.session->DisconnectEvent.IsRaised());
  EXPECT_EQ(slideshow::registeredSessionCount(), 2);
}

TEST_F(Registry, DisconnectWithoutFlushClosesAndSignalsAtOnce) {
  auto t = Add(4, 1);
  for (const char* body : {"one", "two", "three"}) slideshow::sendWSMessage(4, 1, 2, body);
  // No writer runs: a flush would wait; without it the disconnect returns at once.
  runner_.Await(slideshow::disconnectWSClient(4, false), 2s);
  EXPECT_TRUE(t.session->WriteThread.IsClosed());
  EXPECT_TRUE(t.session->DisconnectEvent.IsRaised());
  EXPECT_EQ(t.session->WriteThread.Size(), 3u);

  // The writer ends on the signal before anything else and drops what was queued.
  auto writer = StartSessionWriter(runner_.Executor(), t.session);
  ASSERT_TRUE(writer->WaitDone());
  EXPECT_EQ(log_.Info(), std::vector<std::string>{DisconnectLine(4, 3)});
  EXPECT_TRUE(t.Frames().empty());
  EXPECT_EQ(t.session->WriteThread.Size(), 0u);
  EXPECT_FALSE(t.session->Running.load());
}

TEST_F(Registry, DisconnectOfAClientWithoutSessionsDoesNothing) {
  auto a = Add(1, 1), b = Add(2, 1);
  runner_.Await(slideshow::disconnectWSClient(3, true), 2s);
  runner_.Await(slideshow::disconnectWSClient(0, true), 2s);  // 0 is no client id
  for (const auto& t : {a, b}) {
    EXPECT_FALSE(t.session->WriteThread.IsClosed());
    EXPECT_FALSE(t.session->DisconnectEvent.IsRaised());
  }
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(Registry, DisconnectClosesEverySessionOfTheClient) {
  auto a = Add(9, 1), b = Add(9, 2);
  auto wa = StartSessionWriter(runner_.Executor(), a.session);
  auto wb = StartSessionWriter(runner_.Executor(), b.session);
  runner_.Await(slideshow::disconnectWSClient(9, true));
  ASSERT_TRUE(wa->WaitDone());
  ASSERT_TRUE(wb->WaitDone());
  EXPECT_FALSE(a.session->Running.load());
  EXPECT_FALSE(b.session->Running.load());
}

TEST_F(Registry, RepeatedDisconnectNeitherWaitsNorSignalsAgain) {
  auto t = Add(4, 1);
  slideshow::sendWSMessage(4, 1, 2, "stuck");  // no writer: a flush would wait the full 5 s
  runner_.Await(slideshow::disconnectWSClient(4, false), 2s);
  ASSERT_TRUE(t.session->DisconnectEvent.IsRaised());
  const auto start = Clock::now();
  runner_.Await(slideshow::disconnectWSClient(4, true), 20s);
  EXPECT_LT(Clock::now() - start, slideshow::DisconnectFlushWait);
  EXPECT_FALSE(t.session->DisconnectEvent.Raise()) << "raised once, by the first disconnect";
}

TEST_F(Registry, FlushGivesUpAfterFiveSecondsWhenNothingDrains) {
  auto t = Add(4, 1);
  slideshow::sendWSMessage(4, 1, 2, "never sent");
  const auto start = Clock::now();
  runner_.Await(slideshow::disconnectWSClient(4, true), 20s);
  EXPECT_GE(Clock::now() - start, slideshow::DisconnectFlushWait);
  EXPECT_TRUE(t.session->DisconnectEvent.IsRaised());
  EXPECT_EQ(t.session->WriteThread.Size(), 1u);
  EXPECT_TRUE(t.WaitConn([](const auto& c) { return c.closed; }));
}

// A writer stuck in a write to a reader that stopped reading never sees the disconnect: after
// the flush wait its connection is closed, which ends the write and the session.
TEST_F(Registry, DisconnectClosesTheConnectionOfAWriterStuckInAWrite) {
  auto t = Add(4, 1);
  t.conn->release = std::make_shared<slideshow::Wakeup>(runner_.Executor());
  t.conn->holdWrites = 1;  // released only by the close
  for (const char* body : {"stuck", "queued"}) slideshow::sendWSMessage(4, 1, 2, body);
  auto writer = StartSessionWriter(runner_.Executor(), t.session);
  ASSERT_TRUE(t.WaitConn([](const auto& c) { return c.held == 1; }));

  const auto start = Clock::now();
  runner_.Await(slideshow::disconnectWSClient(4, true), 20s);
  EXPECT_GE(Clock::now() - start, slideshow::DisconnectFlushWait);
  ASSERT_TRUE(writer->WaitDone());
  EXPECT_TRUE(t.WaitConn([](const auto& c) { return c.closed; }));
  EXPECT_TRUE(t.Frames().empty());
  EXPECT_FALSE(t.session->Running.load());
  EXPECT_EQ(log_.Info(), std::vector<std::string>{DisconnectLine(4, 1)});
  EXPECT_TRUE(log_.Errors().empty());
}

// A flush that ends in time leaves the connection to the session's own end.
TEST_F(Registry, DisconnectAfterAFlushDoesNotCloseTheConnectionItself) {
  auto t = Add(4, 1);
  slideshow::sendWSMessage(4, 1, 2, "one");
  auto writer = StartSessionWriter(runner_.Executor(), t.session);
  runner_.Await(slideshow::disconnectWSClient(4, true), 20s);
  ASSERT_TRUE(writer->WaitDone());
  EXPECT_EQ(t.Frames(), std::vector<std::string>{Encoded(2, "one")});
  std::this_thread::sleep_for(50ms);  // a close would be posted
  std::lock_guard lock(t.conn->mutex);
  EXPECT_FALSE(t.conn->closed);
}

TEST_F(Registry, FanOutSkipsAClosedQueueWithoutCountingIt) {
  auto t = Add(4, 1);
  runner_.Await(slideshow::disconnectWSClient(4, false), 2s);
  slideshow::sendWSMessage(4, 1, 3, "after delete");
  slideshow::sendWSMessage(0, 1, 2, "broadcast");
  EXPECT_EQ(t.session->WriteThread.Size(), 0u);
  EXPECT_EQ(counters_->sent.Total(), 0);
  EXPECT_EQ(counters_->dropped.Total(), 0);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(Registry, SweepRemovesEndedSessionsAtTheLastTwoPositions) {
  std::vector<TestSession> all;
  for (int id = 1; id <= 5; ++id) all.push_back(Add(id, 1));
  all[3].session->Running.store(false);
  all[4].session->Running.store(false);
  slideshow::cleanDeadClients();
  EXPECT_EQ(slideshow::registeredSessionCount(), 3);
  {
    std::shared_lock lock(slideshow::connectedClientLock);
    EXPECT_EQ(slideshow::connectedClients,
              (std::vector{all[0].session, all[1].session, all[2].session}));
  }
  EXPECT_EQ(log_.Info(), std::vector<std::string>{"Removed 2 dead slideshow client connections!"});
}

// Fan-outs and disconnects reach sessions through the registry's indexes by food bank and by
// client: they must stay in registry order, which a sweep keeps, and lose exactly what it removes.
TEST_F(Registry, FanOutSelectsInRegistryOrderAcrossSweeps) {
  auto a1 = Add(1, 10), b = Add(2, 20), a2 = Add(3, 10), dup1 = Add(4, 10), c = Add(5, 20);
  auto dup2 = Add(4, 10);  // a display that reconnected before its old session was swept
  a1.session->Running.store(false);
  c.session->Running.store(false);
  slideshow::cleanDeadClients();
  auto a3 = Add(6, 10);
  std::shared_lock lock(slideshow::connectedClientLock);
  EXPECT_EQ(slideshow::connectedClients,
            (std::vector{b.session, a2.session, dup1.session, dup2.session, a3.session}));
  EXPECT_EQ(slideshow::matchingClients(0, 10),
            (std::vector{a2.session, dup1.session, dup2.session, a3.session}));
  EXPECT_EQ(slideshow::matchingClients(0, 20), std::vector{b.session});
  EXPECT_EQ(slideshow::matchingClients(4, 999), (std::vector{dup1.session, dup2.session}));
  EXPECT_TRUE(slideshow::matchingClients(1, 10).empty());  // swept
  EXPECT_TRUE(slideshow::matchingClients(0, 30).empty());  // no such food bank
}

TEST_F(Registry, ClearedRegistryMatchesNothing) {
  auto a = Add(1, 10);
  slideshow::clearRegistry();
  EXPECT_EQ(slideshow::registeredSessionCount(), 0);
  slideshow::sendWSMessage(0, 10, 2, "to nobody");
  slideshow::sendWSMessage(1, 10, 2, "to nobody");
  EXPECT_EQ(a.session->WriteThread.Size(), 0u);
}

TEST_F(Registry, SweepRemovesEveryEndedSessionWherever) {
  const std::vector<std::vector<bool>> layouts = {
      {false},
      {true, false, true, false, false},
      {false, false, true, true, false},
      {false, false, false},
      {true, true},
  };
  for (const auto& layout : layouts) {
    HubState::Reset();
    LogCapture log;
    std::set<slideshow::SlideshowConnection*> live;
    std::vector<TestSession> keep;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      auto t = Add(static_cast<std::int64_t>(i + 1), 1);
      t.session->Running.store(layout[i]);
      if (layout[i]) live.insert(t.session.get());
      keep.push_back(t);
    }
    slideshow::cleanDeadClients();
    std::set<slideshow::SlideshowConnection*> left;
    {
      std::shared_lock lock(slideshow::connectedClientLock);
      for (const auto& s : slideshow::connectedClients) left.insert(s.get());
    }
    EXPECT_EQ(left, live);
    const auto removed = layout.size() - live.size();
    if (removed == 0) {
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_EQ(log.Info(), std::vector<std::string>{"Removed " + std::to_string(removed) +
                                                     " dead slideshow client connections!"});
    }
  }
}

TEST_F(Registry, LiveGaugeCountsRegisteredSessionsEndedOnesIncluded) {
  auto a = Add(1, 1), b = Add(2, 1), c = Add(3, 1);
  c.session->Running.store(false);
  EXPECT_EQ(slideshow::liveConnections(), 3);
  slideshow::cleanDeadClients();
  EXPECT_EQ(slideshow::liveConnections(), 2);
}

TEST_F(Registry, ConnectionClosedIsCountedWithItsReason) {
  slideshow::recordConnectionClosed("handler_returned");
  EXPECT_EQ(counters_->closed.Total(), 1);
  EXPECT_EQ(counters_->closed.Attributes(),
            (std::vector<std::pair<std::string, std::string>>{{"reason", "handler_returned"}}));
  slideshow::connectionsClosed.store(nullptr);
  slideshow::recordConnectionClosed("handler_returned");  // absent: skipped
  EXPECT_EQ(counters_->closed.Total(), 1);
}

// ---- the queue of newly opened sessions ----

TEST_F(Registry, HandOffQueuesWhileThereIsRoom) {
  auto& q = slideshow::incommingWebsocketConnections;
  std::vector<TestSession> sessions;
  for (int i = 0; i < 20; ++i) {
    sessions.push_back(MakeSession(runner_.Executor(), i + 1, 1));
    auto handed = runner_.Await(q.HandOff(sessions.back().session));
    EXPECT_TRUE(handed.has_value());
  }
  EXPECT_EQ(q.Size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(q.TryTake(), sessions[i].session);
  EXPECT_EQ(q.TryTake(), nullptr);
}

TEST_F(Registry, HandOffWaitsForRoomAndIsWokenByTheTake) {
  auto& q = slideshow::incommingWebsocketConnections;
  for (int i = 0; i < 20; ++i)
    runner_.Await(q.HandOff(MakeSession(runner_.Executor(), i, 1).session));
  auto late = MakeSession(runner_.Executor(), 21, 1);
  auto handed = asio::co_spawn(runner_.Context(), q.HandOff(late.session, 1h), asio::use_future);
  EXPECT_EQ(handed.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.Size(), 20u);
  ASSERT_TRUE(q.TryTake());
  ASSERT_EQ(handed.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(handed.get().has_value());
  EXPECT_EQ(q.Size(), 20u);
  EXPECT_TRUE(log_.Errors().empty());
}

// Many waiting hand-offs: each take admits exactly the oldest waiter, and one that gave up
// passes its place on instead of losing the room.
TEST_F(Registry, WaitingHandOffsAreAdmittedOneByOneInArrivalOrder) {
  auto& q = slideshow::incommingWebsocketConnections;
  for (int i = 0; i < 20; ++i)
    runner_.Await(q.HandOff(MakeSession(runner_.Executor(), i, 1).session));
  std::vector<TestSession> late;
  std::vector<std::future<platform::Result<>>> handed;
  for (int i = 0; i < 5; ++i) {
    late.push_back(MakeSession(runner_.Executor(), 100 + i, 1));
    // The second waiter gives up early; the others wait as long as it takes.
    const auto wait = i == 1 ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1h);
    handed.push_back(
        asio::co_spawn(runner_.Context(), q.HandOff(late.back().session, wait), asio::use_future));
    // Arrival order is the order of the waits starting: each starts once the one before waits
    // or, for the one that gives up, has already given up. A finished hand-off has left the
    // waiting line before its result is ready, so the result is looked at first.
    const std::size_t arrived = static_cast<std::size_t>(i + 1);
    ASSERT_TRUE(Eventually([&] {
      const bool gaveUp = handed.size() > 1 && handed[1].wait_for(0s) == std::future_status::ready;
      return q.Waiting() + (gaveUp ? 1 : 0) == arrived;
    }));
  }
  ASSERT_EQ(handed[1].wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(handed[1].get().has_value());

  const std::vector<int> admitted = {0, 2, 3, 4};
  for (std::size_t k = 0; k < admitted.size(); ++k) {
    ASSERT_TRUE(q.TryTake());
    const int expected = admitted[k];
    ASSERT_EQ(handed[expected].wait_for(20s), std::future_status::ready) << expected;
    EXPECT_TRUE(handed[expected].get().has_value());
    // Nobody else got in: the queue is full again, with the admitted waiter last.
    for (std::size_t j = k + 1; j < admitted.size(); ++j) {
      EXPECT_EQ(handed[admitted[j]].wait_for(20ms), std::future_status::timeout);
    }
    EXPECT_EQ(q.Size(), 20u);
  }
  std::vector<std::shared_ptr<slideshow::SlideshowConnection>> rest;
  while (auto s = q.TryTake()) rest.push_back(std::move(s));
  ASSERT_EQ(rest.size(), 20u);
  EXPECT_EQ(rest[16], late[0].session);
  EXPECT_EQ(rest[17], late[2].session);
  EXPECT_EQ(rest[18], late[3].session);
  EXPECT_EQ(rest[19], late[4].session);
}

TEST_F(Registry, HandOffGivesUpWhenNoRoomComes) {
  auto& q = slideshow::incommingWebsocketConnections;
  for (int i = 0; i < 20; ++i)
    runner_.Await(q.HandOff(MakeSession(runner_.Executor(), i, 1).session));
  auto late = MakeSession(runner_.Executor(), 21, 1);
  auto handed = runner_.Await(q.HandOff(late.session, 100ms));
  ASSERT_FALSE(handed.has_value());
  EXPECT_EQ(q.Size(), 20u);
  EXPECT_EQ(log_.Errors(),
            std::vector<std::string>{"Failed to hand client 21 to the dispatch loop, closing "
                                     "connection. Error no room among the new connections for "
                                     "100 ms"});
}

TEST_F(Registry, HandOffFailsOnceTheLoopHasStopped) {
  auto& q = slideshow::incommingWebsocketConnections;
  for (int i = 0; i < 20; ++i)
    runner_.Await(q.HandOff(MakeSession(runner_.Executor(), i, 1).session));
  auto waiting = MakeSession(runner_.Executor(), 30, 1);
  auto handed = asio::co_spawn(runner_.Context(), q.HandOff(waiting.session, 1h), asio::use_future);
  EXPECT_EQ(handed.wait_for(50ms), std::future_status::timeout);
  q.Stop();
  ASSERT_EQ(handed.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(handed.get().has_value());

  while (q.TryTake()) {
  }
  auto later = runner_.Await(q.HandOff(MakeSession(runner_.Executor(), 31, 1).session, 1h));
  EXPECT_FALSE(later.has_value());
  EXPECT_EQ(q.Size(), 0u);
  const std::string stopped = "closing connection. Error the dispatch loop has stopped";
  EXPECT_EQ(log_.Errors(), (std::vector<std::string>{
                               "Failed to hand client 30 to the dispatch loop, " + stopped,
                               "Failed to hand client 31 to the dispatch loop, " + stopped}));
}

}  // namespace
