// What the load generator's sessions share besides sockets: the token file, the text that
// carries an event's sequence number and publish time, and the per-event delivery records.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace load {

struct TokenEntry {
  std::string token;
  std::int64_t foodbank = 0;
  std::uint32_t foodbankIndex = 0;  // position in TokenFile::foodbanks
};

struct TokenFile {
  std::vector<TokenEntry> tokens;
  std::vector<std::int64_t> foodbanks;  // distinct, in order of appearance
};

// Lines "TOKEN [FOODBANK]"; blank lines and lines starting with # are skipped. A line without a
// food bank gets `defaultFoodbank`.
platform::Result<TokenFile> ReadTokenFile(const std::string& path, std::int64_t defaultFoodbank);

// The text of a load event's Message: "L<seq>:<publish ns>:" padded with 'x' to `bytes`.
std::string EventMessage(std::uint64_t seq, std::int64_t publishNs, std::size_t bytes);
// Finds that text in a client frame ({"messageType":N,"body":"L..."}) without allocating.
bool ParseEventFrame(std::string_view frame, std::uint64_t& seq, std::int64_t& publishNs);

// Delivery records of the published events, shared by every shard.
class EventBook {
 public:
  // `latencySlots`: receipts per event whose exact latency is kept (0: only counts).
  EventBook(std::size_t maxEvents, std::size_t latencySlots);

  struct Record {
    std::atomic<std::int64_t> expected{0};  // receivers when it was published
    std::atomic<std::uint32_t> received{0};
    std::atomic<std::uint32_t> written{0};  // latencies stored (after received)
    std::atomic<std::int64_t> lastNs{0};    // latest receipt
    std::atomic<std::int64_t> publishNs{0};  // as the frames carry it
  };

  std::size_t Size() const noexcept { return size_; }
  Record& At(std::size_t seq) noexcept { return records_[seq]; }
  // Receive path; false for a sequence number outside the book.
  bool Receive(std::uint64_t seq, std::int64_t publishNs, std::int64_t nowNs) noexcept;
  // The exact latencies (ns) stored for seq so far.
  std::vector<std::int64_t> Latencies(std::size_t seq) const;

 private:
  std::size_t size_;
  std::size_t slots_;
  std::unique_ptr<Record[]> records_;
  std::unique_ptr<std::atomic<std::int64_t>[]> latencies_;
};

}  // namespace load
