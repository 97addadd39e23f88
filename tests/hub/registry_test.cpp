// The registry: fan-out, disconnect, sweep, the queue of new sessions and the instruments.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "hub_test_util.h"

namespace {

using namespace slideshow::testing;

class Registry : public ::testing::Test {
 protected:
  // A registered session on the hand-run context: its writer runs only when the test polls.
  TestSession Add(std::int64_t clientID, std::int64_t foodbankID) {
    return AddOn(held_.Executor(), clientID, foodbankID);
  }
  TestSession AddOn(const asio::any_io_executor& executor, std::int64_t clientID,
                    std::int64_t foodbankID) {
    auto t = MakeSession(executor, clientID, foodbankID);
    hub_.RegisterSession(t.session);
    return t;
  }
  // Lets the writers on the hand-run context run; what `t` received since the last drain.
  std::vector<std::string> Drain(const TestSession& t) {
    held_.Poll();
    auto frames = t.Frames();
    auto& seen = drained_[t.conn.get()];
    std::vector<std::string> fresh(frames.begin() + static_cast<std::ptrdiff_t>(seen),
                                   frames.end());
    seen = frames.size();
    return fresh;
  }
  static void Fill(const TestSession& t, std::size_t n) {
    auto m = std::make_shared<const std::string>("filler");
    for (std::size_t i = 0; i < n; ++i) t.session->Offer(m);
  }
  static bool Held(const TestSession& t) {
    std::lock_guard lock(t.conn->mutex);
    return t.conn->held == 1;
  }
  static void TakeImmediateWrites(const TestSession& t) {
    std::lock_guard lock(t.conn->mutex);
    t.conn->takesImmediateWrites = true;
  }

  void TearDown() override { runner_.Stop(); }

