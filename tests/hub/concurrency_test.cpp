// Fan-outs against the sessions' own writers while registrations, disconnects, read sides
// closing and sweeps race them: no deadlock, each session gets its messages in the order they
// were sent, and every message counted as sent is written once or was dropped by a writer that
// ended.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <optional>
#include <random>
#include <set>

#include "hub_test_util.h"

namespace {

using namespace slideshow::testing;

// A connection that behaves like a socket under load. An immediate write is sometimes declined
// (a full send buffer) and sometimes taken only in part, its rest going out later on the
// connection's executor ahead of any other write. The writer's frames and pings sometimes reach
// the socket late and take a while to go out. Frames are kept in the order they hit the wire.
class ModelSocket final : public slideshow::SessionSocket {
 public:
  struct State {
    explicit State(unsigned seed) : rng(seed) {}
    std::mutex mutex;
    std::vector<std::string> frames;
    int pings = 0;
    bool busy = false;  // a frame or a ping is going out; nothing else may start
    std::minstd_rand rng;
  };

  ModelSocket(asio::any_io_executor executor, std::shared_ptr<State> state)
      : executor_(std::move(executor)), state_(std::move(state)) {}

  asio::awaitable<platform::Result<>> WriteText(slideshow::EncodedMessage payload) override {
    while (OneIn(2)) co_await Yield();  // reaches the socket late
    co_await Acquire();
    {
      std::lock_guard lock(state_->mutex);
      state_->frames.push_back(*payload);
    }
    if (OneIn(3)) co_await Yield();  // takes a while to go out
    Release();
    co_return platform::Result<>{};
  }

  bool TryWriteTextNow(const slideshow::EncodedMessage& payload) override {
    std::lock_guard lock(state_->mutex);
    if (state_->busy) return false;
    switch (state_->rng() % 4) {
      case 0:  // the send buffer is full
        return false;
      case 1:  // taken in part: the rest goes out on the connection's executor
        state_->frames.push_back(*payload);
        state_->busy = true;
        asio::post(executor_, [state = state_] {
          std::lock_guard lock(state->mutex);
          state->busy = false;
        });
        return true;
      default:
        state_->frames.push_back(*payload);
        return true;
    }
  }

  bool TryPingNow() override {
    std::lock_guard lock(state_->mutex);
    if (state_->busy || state_->rng() % 2 == 0) return false;  // sometimes the buffer is full
    ++state_->pings;
    return true;
  }

  asio::awaitable<platform::Result<>> Ping() override {
    co_await Acquire();
    {
      std::lock_guard lock(state_->mutex);
      ++state_->pings;
    }
    if (OneIn(3)) co_await Yield();
    Release();
    co_return platform::Result<>{};
  }

  void Close() noexcept override {}
  // The client never stops reading: the reader's handlers are kept and never called.
  void StartReading(slideshow::InboundHandler onMessage, slideshow::ReadEndHandler onEnd) override {
    onMessage_ = std::move(onMessage);
    onEnd_ = std::move(onEnd);
  }

 private:
  bool OneIn(unsigned n) {
    std::lock_guard lock(state_->mutex);
    return state_->rng() % n == 0;
  }
  asio::awaitable<void> Yield() { co_await asio::post(executor_, asio::use_awaitable); }
  // Waits for the socket, as the real connection's writes queue behind the one in progress.
  asio::awaitable<void> Acquire() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->busy) {
          state_->busy = true;
          co_return;
        }
      }
      co_await Yield();
    }
  }
  void Release() {
    std::lock_guard lock(state_->mutex);
    state_->busy = false;
  }

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
  slideshow::InboundHandler onMessage_;
  slideshow::ReadEndHandler onEnd_;
};

// A registered session on a strand of its own, over a ModelSocket, started by the hub.
struct Live {
  std::shared_ptr<slideshow::SlideshowConnection> session;
  std::shared_ptr<ModelSocket::State> conn;
  std::shared_ptr<SessionEnd> end;

  std::vector<std::string> Frames() const {
    std::lock_guard lock(conn->mutex);
    return conn->frames;
  }
  int Pings() const {
    std::lock_guard lock(conn->mutex);
    return conn->pings;
  }
};

Live OpenLive(asio::io_context& io, slideshow::Hub& hub, std::int64_t clientID,
              std::int64_t foodbankID) {
  auto strand = asio::make_strand(io);
  auto client = std::make_shared<slideshow::database::SlideshowClient>();
  client->ID = clientID;
  client->FoodbankID = foodbankID;
  auto conn = std::make_shared<ModelSocket::State>(static_cast<unsigned>(clientID * 7919));
  auto session = std::make_shared<slideshow::SlideshowConnection>(
      strand, std::move(client), std::make_unique<ModelSocket>(strand, conn));
  hub.RegisterSession(session);
  auto end = StartSession(strand, session, &hub);
  return {std::move(session), std::move(conn), std::move(end)};
}

