// A small stand-in for the service's WebSocket side, for testing the client tools: token
// admission with the service's statuses, sessions that greet, ping, close or drop as told,
// and (optionally) relay events from Redis delivered to the sessions of the addressed food
// bank through bounded per-session queues.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tools::testing {

struct TestServiceOptions {
  std::map<std::string, std::int64_t> tokens;  // admitted token -> food bank
  std::map<std::string, int> refuse;           // token -> HTTP status to answer
  std::vector<std::string> greeting;           // text frames sent to each new session
  std::chrono::milliseconds pingEvery{0};      // 0: no pings
  enum class End { Stay, CloseFrame, Drop } end = End::Stay;
  std::chrono::milliseconds endAfter{0};
  std::uint16_t closeCode = 1000;
  std::string closeReason;
  std::string relayRedis;  // "host:port": deliver relay events from this Redis
};

class TestService {
 public:
  explicit TestService(TestServiceOptions options);
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  int Port() const;
  std::string Url() const;  // ws://127.0.0.1:PORT/slideshow/connect

  // Text frames clients sent, in arrival order.
  std::vector<std::string> Received() const;
  bool WaitReceived(std::size_t count, std::chrono::milliseconds timeout) const;
  std::size_t Pongs() const;
  bool WaitPongs(std::size_t count, std::chrono::milliseconds timeout) const;
  // Close frames clients sent.
  std::size_t ClientCloses() const;
  bool WaitClientCloses(std::size_t count, std::chrono::milliseconds timeout) const;
  // Origin header of each upgrade request ("" when none).
  std::vector<std::string> Origins() const;
  std::size_t Admitted() const;  // sessions upgraded so far
  std::size_t Open() const;      // sessions open now
  bool WaitAdmitted(std::size_t count, std::chrono::milliseconds timeout) const;
  bool WaitOpen(std::size_t count, std::chrono::milliseconds timeout) const;
  std::size_t Dropped() const;  // relay messages dropped on full session queues

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tools::testing
