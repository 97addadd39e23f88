/*
 * Computes the cluster slot of a key, and builds and corrects the table saying which shard serves
 * each slot. A CLUSTER SLOTS reply is turned into a whole SlotMap, Move repoints a single slot in
 * it, and the text of a MOVED or ASK error is read into a Redirect. Slots refer to shards by
 * index, so Move only ever appends to the shard list. Nodes are matched by comparing their address
 * strings.
 */
#include "slots.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace platform::redis {

namespace {

// CRC16-CCITT (XMODEM): polynomial 0x1021, initial value 0, as Redis Cluster uses.
constexpr std::array<std::uint16_t, 256> makeCrcTable() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    // One step per bit of the byte, with the polynomial mixed in when a set top bit is shifted
    // out. Entry 1 starts as 0x0100, reaches 0x8000 after seven shifts and ends as 0x1021 after
    // the eighth.
    for (int b = 0; b < 8; ++b)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    t[i] = crc;
  }
  return t;
}
constexpr auto CrcTable = makeCrcTable();

std::uint16_t crc16(std::string_view s) noexcept {
  std::uint16_t crc = 0;
  for (unsigned char c : s)
    crc = static_cast<std::uint16_t>((crc << 8) ^ CrcTable[((crc >> 8) ^ c) & 0xFF]);
  return crc;
}

}  // namespace

// Keys that share a braced part share a slot: "{user1}.a" and "{user1}.b" both hash "user1", while
// "{}x" is hashed whole.
std::uint16_t KeySlot(std::string_view key) noexcept {
  // Only the part between the first "{" and the next "}" counts, when that part is not empty.
  if (auto open = key.find('{'); open != std::string_view::npos) {
    // The first closing brace after the opening one ends the part, so "a{{b}}" hashes "{b".
    auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1)
      key = key.substr(open + 1, close - open - 1);
  }
  return static_cast<std::uint16_t>(crc16(key) % detail::SlotCount);
}