// Where a sender's message goes: client `cid`, or with cid 0 the food bank `fb`.
struct Address {
  std::int64_t cid;
  std::int64_t fb;

  bool Reaches(const slideshow::SlideshowConnection& s) const {
    return cid != 0 ? s.ClientID() == cid : s.FoodbankID() == fb;
  }
};

// Every sender's messages are numbered; the body names the sender and the number.
std::string Body(int sender, int seq) {
  return std::to_string(sender) + ":" + std::to_string(seq);
}

// The sender and number of a frame; nothing for a frame that no sender of the plan sent.
std::optional<std::pair<int, int>> SenderAndSeq(const std::string& frame, int senders,
                                                int perSender) {
  auto m = slideshow::DecodeWSMessage(frame);
  if (!m) return std::nullopt;
  const auto colon = m->Body.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const int sender = std::stoi(m->Body.substr(0, colon));
  const int seq = std::stoi(m->Body.substr(colon + 1));
  if (sender < 0 || sender >= senders || seq < 0 || seq >= perSender) return std::nullopt;
  return std::pair{sender, seq};
}

std::vector<std::vector<Address>> PlanSends(int senders, int perSender, std::int64_t clients,
                                            std::int64_t foodbanks) {
  std::vector<std::vector<Address>> plan(static_cast<std::size_t>(senders));
  for (int s = 0; s < senders; ++s) {
    std::mt19937 rng(static_cast<unsigned>(s + 1));
    Address to{};
    for (int i = 0; i < perSender; ++i) {
      // Runs of four to one address, so that a sender's next message often meets the writer
      // still busy with its last; a third of the runs to one client, the rest to a food bank.
      if (i % 4 == 0) {
        to = (i / 4) % 3 == 0 ? Address{1 + static_cast<std::int64_t>(rng() % clients), 0}
                              : Address{0, static_cast<std::int64_t>(rng() % foodbanks)};
      }
      plan[s].push_back(to);
    }
  }
  return plan;
}

// The unsent count of each "Disconnect event received!" line, by client.
std::map<std::int64_t, std::size_t> UnsentByClient(const LogCapture& log) {
  const std::string head = "Disconnect event received! Closing connection to ";
  const std::string mid = ". Unsent Messages ";
  std::map<std::int64_t, std::size_t> unsent;
  for (const auto& line : log.Info()) {
    if (!line.starts_with(head)) continue;
    const auto at = line.find(mid);
    unsent[std::stoll(line.substr(head.size(), at - head.size()))] +=
        std::stoul(line.substr(at + mid.size()));
  }
  return unsent;
}

// The fan-outs (by ThreadTag) that logged a full queue, by client.
std::map<std::int64_t, std::set<std::string>> DropsByClient(const LogCapture& log) {
  const std::string head = "Write thread for client ";
  std::map<std::int64_t, std::set<std::string>> drops;
  for (const auto& line : log.Lines()) {
    if (line.text.starts_with(head) && line.text.ends_with(" is full! Dropping message!")) {
      drops[std::stoll(line.text.substr(head.size()))].insert(line.tag);
    }
  }
  return drops;
}

std::int64_t CountDropLines(const LogCapture& log) {
  std::int64_t n = 0;
  for (const auto& line : log.Info()) n += line.ends_with("is full! Dropping message!") ? 1 : 0;
  return n;
}

