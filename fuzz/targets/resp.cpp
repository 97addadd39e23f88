// RESP replies as a Redis server (or whoever sits in its place) sends them, fed in chunks the
// fuzzer chooses; every complete reply then goes through the cluster readers.
//
// Properties: replies and failure do not depend on where the stream is split; every reply
// keeps to the limits; the slot map matches a plain range-by-range reading of the reply; a
// redirect reads back from its own text.
#include <array>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/redis/resp.h"
#include "slots.h"

namespace {

using platform::redis::Reply;
using platform::redis::RespLimits;
using platform::redis::RespParser;
namespace detail = platform::redis::detail;

// Bits 0 and 1 of choice work independently, giving four set-ups; the other bits are ignored. With
// choice 3 a bulk string over 8 bytes is read past, well before the 64-byte maxBulk comes into
// play.
RespLimits limitsFor(std::uint8_t choice) {
  RespLimits limits;  // what the service runs with
  if (choice & 1) {
    // Small enough for short inputs to reach every limit.
    limits.maxLine = 40;
    limits.maxBulk = 64;
    limits.maxElements = 12;
    limits.maxDepth = 3;
    limits.maxReplyBytes = 1024;
  }
  // The subscription reads oversized payloads past instead of failing.
  if (choice & 2) limits.skipBulkOver = (choice & 1) ? 8 : 1024 * 1024;
  return limits;
}

// Deep comparison. Element counts are compared first, so the loop can index both vectors with one
// counter. skippedBytes matters because a skipped bulk string has no text left to tell two lengths
// apart.
bool sameReply(const Reply& a, const Reply& b) {
  if (a.type != b.type || a.integer != b.integer || a.text != b.text ||
      a.skippedBytes != b.skippedBytes || a.elements.size() != b.elements.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    if (!sameReply(a.elements[i], b.elements[i])) return false;
  }
  return true;
}

// depth counts the arrays around r, 0 for a top-level reply. With maxDepth 3, arrays at depths 0,
// 1 and 2 may hold elements, while one at depth 3 must be empty.
void checkLimits(const Reply& r, const RespLimits& limits, std::size_t depth) {
  switch (r.type) {
    case Reply::Type::Status:
    case Reply::Type::Error:
      FUZZ_CHECK(r.text.size() <= limits.maxLine);
      FUZZ_CHECK(r.text.find_first_of("\r\n") == std::string::npos);
      break;
    case Reply::Type::Bulk:
      if (r.skippedBytes > 0) {
        // A skipped payload must have been over the threshold: with skipBulkOver at 8, the
        // shortest is 9 bytes.
        FUZZ_CHECK(r.skippedBytes > limits.skipBulkOver);
        FUZZ_CHECK(r.text.empty());
      } else {
        FUZZ_CHECK(r.text.size() <= limits.maxBulk);
      }
      break;
    case Reply::Type::Array:
      FUZZ_CHECK(depth < limits.maxDepth || r.elements.empty());
      FUZZ_CHECK(r.elements.size() <= limits.maxElements);
      for (const auto& e : r.elements) checkLimits(e, limits, depth + 1);
      break;
    default:
      FUZZ_CHECK(r.elements.empty());
  }
}

struct Run {
  std::vector<Reply> replies;
  bool failed = false;
};

// Seed 0 hands over everything in one call. Any other seed starts a generator whose chunks are 1
// to 17 bytes, and the same seed cuts the same stream the same way, so a failing input replays.
Run feed(const RespLimits& limits, std::string_view bytes, std::uint8_t seed) {
  Run run;
  RespParser parser(limits);
  std::uint32_t state = seed * 2654435761u + 1;
  while (!bytes.empty()) {
    std::size_t n = bytes.size();
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      n = std::min<std::size_t>(bytes.size(), 1 + (state >> 16) % 17);
    }
    auto fed = parser.Feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
    while (parser.HasReply()) run.replies.push_back(parser.TakeReply());
    // Replies completed ahead of the bad bytes were taken just above, before this test. Leaving
    // first would lose them when they share a chunk with the error, and the result would depend on
    // the split.
    if (!fed) {
      FUZZ_CHECK(parser.Failed());
      // Failure is final: even a well-formed reply is refused afterwards.
      FUZZ_CHECK(!parser.Feed("+OK\r\n"));
      run.failed = true;
      break;
    }
  }
  return run;
}

