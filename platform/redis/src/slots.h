// The cluster's slot map as CLUSTER SLOTS reports it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/redis/client.h"

namespace platform::redis::detail {

inline constexpr std::size_t SlotCount = 16384;

struct Shard {
  std::string primary;
  std::vector<std::string> replicas;
};

struct SlotMap {
  static constexpr std::uint16_t None = 0xFFFF;

  std::vector<Shard> shards;
  std::array<std::uint16_t, SlotCount> owner;  // index into shards, or None

  SlotMap() { owner.fill(None); }
  const Shard* ForSlot(std::uint16_t slot) const {
    auto i = owner[slot % SlotCount];
    return i == None ? nullptr : &shards[i];
  }
  // Points `slot` at `address`, as a MOVED reply says, until the next full refresh.
  void Move(std::uint16_t slot, const std::string& address);
};

// `queriedHost` stands in for the empty host a node reports for itself.
Result<SlotMap> ParseClusterSlots(const Reply& reply, const std::string& queriedHost);

// "host:port", with IPv6 hosts in brackets.
std::string JoinHostPort(const std::string& host, std::int64_t port);
// The host part of "host:port" / "[v6]:port".
std::string HostOf(const std::string& address);

struct Redirect {
  bool ask = false;  // ASK: this command only; MOVED: the slot has a new owner
  std::uint16_t slot = 0;
  std::string address;
};
// Reads "MOVED <slot> <host:port>" or "ASK <slot> <host:port>"; an empty host means the
// node that answered (`fromAddress`).
std::optional<Redirect> ParseRedirect(const std::string& error, const std::string& fromAddress);

}  // namespace platform::redis::detail
