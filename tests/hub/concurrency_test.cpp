// Fan-outs, registrations, disconnects and sweeps all at once, with every writer running: no
// deadlock, and every counted message is either written once, in order, or still queued.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <map>
#include <random>

#include "hub_test_util.h"

namespace {

using namespace hubtest;

struct Live {
  TestSession t;
  std::shared_ptr<WriterLog> writer;
};

TEST(HubConcurrency, FanOutsRegistrationsDisconnectsAndSweepsTogether) {
  Runner runner(2);  // first in, last out: the sessions' timers go before the context
  HubState hub;
  LogCapture log;
  Counters counters;

  std::mutex allMutex;
  std::vector<Live> all;
  auto open = [&](std::int64_t clientID, std::int64_t foodbankID) {
    auto strand = asio::make_strand(runner.Context());
    auto t = MakeSession(strand, clientID, foodbankID);
    auto writer = StartWriter(strand, t.session);
    slideshow::registerSession(t.session);
    std::lock_guard lock(allMutex);
    all.push_back({t, writer});
  };
  constexpr int clients = 40;
  constexpr int foodbanks = 4;
  for (int id = 1; id <= clients; ++id) open(id, id % foodbanks);

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  constexpr int senders = 3;
  constexpr int perSender = 3000;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([s] {
      std::mt19937 rng(s);
      for (int i = 0; i < perSender; ++i) {
        const std::string body = std::to_string(s) + ":" + std::to_string(i);
        if (i % 3 == 0) {
          slideshow::sendWSMessage(1 + rng() % clients, 0, 2, body);
        } else {
          slideshow::sendWSMessage(0, rng() % foodbanks, 4, body);
        }
      }
    });
  }
  threads.emplace_back([&] {  // new sessions of existing and new clients
    for (int i = 0; i < 200 && !stop.load(); ++i) open(1 + i % (clients + 10), i % foodbanks);
  });
  threads.emplace_back([&] {  // sweeps
    while (!stop.load()) {
      slideshow::cleanDeadClients();
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {  // read side closing now and then
    std::mt19937 rng(99);
    for (int i = 0; i < 50; ++i) {
      std::shared_ptr<slideshow::SlideshowConnection> s;
      {
        std::lock_guard lock(allMutex);
        s = all[rng() % all.size()].t.session;
      }
      s->ReadClosed.Raise();
      std::this_thread::yield();
    }
  });
  std::vector<std::future<void>> disconnects;
  for (int i = 0; i < 30; ++i) {
    disconnects.push_back(asio::co_spawn(
        runner.Context(), slideshow::disconnectWSClient(1 + (i * 7) % clients, i % 2 == 0),
        asio::use_future));
  }

  for (std::size_t i = 0; i < static_cast<std::size_t>(senders); ++i) threads[i].join();
  for (auto& d : disconnects) ASSERT_EQ(d.wait_for(60s), std::future_status::ready);
  stop.store(true);
  for (std::size_t i = senders; i < threads.size(); ++i) threads[i].join();

  // End every writer still running, then compare what was counted with what arrived.
  std::vector<Live> sessions;
  {
    std::lock_guard lock(allMutex);
    sessions = all;
  }
  for (auto& l : sessions) l.t.session->ReadClosed.Raise();
  for (auto& l : sessions) ASSERT_TRUE(Eventually([&] { return l.writer->done.load(); }));

  std::int64_t written = 0, stillQueued = 0;
  for (auto& l : sessions) {
    std::map<int, int> lastOf;
    for (const auto& frame : l.t.Frames()) {
      auto m = slideshow::DecodeWSMessage(frame);
      ASSERT_TRUE(m.has_value());
      const int sender = std::stoi(m->Body.substr(0, m->Body.find(':')));
      const int seq = std::stoi(m->Body.substr(m->Body.find(':') + 1));
      auto [it, fresh] = lastOf.try_emplace(sender, seq);
      if (!fresh) {
        EXPECT_GT(seq, it->second)
            << "duplicate or out of order at client " << l.t.session->ClientID();
        it->second = seq;
      }
      ++written;
    }
    stillQueued += static_cast<std::int64_t>(l.t.session->WriteThread.Size());
  }
  EXPECT_EQ(counters.sent.Total(), written + stillQueued);
  EXPECT_GT(written, 0);

  const auto dropLines = [&] {
    std::int64_t n = 0;
    for (const auto& line : log.Info()) n += line.ends_with("is full! Dropping message!") ? 1 : 0;
    return n;
  }();
  EXPECT_EQ(counters.dropped.Total(), dropLines);

  slideshow::cleanDeadClients();
  EXPECT_EQ(slideshow::registeredSessionCount(), 0);
  runner.Stop();
}

}  // namespace