// Reads a node as host, then port, ignoring further elements. An empty or "?" host stands for the
// host that was asked; a wrong type or a port outside 1 to 65535 gives nullopt.
std::optional<std::string> addressOf(const Reply& node, const std::string& queriedHost) {
  if (node.type != Reply::Type::Array || node.elements.size() < 2) return std::nullopt;
  const Reply& host = node.elements[0];
  const Reply& port = node.elements[1];
  if (host.type != Reply::Type::Bulk || port.type != Reply::Type::Integer || port.integer < 1 ||
      port.integer > 65535) {
    return std::nullopt;
  }
  std::string h = host.text.empty() || host.text == "?" ? queriedHost : host.text;
  return detail::JoinHostPort(h, port.integer);
}

// The slot map read one range at a time, each later range overwriting earlier ones.
void checkSlots(const Reply& reply) {
  const std::string queried = "10.1.2.3";
  auto map = detail::ParseClusterSlots(reply, queried);
  if (!map) return;
  FUZZ_CHECK(reply.type == Reply::Type::Array);
  std::vector<std::optional<std::string>> expected(detail::SlotCount);
  for (const Reply& range : reply.elements) {
    FUZZ_CHECK(range.type == Reply::Type::Array && range.elements.size() >= 3);
    const auto primary = addressOf(range.elements[2], queried);
    FUZZ_CHECK(primary.has_value());
    // Both ends are inclusive, so 0 to 5460 fills 5461 slots.
    for (std::int64_t s = range.elements[0].integer; s <= range.elements[1].integer; ++s) {
      FUZZ_CHECK(s >= 0 && s < static_cast<std::int64_t>(detail::SlotCount));
      expected[static_cast<std::size_t>(s)] = *primary;
    }
  }
  // An accepted map has at least one shard, so an empty array must have been refused. There may be
  // fewer shards than ranges, but not more.
  FUZZ_CHECK(!map->shards.empty() && map->shards.size() <= reply.elements.size());
  for (std::size_t s = 0; s < detail::SlotCount; ++s) {
    const auto* shard = map->ForSlot(static_cast<std::uint16_t>(s));
    FUZZ_CHECK((shard == nullptr) == !expected[s].has_value());
    if (shard != nullptr) FUZZ_CHECK(shard->primary == *expected[s]);
  }
}

void checkRedirect(const std::string& text) {
  for (const std::string from : {"10.0.0.9:7000", "[fe80::1]:7001"}) {
    auto r = detail::ParseRedirect(text, from);
    if (!r) continue;
    FUZZ_CHECK(r->slot < detail::SlotCount);
    FUZZ_CHECK(!r->address.empty());
    FUZZ_CHECK(r->address.front() != ':');
    const std::string again =
        (r->ask ? "ASK " : "MOVED ") + std::to_string(r->slot) + " " + r->address;
    // The address now carries its own host, so this sender must not show up in the result; if it
    // did, the comparison below would fail.
    auto back = detail::ParseRedirect(again, "unused:1");
    FUZZ_CHECK(back && back->ask == r->ask && back->slot == r->slot && back->address == r->address);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const RespLimits limits = limitsFor(in.Byte());
  const std::uint8_t seed = in.Byte();
  const std::string_view bytes = in.Rest();

  Run chunked = feed(limits, bytes, seed);
  // The unsplit run is the reference. Once the two runs agree, checking its replies covers both.
  Run whole = feed(limits, bytes, 0);
  FUZZ_CHECK(chunked.failed == whole.failed);
  FUZZ_CHECK(chunked.replies.size() == whole.replies.size());
  for (std::size_t i = 0; i < whole.replies.size(); ++i) {
    FUZZ_CHECK(sameReply(chunked.replies[i], whole.replies[i]));
  }

  for (const Reply& reply : whole.replies) {
    checkLimits(reply, limits, 0);
    checkSlots(reply);
    if (reply.type == Reply::Type::Error || reply.type == Reply::Type::Status ||
        reply.type == Reply::Type::Bulk) {
      checkRedirect(reply.text);
    }
  }
  return 0;
}
