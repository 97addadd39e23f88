/*
 * Holds the load generator's shared bookkeeping around events. A token file becomes a token list
 * in which each entry also carries the position of its food bank, so per-food-bank counters can
 * live in plain arrays. The publish time travels inside the message text, so a receiver can work
 * out the latency from the frame alone. EventBook collects those receipts from several threads
 * using atomics instead of a lock.
 */
#include "events.h"

#include <fmt/format.h>
#include <charconv>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "cli_args.h"

namespace load {

platform::Result<TokenFile> ReadTokenFile(const std::string& path, std::int64_t defaultFoodbank) {
  std::ifstream in(path);
  if (!in) return platform::Fail("cannot open the token file " + path);
  TokenFile out;
  std::unordered_map<std::int64_t, std::uint32_t> index;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream fields(line);
    std::string token, foodbank, extra;
    if (!(fields >> token) || token.starts_with('#')) continue;
    std::int64_t fb = defaultFoodbank;
    if (fields >> foodbank) {
      auto parsed = tools::ParseInt(foodbank);
      if (!parsed) {
        return platform::Fail(
            fmt::format("{} line {}: food bank: {}", path, number, parsed.error().message));
      }
      fb = *parsed;
    }
    if (fields >> extra) {
      return platform::Fail(
          fmt::format("{} line {}: expected TOKEN [FOODBANK], found more", path, number));
    }
    // The candidate position is the list's current size, and emplace keeps the older entry when
    // the food bank is already known. With default 7, the lines "a", "b 9" and "c 7" give
    // foodbanks {7, 9} and indexes 0, 1, 0.
    auto [it, added] = index.emplace(fb, static_cast<std::uint32_t>(out.foodbanks.size()));
    if (added) out.foodbanks.push_back(fb);
    out.tokens.push_back({std::move(token), fb, it->second});
  }
  if (in.bad()) return platform::Fail("cannot read the token file " + path);
  if (out.tokens.empty()) return platform::Fail("the token file " + path + " holds no token");
  return out;
}

std::string EventMessage(std::uint64_t seq, std::int64_t publishNs, std::size_t bytes) {
  std::string text = fmt::format("L{}:{}:", seq, publishNs);
  // A target smaller than the prefix leaves the prefix whole. For seq 5, time 123 and 12 bytes,
  // "L5:123:" has 7 characters and gets five 'x'.
  if (text.size() < bytes) text.append(bytes - text.size(), 'x');
  return text;
}

bool ParseEventFrame(std::string_view frame, std::uint64_t& seq, std::int64_t& publishNs) {
  constexpr std::string_view marker = "\"body\":\"L";
  const auto at = frame.find(marker);
  if (at == std::string_view::npos) return false;
  const char* p = frame.data() + at + marker.size();
  const char* end = frame.data() + frame.size();
  auto [afterSeq, ec1] = std::from_chars(p, end, seq);
  // The colon must follow, so a number cut off by the end of the frame is rejected. On false, seq
  // may already have been overwritten.
  if (ec1 != std::errc() || afterSeq == end || *afterSeq != ':') return false;
  auto [afterNs, ec2] = std::from_chars(afterSeq + 1, end, publishNs);
  return ec2 == std::errc() && afterNs != end && *afterNs == ':';
}

EventBook::EventBook(std::size_t maxEvents, std::size_t latencySlots)
    : size_(maxEvents), slots_(latencySlots), records_(new Record[maxEvents]) {
  if (slots_ > 0) {
    latencies_.reset(new std::atomic<std::int64_t>[size_ * slots_]);
    // -1 marks a slot without a receipt, which Latencies skips.
    for (std::size_t i = 0; i < size_ * slots_; ++i) {
      latencies_[i].store(-1, std::memory_order_relaxed);
    }
  }
}

bool EventBook::Receive(std::uint64_t seq, std::int64_t publishNs, std::int64_t nowNs) noexcept {
  if (seq >= size_) return false;
  Record& r = records_[seq];
  r.publishNs.store(publishNs, std::memory_order_relaxed);
  // The old count gives each receipt a slot of its own, so threads never share one. With 4 slots,
  // the third receipt of seq 2 goes to index 2 * 4 + 2 = 10; a fifth is only counted.
  const std::uint32_t slot = r.received.fetch_add(1, std::memory_order_relaxed);
  if (slot < slots_) {
    latencies_[seq * slots_ + slot].store(nowNs - publishNs, std::memory_order_relaxed);
    r.written.fetch_add(1, std::memory_order_release);
  }
  std::int64_t last = r.lastNs.load(std::memory_order_relaxed);
  // A failed exchange reloads last, so the loop ends once this time or a later one is stored.
  while (nowNs > last && !r.lastNs.compare_exchange_weak(last, nowNs, std::memory_order_relaxed)) {
  }
  return true;
}

std::vector<std::int64_t> EventBook::Latencies(std::size_t seq) const {
  std::vector<std::int64_t> out;
  if (seq >= size_ || slots_ == 0) return out;
  // The value is not needed: the acquire pairs with the release in Receive and makes the latencies
  // counted so far visible to the relaxed loads below.
  records_[seq].written.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < slots_; ++i) {
    const std::int64_t v = latencies_[seq * slots_ + i].load(std::memory_order_relaxed);
    if (v >= 0) out.push_back(v);
  }
  return out;
}

}  // namespace load
