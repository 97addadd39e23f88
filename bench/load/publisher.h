// Publishes load events on the relay channel, stamped with the monotonic time at which each
// PUBLISH is sent. The Redis client runs on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"

namespace load {

class Publisher {
 public:
  // `address` "host:port" for a plain local server; empty: the service's Redis settings from
  // the environment (redisAddr, redisClusterAddrs, redisUser, redisPass, redisDB, skipTLS).
  static platform::Result<std::unique_ptr<Publisher>> Create(const std::string& address);
  ~Publisher();

  // Checks that Redis answers.
  platform::Result<> Ping();

  // Publishes event `seq` to every client of the food bank and waits for Redis's answer.
  // Returns the publish time (ns, monotonic).
  platform::Result<std::int64_t> Publish(std::int64_t type, std::int64_t foodbank,
                                         std::uint64_t seq, std::size_t messageBytes);
  // The same without waiting; Completed() and Failed() count the answers.
  void PublishAsync(std::int64_t type, std::int64_t foodbank, std::uint64_t seq,
                    std::size_t messageBytes);
  std::uint64_t Completed() const { return completed_.load(); }
  std::uint64_t Failed() const { return failed_.load(); }
  std::string FirstError() const;

  struct Impl;

 private:
  explicit Publisher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint64_t> completed_{0};
  std::atomic<std::uint64_t> failed_{0};
};

}  // namespace load