TEST(HubConcurrency, FanOutsRegistrationsDisconnectsAndSweepsTogether) {
  Runner runner(2);  // first in, last out: the sessions' timers go before the context
  slideshow::HubOptions options;
  options.pingInterval = 5ms;
  slideshow::Hub hub(runner.Executor(), options);
  LogCapture log;
  Counters counters;

  std::mutex allMutex;
  std::vector<Live> all;
  auto open = [&](std::int64_t clientID, std::int64_t foodbankID) {
    auto live = OpenLive(runner.Context(), hub, clientID, foodbankID);
    std::lock_guard lock(allMutex);
    all.push_back(std::move(live));
  };
  constexpr int clients = 40;
  constexpr int foodbanks = 4;
  for (int id = 1; id <= clients; ++id) open(id, id % foodbanks);

  constexpr int senders = 3;
  constexpr int perSender = 3000;
  const auto plan = PlanSends(senders, perSender, clients, foodbanks);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([s, &plan, &hub] {
      for (int i = 0; i < perSender; ++i) {
        const Address& to = plan[s][i];
        hub.sendWSMessage(to.cid, to.fb, to.cid != 0 ? 2 : 4, Body(s, i));
      }
    });
  }
  threads.emplace_back([&] {  // new sessions of existing and new clients
    for (int i = 0; i < 200 && !stop.load(); ++i) open(1 + i % (clients + 10), i % foodbanks);
  });
  threads.emplace_back([&] {  // sweeps
    while (!stop.load()) {
      hub.cleanDeadClients();
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {  // read side closing now and then
    std::mt19937 rng(99);
    for (int i = 0; i < 50; ++i) {
      std::shared_ptr<slideshow::SlideshowConnection> s;
      {
        std::lock_guard lock(allMutex);
        s = all[rng() % all.size()].session;
      }
      s->ReadSideClosed();
      std::this_thread::yield();
    }
  });
  std::vector<std::future<void>> disconnects;
  for (int i = 0; i < 30; ++i) {
    disconnects.push_back(asio::co_spawn(
        runner.Context(), hub.disconnectWSClient(1 + (i * 7) % clients, i % 2 == 0),
        asio::use_future));
  }

  for (std::size_t i = 0; i < static_cast<std::size_t>(senders); ++i) threads[i].join();
  for (auto& d : disconnects) ASSERT_EQ(d.wait_for(60s), std::future_status::ready);
  stop.store(true);
  for (std::size_t i = senders; i < threads.size(); ++i) threads[i].join();

  // End every writer still running; the disconnect line says what each one left unsent.
  for (std::int64_t id = 1; id <= clients + 10; ++id) {
    runner.Await(hub.disconnectWSClient(id, false));
  }
  std::vector<Live> sessions;
  {
    std::lock_guard lock(allMutex);
    sessions = all;
  }
  for (auto& l : sessions) ASSERT_TRUE(l.end->WaitDone(60s));

  std::int64_t written = 0, stillQueued = 0;
  for (auto& l : sessions) {
    SCOPED_TRACE("client " + std::to_string(l.session->ClientID()));
    EXPECT_FALSE(l.end->Failure());
    std::map<int, int> lastOf;
    for (const auto& frame : l.Frames()) {
      const auto id = SenderAndSeq(frame, senders, perSender);
      ASSERT_TRUE(id.has_value()) << frame;
      const auto [sender, seq] = *id;
      EXPECT_TRUE(plan[sender][seq].Reaches(*l.session)) << "not addressed here: " << frame;
      auto [it, fresh] = lastOf.try_emplace(sender, seq);
      if (!fresh) {
        EXPECT_GT(seq, it->second) << "duplicate or out of order";
        it->second = seq;
      }
      ++written;
    }
    stillQueued += static_cast<std::int64_t>(l.session->Unsent());
  }
  std::int64_t unsent = 0;
  for (const auto& [id, n] : UnsentByClient(log)) unsent += static_cast<std::int64_t>(n);
  // A writer ended by its read side drops what is queued without a line; only then may a
  // counted message be neither written, nor still queued, nor reported unsent.
  const std::int64_t unaccounted = counters.sent.Total() - written - stillQueued - unsent;
  EXPECT_GE(unaccounted, 0);
  std::size_t readSideEnds = 0;
  for (const auto& line : log.Info()) readSideEnds += line.starts_with("Read side closed") ? 1 : 0;
  if (readSideEnds == 0) {
    EXPECT_EQ(unaccounted, 0);
  }
  EXPECT_GT(written, 0);
  EXPECT_EQ(counters.dropped.Total(), CountDropLines(log));
  EXPECT_TRUE(log.Errors().empty()) << ::testing::PrintToString(log.Errors());

  hub.cleanDeadClients();
  EXPECT_EQ(hub.RegisteredSessionCount(), 0);
  runner.Stop();
}

// Fan-outs from several threads against pinging writers over connections that decline or split
// immediate writes, while some clients are disconnected (with and without flush) and sweeps run.
// Every session must get, from each sender, exactly the messages addressed to it that were not
// reported dropped, in order, up to where its disconnect closed it; a disconnected writer may
// leave some unsent, and says how many.
TEST(HubConcurrency, PingingWritersDeliverEveryCountedMessageOnceAndInOrder) {
  Runner runner(2);
  slideshow::HubOptions options;
  options.pingInterval = 2ms;
  slideshow::Hub hub(runner.Executor(), options);
  LogCapture log;
  Counters counters;

  constexpr std::int64_t clients = 24;
  constexpr std::int64_t foodbanks = 3;
  constexpr int senders = 3;
  constexpr int perSender = 1500;
  // Clients disconnected while the fan-outs run; the rest only once they are over.
  const auto closedEarly = [](std::int64_t id) { return id % 3 == 2; };

  std::vector<Live> sessions;
  for (std::int64_t id = 1; id <= clients; ++id) {
    sessions.push_back(OpenLive(runner.Context(), hub, id, id % foodbanks));
  }
  // Pings are under way at every session before the first fan-out.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& l : sessions)
      if (l.Pings() == 0) return false;
    return true;
  }));

  const auto plan = PlanSends(senders, perSender, clients, foodbanks);
  std::vector<std::future<void>> disconnects;  // started by sender 0 as it goes
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      std::int64_t nextClosed = 1;
      for (int i = 0; i < perSender; ++i) {
        ThreadTag() = Body(s, i);
        const Address& to = plan[s][i];
        // The first two senders send once the addressed writers have taken everything queued,
        // so that a message often meets a writer idle or busy with the one before; the last
        // one does not wait and keeps queues filling up.
        if (s < senders - 1) {
          for (const auto& l : sessions) {
            if (!to.Reaches(*l.session)) continue;
            while (l.session->Unsent() > 0 && !l.session->QueueClosed()) {
              std::this_thread::yield();
            }
          }
        }
        hub.sendWSMessage(to.cid, to.fb, to.cid != 0 ? 2 : 4, Body(s, i));
        if (s == 0 && i % 150 == 75) {
          while (nextClosed <= clients && !closedEarly(nextClosed)) ++nextClosed;
          if (nextClosed <= clients) {
            disconnects.push_back(asio::co_spawn(
                runner.Context(), hub.disconnectWSClient(nextClosed, nextClosed % 2 == 0),
                asio::use_future));
            ++nextClosed;
          }
        }
      }
      ThreadTag().clear();
    });
  }
  std::thread sweeper([&] {
    while (!stop.load()) {
      hub.cleanDeadClients();
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  for (auto& d : disconnects) ASSERT_EQ(d.wait_for(60s), std::future_status::ready);
  stop.store(true);
  sweeper.join();

  for (std::int64_t id = 1; id <= clients; ++id) {
    if (!closedEarly(id)) runner.Await(hub.disconnectWSClient(id, id % 2 == 0), 60s);
  }
  for (auto& l : sessions) ASSERT_TRUE(l.end->WaitDone(60s));

  const auto dropsFor = DropsByClient(log);
  const auto unsentFor = UnsentByClient(log);
  std::int64_t delivered = 0, unsent = 0;
  for (const auto& l : sessions) {
    const std::int64_t id = l.session->ClientID();
    SCOPED_TRACE("client " + std::to_string(id));
    EXPECT_FALSE(l.end->Failure());
    EXPECT_EQ(l.session->Unsent(), 0u);  // closed, and the writer dropped the rest

    std::vector<std::vector<int>> got(senders);
    for (const auto& frame : l.Frames()) {
      const auto sent = SenderAndSeq(frame, senders, perSender);
      ASSERT_TRUE(sent.has_value()) << frame;
      got[sent->first].push_back(sent->second);
    }
    const auto drops = dropsFor.contains(id) ? dropsFor.at(id) : std::set<std::string>{};
    std::size_t missing = 0;
    for (int s = 0; s < senders; ++s) {
      std::vector<int> counted;  // addressed here and not reported dropped, in sending order
      for (int i = 0; i < perSender; ++i) {
        if (plan[s][i].Reaches(*l.session) && !drops.contains(Body(s, i))) counted.push_back(i);
      }
      ASSERT_LE(got[s].size(), counted.size()) << "sender " << s;
      const auto diverge = std::mismatch(got[s].begin(), got[s].end(), counted.begin());
      EXPECT_EQ(diverge.first, got[s].end()) << "sender " << s << ": got " << *diverge.first
                                             << " where " << *diverge.second << " was due";
      missing += counted.size() - got[s].size();
    }
    const std::size_t leftUnsent = unsentFor.contains(id) ? unsentFor.at(id) : 0;
    if (closedEarly(id)) {
      // Messages after the close were refused, not counted; the unsent ones are among the rest.
      EXPECT_GE(missing, leftUnsent);
    } else {
      EXPECT_EQ(missing, leftUnsent);
    }
    delivered += static_cast<std::int64_t>(l.Frames().size());
    unsent += static_cast<std::int64_t>(leftUnsent);
  }
  // Every message counted as sent to a session was written there or reported unsent by it.
  EXPECT_EQ(counters.sent.Total(), delivered + unsent);
  EXPECT_EQ(counters.dropped.Total(), CountDropLines(log));
  EXPECT_TRUE(log.Errors().empty()) << ::testing::PrintToString(log.Errors());
  runner.Stop();
}

}  // namespace