namespace detail {

std::string JoinHostPort(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string HostOf(const std::string& address) {
  // The last colon is the one before the port, since an IPv6 host has colons of its own. Such a
  // host must therefore come with a port, or its last group would be cut off.
  auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

void SlotMap::Move(std::uint16_t slot, const std::string& address) {
  std::size_t i = 0;
  while (i < shards.size() && shards[i].primary != address) ++i;
  // A primary not yet in the map becomes a new shard with no known replicas. The former owner
  // stays in the list even if no slot points to it any more, which keeps the other indexes valid.
  if (i == shards.size()) shards.push_back(Shard{address, {}});
  owner[slot % SlotCount] = static_cast<std::uint16_t>(i);
}

// Linear in the size of the reply: shards and replicas are found through hash sets, and each
// slot is written once however much the ranges overlap (a later range wins, as if applied in
// order).
Result<SlotMap> ParseClusterSlots(const Reply& reply, const std::string& queriedHost) {
  auto bad = [] { return Fail("redis: malformed CLUSTER SLOTS reply", ErrorKind::Protocol); };
  if (reply.type != Reply::Type::Array) return bad();
  // Each range adds at most one shard, so this limit also keeps shard indexes within 16 bits and
  // below None.
  if (reply.elements.size() > SlotCount)
    return Fail("redis: CLUSTER SLOTS reply has more than " + std::to_string(SlotCount) + " ranges",
                ErrorKind::Protocol);
  SlotMap map;
  // Gives nothing for a malformed node, which makes the whole reply malformed; elements after the
  // host and port are ignored.
  auto nodeAddress = [&](const Reply& node) -> std::optional<std::string> {
    if (node.type != Reply::Type::Array || node.elements.size() < 2) return std::nullopt;
    const auto& host = node.elements[0];
    const auto& port = node.elements[1];
    if (host.type != Reply::Type::Bulk || port.type != Reply::Type::Integer || port.integer <= 0 ||
        port.integer > 65535)
      return std::nullopt;
    // "?" and "" both mean the node does not know its own endpoint.
    const std::string& h = host.text.empty() || host.text == "?" ? queriedHost : host.text;
    return JoinHostPort(h, port.integer);
  };
  struct Range {
    std::size_t from, to;
    std::uint16_t shard;
  };
  std::vector<Range> ranges;
  ranges.reserve(reply.elements.size());
  std::unordered_map<std::string, std::uint16_t> shardByPrimary;
  std::vector<std::unordered_set<std::string>> replicaSets;
  for (const auto& range : reply.elements) {
    if (range.type != Reply::Type::Array || range.elements.size() < 3) return bad();
    const auto& from = range.elements[0];
    const auto& to = range.elements[1];
    if (from.type != Reply::Type::Integer || to.type != Reply::Type::Integer || from.integer < 0 ||
        to.integer < from.integer || to.integer >= static_cast<std::int64_t>(SlotCount))
      return bad();
    auto primary = nodeAddress(range.elements[2]);
    if (!primary) return bad();
    // Ranges of one shard share the entry, which lists every replica any range names.
    auto [it, added] =
        shardByPrimary.try_emplace(*primary, static_cast<std::uint16_t>(map.shards.size()));
    // Both lists grow together, so one index serves the shard and its set of replicas.
    if (added) {
      map.shards.push_back(Shard{*primary, {}});
      replicaSets.emplace_back();
    }
    // This reference holds for the current range only, as a later push_back may move the shards.
    Shard& shard = map.shards[it->second];
    for (std::size_t i = 3; i < range.elements.size(); ++i) {
      auto replica = nodeAddress(range.elements[i]);
      if (!replica) return bad();
      if (replicaSets[it->second].insert(*replica).second)
        shard.replicas.push_back(std::move(*replica));
    }
    ranges.push_back({static_cast<std::size_t>(from.integer),
                      static_cast<std::size_t>(to.integer), it->second});
  }
  if (map.shards.empty()) return Fail("redis: the cluster serves no slots", ErrorKind::Other);

  // Latest range first; next[s] leads to the first slot at or after s not yet written.
  std::vector<std::uint16_t> next(SlotCount + 1);
  // The extra entry at SlotCount is never written and so stays free: a search past slot 16383 ends
  // there, beyond the end of any range.
  for (std::size_t s = 0; s <= SlotCount; ++s) next[s] = static_cast<std::uint16_t>(s);
  // Follows the links to a free slot, then points every entry it passed straight at that slot, so
  // later searches are short.
  auto firstFree = [&](std::size_t s) {
    std::size_t root = s;
    while (next[root] != root) root = next[root];
    while (next[s] != root) s = std::exchange(next[s], static_cast<std::uint16_t>(root));
    return root;
  };
  for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
    // Take ranges 0-5 and then 4-9. The pass writes 4-9 first; for 0-5 it writes 0 to 3, then the
    // search from 4 gives 10, which is past 5, and the loop ends.
    for (std::size_t s = firstFree(r->from); s <= r->to; s = firstFree(s + 1)) {
      map.owner[s] = r->shard;
      next[s] = static_cast<std::uint16_t>(s + 1);
    }
  }
  return map;
}

std::optional<Redirect> ParseRedirect(const std::string& error, const std::string& fromAddress) {
  std::string_view e(error);
  Redirect r;
  if (e.starts_with("MOVED "))
    e.remove_prefix(6);
  else if (e.starts_with("ASK ")) {
    e.remove_prefix(4);
    r.ask = true;
  } else
    return std::nullopt;
  auto space = e.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  unsigned slot = 0;
  // Parsing must stop exactly at the space, so a slot such as "12a" is refused, as is one of 16384
  // or more.
  auto [end, ec] = std::from_chars(e.data(), e.data() + space, slot);
  if (ec != std::errc() || end != e.data() + space || slot >= SlotCount) return std::nullopt;
  r.slot = static_cast<std::uint16_t>(slot);
  std::string address(e.substr(space + 1));
  if (address.empty()) return std::nullopt;
  if (address.front() == ':') {
    // A reply with ":6380" from node "db1:6379" becomes "db1:6380". HostOf strips the brackets of
    // an IPv6 host, so they are put back.
    std::string host = HostOf(fromAddress);
    address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + address;
  }
  r.address = std::move(address);
  return r;
}

}  // namespace detail
}  // namespace platform::redis
