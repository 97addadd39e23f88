// The relay side of the hub and session tests, on a real Redis: a watcher of what is
// published on the relay channel, and the hub's dispatch loop run until the test stops it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hub/hub_test_util.h"
#include "platform/redis/client.h"
#include "redis/redis_const.h"
#include "support/redis_server.h"

namespace slideshow::testing {

// Subscribers of the relay channel on `server`.
inline int RelaySubscribers(const test_support::RedisServer& server) {
  // PUBSUB NUMSUB answers the channel, then its count.
  const std::string out = server.Cli({"PUBSUB", "NUMSUB", slideshow::redis::RelayChannel});
  const auto nl = out.find('\n');
  return nl == std::string::npos ? 0 : std::atoi(out.c_str() + nl + 1);
}

inline void PublishOnRelay(const test_support::RedisServer& server, const std::string& payload) {
  server.Cli({"PUBLISH", slideshow::redis::RelayChannel, payload});
}

// The status event the service publishes for a display.
inline std::string StatusEvent(std::int64_t clientID, std::int64_t foodbankID, int status) {
  const std::string id = std::to_string(clientID);
  return R"({"clientID":)" + id + R"(,"fbID":)" + std::to_string(foodbankID) +
         R"(,"msg":{"EventType":1,"Message":"{\"client_id\":)" + id + R"(,\"status\":)" +
         std::to_string(status) + R"(}"}})";
}

// A second subscriber that collects what is published on the relay.
class RelayWatch {
 public:
  RelayWatch(Runner& runner, const test_support::RedisServer& server) {
    platform::redis::Options options;
    options.addresses = {server.Address()};
    auto client = platform::redis::NewClient(runner.Executor(), options);
    if (!client) throw std::runtime_error(client.error().Text());
    client_ = *client;
    sub_ = client_->Subscribe(slideshow::redis::RelayChannel, 200);
    auto confirmed = runner.Await(sub_->WaitConfirmed(1, 10s));
    if (!confirmed) throw std::runtime_error(confirmed.error().Text());
  }
  ~RelayWatch() {
    sub_->Close();
    client_->Close();
  }
  RelayWatch(const RelayWatch&) = delete;
  RelayWatch& operator=(const RelayWatch&) = delete;

  // Waits until `payload` has been published (true) or the wait ends.
  bool WaitFor(const std::string& payload, std::chrono::milliseconds limit = 20s) {
    return Eventually(
        [&] {
          drain();
          for (const auto& p : seen_)
            if (p == payload) return true;
          return false;
        },
        limit);
  }
  // Everything published so far, oldest first.
  std::vector<std::string> Seen() {
    drain();
    return seen_;
  }

 private:
  void drain() {
    while (auto m = sub_->TryReceive()) seen_.push_back(m->payload);
  }

  std::shared_ptr<platform::redis::Client> client_;
  std::shared_ptr<platform::redis::Subscription> sub_;
  std::vector<std::string> seen_;
};

// The hub's dispatch loop with the production relay operations, on the relay of `server`.
class DispatchLoop {
 public:
  DispatchLoop(Runner& runner, const test_support::RedisServer& server)
      : runner_(runner), server_(server) {}
  ~DispatchLoop() { Stop(); }
  DispatchLoop(const DispatchLoop&) = delete;
  DispatchLoop& operator=(const DispatchLoop&) = delete;

  // Starts the loop and waits until its subscription is live on the server.
  void Start(slideshow::Hub& hub) {
    const int before = RelaySubscribers(server_);
    hub_ = &hub;
    loop_ =
        asio::co_spawn(runner_.Context(), hub.websocketLoop(slideshow::DefaultDispatchOptions()),
                       asio::use_future);
    ASSERT_TRUE(Eventually([&] { return RelaySubscribers(server_) > before; }))
        << "loop never subscribed";
  }
  // Stops the loop (a published message wakes it) and waits until it has returned.
  void Stop() {
    if (!loop_.valid()) return;
    hub_->Stop();
    PublishOnRelay(server_, "wake up");
    ASSERT_EQ(loop_.wait_for(20s), std::future_status::ready);
    loop_.get();
  }

 private:
  Runner& runner_;
  const test_support::RedisServer& server_;
  slideshow::Hub* hub_ = nullptr;
  std::future<void> loop_;
};

}  // namespace slideshow::testing