  // First in, last out: every session's timer goes before the context it belongs to.
  Runner runner_{2};
  ManualContext held_;
  slideshow::Hub hub_{runner_.Executor()};
  LogCapture log_;
  std::optional<Counters> counters_{std::in_place};
  std::map<const FakeSocket::State*, std::size_t> drained_;
};

TEST_F(Registry, BroadcastReachesEverySessionOfTheFoodbankOnly) {
  auto a = Add(1, 10), b = Add(2, 10), other = Add(3, 20), b2 = Add(2, 10);
  hub_.sendWSMessage(0, 10, 2, "<b>slides</b>");
  const std::string want = R"({"messageType":2,"body":"\u003cb\u003eslides\u003c/b\u003e"})";
  EXPECT_EQ(Drain(a), std::vector<std::string>{want});
  EXPECT_EQ(Drain(b), std::vector<std::string>{want});
  EXPECT_EQ(Drain(b2), std::vector<std::string>{want});
  EXPECT_TRUE(Drain(other).empty());
  EXPECT_EQ(counters_->sent.Total(), 3);
  EXPECT_EQ(counters_->dropped.Total(), 0);
  EXPECT_TRUE(log_.Lines().empty());
}

// Written at once or by the writer, every receiver gets the one encoded message.
TEST_F(Registry, OneEncodedMessageIsSharedByAllReceivers) {
  auto a = Add(1, 10), b = Add(2, 10);
  TakeImmediateWrites(a);
  hub_.sendWSMessage(0, 10, 4, "snapshot");
  ASSERT_EQ(Drain(b).size(), 1u);
  ASSERT_EQ(a.conn->payloads.size(), 1u);
  ASSERT_EQ(b.conn->payloads.size(), 1u);
  EXPECT_EQ(a.conn->payloads[0].get(), b.conn->payloads[0].get());
}

TEST_F(Registry, ClientAddressReachesThatClientWhateverTheFoodbank) {
  auto a = Add(1, 10), b = Add(2, 10), c = Add(3, 20), c2 = Add(3, 20);
  hub_.sendWSMessage(3, 10, 4, "queue");
  const std::string want = Encoded(4, "queue");
  EXPECT_EQ(Drain(c), std::vector<std::string>{want});
  EXPECT_EQ(Drain(c2), std::vector<std::string>{want});
  EXPECT_TRUE(Drain(a).empty());
  EXPECT_TRUE(Drain(b).empty());
  EXPECT_EQ(counters_->sent.Total(), 2);

  // No matching session: no effect, no line.
  hub_.sendWSMessage(99, 10, 2, "nobody");
  hub_.sendWSMessage(0, 77, 2, "nobody");
  EXPECT_EQ(counters_->sent.Total(), 2);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(Registry, MatchingClientsKeepsRegistryOrder) {
  auto a = Add(5, 1), b = Add(6, 1), c = Add(5, 2), d = Add(7, 1);
  EXPECT_EQ(hub_.matchingClients(0, 1), (std::vector{a.session, b.session, d.session}));
  EXPECT_EQ(hub_.matchingClients(5, 1), (std::vector{a.session, c.session}));
  EXPECT_TRUE(hub_.matchingClients(8, 1).empty());
}

TEST_F(Registry, EighteenWaitingIsQueuedNineteenWaitingIsDropped) {
  auto full = Add(7, 10), roomy = Add(8, 10);
  Fill(full, 18);
  hub_.sendWSMessage(7, 10, 2, "last fits");
  EXPECT_EQ(full.session->Unsent(), 19u);
  EXPECT_EQ(counters_->sent.Total(), 1);
  EXPECT_EQ(counters_->dropped.Total(), 0);
  EXPECT_TRUE(log_.Lines().empty());

  hub_.sendWSMessage(0, 10, 2, "one too many");
  EXPECT_EQ(full.session->Unsent(), 19u);
  EXPECT_EQ(roomy.session->Unsent(), 1u);
  EXPECT_EQ(counters_->sent.Total(), 2);
  EXPECT_EQ(counters_->dropped.Total(), 1);
  EXPECT_EQ(log_.Info(),
            std::vector<std::string>{"Write thread for client 7 is full! Dropping message!"});
  // The 19th slot holds the message that fitted, not the dropped one.
  const auto sent = Drain(full);
  ASSERT_EQ(sent.size(), 19u);
  EXPECT_EQ(sent.back(), Encoded(2, "last fits"));
}

TEST_F(Registry, IdleSessionsGetTheFrameAtOnceAndNothingOvertakesAQueuedOrHeldMessage) {
  auto idle = Add(1, 10), holding = Add(2, 10), queued = Add(3, 10), readClosed = Add(4, 10),
       ended = Add(5, 10), closing = Add(6, 10), slow = Add(7, 10);
  // `holding`'s writer is in the write of the message it took.
  auto release = std::make_shared<slideshow::Wakeup>(held_.Executor());
  holding.conn->release = release;
  holding.conn->holdWrites = 1;
  Fill(holding, 1);
  ASSERT_TRUE(held_.PollUntil([&] { return Held(holding); }));
  Fill(queued, 1);
  readClosed.session->ReadSideClosed();
  ended.session->MarkEnded();
  runner_.Await(closing.session->Disconnect(false), 2s);
  for (auto* t : {&idle, &holding, &queued, &readClosed, &ended, &closing}) {
    TakeImmediateWrites(*t);
  }

  hub_.sendWSMessage(0, 10, 2, "x");
  const std::string x = Encoded(2, "x");
  const std::string filler = "filler";
  EXPECT_EQ(idle.Frames(), std::vector<std::string>{x});
  EXPECT_EQ(idle.session->Unsent(), 0u);
  const std::pair<TestSession*, std::size_t> waits[] = {
      {&holding, 1}, {&queued, 2}, {&readClosed, 1}, {&ended, 1}, {&slow, 1}};
  for (const auto& [t, waiting] : waits) {
    SCOPED_TRACE(t->session->ClientID());
    EXPECT_TRUE(t->Frames().empty());
    EXPECT_EQ(t->session->Unsent(), waiting);
  }
  EXPECT_TRUE(closing.Frames().empty());
  EXPECT_EQ(closing.session->Unsent(), 0u);
  EXPECT_EQ(counters_->sent.Total(), 6);

  // The writers send in order, `x` last; those of ended sessions send nothing.
  release->Notify();
  ASSERT_TRUE(held_.PollUntil([&] { return holding.Frames().size() == 2; }));
  EXPECT_EQ(holding.Frames(), (std::vector<std::string>{filler, x}));
  EXPECT_EQ(queued.Frames(), (std::vector<std::string>{filler, x}));
  EXPECT_EQ(slow.Frames(), std::vector<std::string>{x});
  EXPECT_TRUE(readClosed.Frames().empty());
  EXPECT_TRUE(ended.Frames().empty());

  // Once the writer is done with what it held, the next frame goes at once again.
  hub_.sendWSMessage(2, 10, 2, "y");
  EXPECT_EQ(holding.Frames(), (std::vector<std::string>{filler, x, Encoded(2, "y")}));
  EXPECT_EQ(holding.session->Unsent(), 0u);
}

// Against the session's own writer: while it holds a frame it took from the queue and has not
// yet written, a fan-out must queue behind it rather than write at once; once the writer is done
// with it, the next fan-out goes out at once again.
TEST_F(Registry, ImmediateWriteNeverOvertakesTheFrameTheWriterHolds) {
  auto strand = asio::make_strand(runner_.Context());
  auto t = AddOn(strand, 3, 10);
  auto release = std::make_shared<slideshow::Wakeup>(strand);
  {
    std::lock_guard lock(t.conn->mutex);
    t.conn->holdWrites = 1;
    t.conn->release = release;
  }
  auto end = StartSession(strand, t.session);
  t.session->Offer(std::make_shared<const std::string>(Encoded(2, "first")));
  ASSERT_TRUE(t.WaitConn([](const FakeSocket::State& c) { return c.held == 1; }));
  TakeImmediateWrites(t);

  hub_.sendWSMessage(0, 10, 2, "second");
  EXPECT_TRUE(t.Frames().empty());
  EXPECT_EQ(t.session->Unsent(), 1u);

  release->Notify();
  ASSERT_TRUE(t.WaitConn([](const FakeSocket::State& c) { return c.frames.size() == 2; }));
  // The writer finishes a frame and goes idle within one turn of its strand: anything posted to
  // the strand now runs after it has let go of the frame. A frame that went to the writer
  // instead of out at once would be held.
  asio::post(strand, asio::use_future).get();
  {
    std::lock_guard lock(t.conn->mutex);
    t.conn->holdWrites = 1;
  }
  hub_.sendWSMessage(0, 10, 2, "third");
  EXPECT_EQ(t.Frames(), (std::vector<std::string>{Encoded(2, "first"), Encoded(2, "second"),
                                                  Encoded(2, "third")}));
  EXPECT_EQ(counters_->sent.Total(), 2);

  release->Notify();
  t.session->ReadSideClosed();
  ASSERT_TRUE(end->WaitDone());
}

TEST_F(Registry, FanOutWithoutInstrumentsStillDelivers) {
  counters_.reset();  // the five handles are empty again
  auto a = Add(1, 1), b = Add(2, 1);
  Fill(a, 19);
  hub_.sendWSMessage(0, 1, 2, "x");
  slideshow::recordConnectionClosed("handler_returned");
  EXPECT_EQ(a.session->Unsent(), 19u);
  EXPECT_EQ(Drain(b), std::vector<std::string>{Encoded(2, "x")});
  EXPECT_EQ(log_.Info(),
            std::vector<std::string>{"Write thread for client 1 is full! Dropping message!"});
}

TEST_F(Registry, DisconnectWithFlushLetsTheQueuedMessagesOutFirst) {
  auto t = Add(4, 1), bystander = Add(5, 1);
  for (const char* body : {"one", "two", "three"}) hub_.sendWSMessage(4, 1, 2, body);
  ASSERT_EQ(t.session->Unsent(), 3u);
  auto end = StartSession(held_.Executor(), t.session);

  // The writer runs only after the disconnect closed the queue: the flush must wait for it.
  auto done =
      asio::co_spawn(runner_.Context(), hub_.disconnectWSClient(4, true), asio::use_future);
  ASSERT_TRUE(Eventually([&] { return t.session->QueueClosed(); }));
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(t.session->IsRunning());
  ASSERT_TRUE(held_.PollUntil([&] { return end->done.load(); }));
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(t.session->Unsent(), 0u);
  EXPECT_EQ(t.Frames(),
            (std::vector<std::string>{Encoded(2, "one"), Encoded(2, "two"), Encoded(2, "three")}));
  // The writer ended on the drained queue (no line) or on the disconnect with nothing unsent.
  const auto info = log_.Info();
  EXPECT_TRUE(info.empty() || info == std::vector<std::string>{DisconnectLine(4, 0)})
      << ::testing::PrintToString(info);
  EXPECT_TRUE(log_.Errors().empty());
  EXPECT_FALSE(t.session->IsRunning());

  // Other clients are untouched; nothing left the registry.
  EXPECT_FALSE(bystander.session->QueueClosed());
  EXPECT_TRUE(bystander.session->IsRunning());
  EXPECT_EQ(hub_.RegisteredSessionCount(), 2);
}

TEST_F(Registry, DisconnectWithoutFlushClosesAndSignalsAtOnce) {
  auto t = Add(4, 1);
  for (const char* body : {"one", "two", "three"}) hub_.sendWSMessage(4, 1, 2, body);
  // The writer does not run: a flush would wait; without it the disconnect returns at once.
  runner_.Await(hub_.disconnectWSClient(4, false), 2s);
  EXPECT_TRUE(t.session->QueueClosed());
  EXPECT_EQ(t.session->Unsent(), 3u);

  // The writer ends on the signal before anything else and drops what was queued.
  auto end = StartSession(held_.Executor(), t.session);
  ASSERT_TRUE(held_.PollUntil([&] { return end->done.load(); }));
  EXPECT_EQ(log_.Info(), std::vector<std::string>{DisconnectLine(4, 3)});
  EXPECT_TRUE(t.Frames().empty());
  EXPECT_EQ(t.session->Unsent(), 0u);
  EXPECT_FALSE(t.session->IsRunning());
}

TEST_F(Registry, DisconnectOfAClientWithoutSessionsDoesNothing) {
  auto a = Add(1, 1), b = Add(2, 1);
  runner_.Await(hub_.disconnectWSClient(3, true), 2s);
  runner_.Await(hub_.disconnectWSClient(0, true), 2s);  // 0 is no client id
  held_.Poll();
  for (const auto& t : {a, b}) {
    EXPECT_FALSE(t.session->QueueClosed());
    EXPECT_TRUE(t.session->IsRunning());
  }
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(Registry, DisconnectClosesEverySessionOfTheClient) {
  auto a = AddOn(runner_.Executor(), 9, 1), b = AddOn(runner_.Executor(), 9, 2);
  auto ea = StartSession(runner_.Executor(), a.session);
  auto eb = StartSession(runner_.Executor(), b.session);
  runner_.Await(hub_.disconnectWSClient(9, true));
  ASSERT_TRUE(ea->WaitDone());
  ASSERT_TRUE(eb->WaitDone());
  EXPECT_FALSE(a.session->IsRunning());
  EXPECT_FALSE(b.session->IsRunning());
}

TEST_F(Registry, RepeatedDisconnectNeitherWaitsNorSignalsAgain) {
  auto t = Add(4, 1);
  hub_.sendWSMessage(4, 1, 2, "stuck");  // the writer does not run: a flush would wait 5 s
  runner_.Await(hub_.disconnectWSClient(4, false), 2s);
  const auto start = Clock::now();
  runner_.Await(hub_.disconnectWSClient(4, true), 20s);
  EXPECT_LT(Clock::now() - start, slideshow::DisconnectFlushWait);
  // The writer saw one disconnect.
  held_.Poll();
  EXPECT_EQ(log_.Info(), std::vector<std::string>{DisconnectLine(4, 1)});
  EXPECT_FALSE(t.session->IsRunning());
}

TEST_F(Registry, FlushGivesUpAfterFiveSecondsWhenNothingDrains) {
  auto t = Add(4, 1);
  hub_.sendWSMessage(4, 1, 2, "never sent");
  const auto start = Clock::now();
  runner_.Await(hub_.disconnectWSClient(4, true), 20s);
  EXPECT_GE(Clock::now() - start, slideshow::DisconnectFlushWait);
  EXPECT_EQ(t.session->Unsent(), 1u);
  // The close goes to the session's executor, behind the writer's turn, which ends on the
  // disconnect.
  ASSERT_TRUE(held_.PollUntil([&] {
    std::lock_guard lock(t.conn->mutex);
    return t.conn->closed;
  }));
  EXPECT_TRUE(t.Frames().empty());
  EXPECT_EQ(log_.Info(), std::vector<std::string>{DisconnectLine(4, 1)});
}

// A writer stuck in a write to a reader that stopped reading never sees the disconnect: after
// the flush wait its connection is closed, which ends the write and the session.
TEST_F(Registry, DisconnectClosesTheConnectionOfAWriterStuckInAWrite) {
  auto t = AddOn(runner_.Executor(), 4, 1);
  t.conn->release = std::make_shared<slideshow::Wakeup>(runner_.Executor());
  t.conn->holdWrites = 1;  // released only by the close
  auto end = StartSession(runner_.Executor(), t.session);
  for (const char* body : {"stuck", "queued"}) hub_.sendWSMessage(4, 1, 2, body);
  ASSERT_TRUE(t.WaitConn([](const auto& c) { return c.held == 1; }));

  const auto start = Clock::now();
  runner_.Await(hub_.disconnectWSClient(4, true), 20s);
  EXPECT_GE(Clock::now() - start, slideshow::DisconnectFlushWait);
  ASSERT_TRUE(end->WaitDone());
  EXPECT_TRUE(t.WaitConn([](const auto& c) { return c.closed; }));
  EXPECT_TRUE(t.Frames().empty());
  EXPECT_FALSE(t.session->IsRunning());
  EXPECT_EQ(log_.Info(), std::vector<std::string>{DisconnectLine(4, 1)});
  EXPECT_TRUE(log_.Errors().empty());
}

// A flush that ends in time leaves the connection to the session's own end.
TEST_F(Registry, DisconnectAfterAFlushDoesNotCloseTheConnectionItself) {
  auto t = AddOn(runner_.Executor(), 4, 1);
  auto end = StartSession(runner_.Executor(), t.session);
  hub_.sendWSMessage(4, 1, 2, "one");
  runner_.Await(hub_.disconnectWSClient(4, true), 20s);
  ASSERT_TRUE(end->WaitDone());
  EXPECT_EQ(t.Frames(), std::vector<std::string>{Encoded(2, "one")});
  std::this_thread::sleep_for(50ms);  // a close would be posted
  std::lock_guard lock(t.conn->mutex);
  EXPECT_FALSE(t.conn->closed);
}

TEST_F(Registry, FanOutSkipsAClosedQueueWithoutCountingIt) {
  auto t = Add(4, 1);
  runner_.Await(hub_.disconnectWSClient(4, false), 2s);
  hub_.sendWSMessage(4, 1, 3, "after delete");
  hub_.sendWSMessage(0, 1, 2, "broadcast");
  EXPECT_EQ(t.session->Unsent(), 0u);
  EXPECT_EQ(counters_->sent.Total(), 0);
  EXPECT_EQ(counters_->dropped.Total(), 0);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(Registry, SweepRemovesEndedSessionsAtTheLastTwoPositions) {
  std::vector<TestSession> all;
  for (int id = 1; id <= 5; ++id) all.push_back(Add(id, 1));
  all[3].session->MarkEnded();
  all[4].session->MarkEnded();
  hub_.cleanDeadClients();
  EXPECT_EQ(hub_.RegisteredSessionCount(), 3);
  EXPECT_EQ(hub_.connectedClients(), (std::vector{all[0].session, all[1].session, all[2].session}));
  EXPECT_EQ(log_.Info(), std::vector<std::string>{"Removed 2 dead slideshow client connections!"});
}

// Fan-outs and disconnects reach sessions through the registry's indexes by food bank and by
// client: they must stay in registry order, which a sweep keeps, and lose exactly what it removes.
TEST_F(Registry, FanOutSelectsInRegistryOrderAcrossSweeps) {
  auto a1 = Add(1, 10), b = Add(2, 20), a2 = Add(3, 10), dup1 = Add(4, 10), c = Add(5, 20);
  auto dup2 = Add(4, 10);  // a display that reconnected before its old session was swept
  a1.session->MarkEnded();
  c.session->MarkEnded();
  hub_.cleanDeadClients();
  auto a3 = Add(6, 10);
  EXPECT_EQ(hub_.connectedClients(),
            (std::vector{b.session, a2.session, dup1.session, dup2.session, a3.session}));
  EXPECT_EQ(hub_.matchingClients(0, 10),
            (std::vector{a2.session, dup1.session, dup2.session, a3.session}));
  EXPECT_EQ(hub_.matchingClients(0, 20), std::vector{b.session});
  EXPECT_EQ(hub_.matchingClients(4, 999), (std::vector{dup1.session, dup2.session}));
  EXPECT_TRUE(hub_.matchingClients(1, 10).empty());  // swept
  EXPECT_TRUE(hub_.matchingClients(0, 30).empty());  // no such food bank
}

TEST_F(Registry, ClearedRegistryMatchesNothing) {
  auto a = Add(1, 10);
  hub_.ClearRegistry();
  EXPECT_EQ(hub_.RegisteredSessionCount(), 0);
  hub_.sendWSMessage(0, 10, 2, "to nobody");
  hub_.sendWSMessage(1, 10, 2, "to nobody");
  EXPECT_EQ(a.session->Unsent(), 0u);
  EXPECT_TRUE(Drain(a).empty());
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
    hub_.ClearRegistry();
    LogCapture log;
    std::set<slideshow::SlideshowConnection*> live;
    std::vector<TestSession> keep;
    for (std::size_t i = 0; i < layout.size(); ++i) {
      auto t = Add(static_cast<std::int64_t>(i + 1), 1);
      if (layout[i]) {
        live.insert(t.session.get());
      } else {
        t.session->MarkEnded();
      }
      keep.push_back(t);
    }
    hub_.cleanDeadClients();
    std::set<slideshow::SlideshowConnection*> left;
    for (const auto& s : hub_.connectedClients()) left.insert(s.get());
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

// What the live-connections gauge observes: ended sessions count until a sweep removes them.
TEST_F(Registry, RegisteredSessionCountIncludesEndedSessionsUntilTheSweep) {
  auto a = Add(1, 1), b = Add(2, 1), c = Add(3, 1), d = Add(4, 1);
  auto end = StartSession(held_.Executor(), c.session);
  c.session->ReadSideClosed();  // ends through its writer
  ASSERT_TRUE(held_.PollUntil([&] { return end->done.load(); }));
  d.session->MarkEnded();
  EXPECT_EQ(hub_.RegisteredSessionCount(), 4);
  hub_.cleanDeadClients();
  EXPECT_EQ(hub_.RegisteredSessionCount(), 2);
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
  auto& q = hub_.incomingWebsocketConnections();
  std::vector<TestSession> sessions;
  for (int i = 0; i < 20; ++i) {
    sessions.push_back(MakeSession(runner_.Executor(), i + 1, 1));
    auto handed = runner_.Await(hub_.HandOff(sessions.back().session));
    EXPECT_TRUE(handed.has_value());
  }
  EXPECT_EQ(q.Size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(q.TryTake(), sessions[i].session);
  EXPECT_EQ(q.TryTake(), nullptr);
}

TEST_F(Registry, HandOffWaitsForRoomAndIsWokenByTheTake) {
  auto& q = hub_.incomingWebsocketConnections();
  for (int i = 0; i < 20; ++i)
    runner_.Await(hub_.HandOff(MakeSession(runner_.Executor(), i, 1).session));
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
  auto& q = hub_.incomingWebsocketConnections();
  for (int i = 0; i < 20; ++i)
    runner_.Await(hub_.HandOff(MakeSession(runner_.Executor(), i, 1).session));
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
  auto& q = hub_.incomingWebsocketConnections();
  for (int i = 0; i < 20; ++i)
    runner_.Await(hub_.HandOff(MakeSession(runner_.Executor(), i, 1).session));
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
  auto& q = hub_.incomingWebsocketConnections();
  for (int i = 0; i < 20; ++i)
    runner_.Await(hub_.HandOff(MakeSession(runner_.Executor(), i, 1).session));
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
