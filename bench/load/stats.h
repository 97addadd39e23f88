// Counting and reporting for the load generator: single-writer counters and histograms that
// other threads may read at any time, the key/value and JSON result blocks, and samples of
// another process's CPU time and memory from /proc.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace load {

using Clock = std::chrono::steady_clock;

// Nanoseconds on the monotonic clock; the same clock stamps publishes and receipts.
inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Written by one thread only (a plain load and store, no locked instruction), read by any.
class Counter {
 public:
  void Add(std::uint64_t n = 1) noexcept {
    v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t Get() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// Log-linear histogram of microseconds: exact below 128, then 64 buckets per power of two
// (under 1.6% error). Single writer, like Counter.
class Histogram {
 public:
  static constexpr int exactBuckets = 128;
  static constexpr int perOctave = 64;
  static constexpr int octaves = 34;
  static constexpr int bucketCount = exactBuckets + octaves * perOctave;

  void Record(std::uint64_t micros) noexcept;
  void Merge(const Histogram& other) noexcept;  // the caller must be this one's only writer

  std::uint64_t Count() const noexcept { return count_.Get(); }
  std::uint64_t Max() const noexcept { return max_.load(std::memory_order_relaxed); }
  // The value at quantile q (0..1), as the middle of its bucket; 0 when empty.
  double Quantile(double q) const noexcept;

 private:
  static int index(std::uint64_t micros) noexcept;
  static double middle(int index) noexcept;

  std::array<Counter, bucketCount> buckets_;
  Counter count_;
  std::atomic<std::uint64_t> max_{0};
};

// Exact quantile of values (sorted in place); 0 for none.
double Quantile(std::vector<std::int64_t>& values, double q);

// One block of results: "key: value" lines, or one JSON object per line with --json.
class Report {
 public:
  using Value = std::variant<std::int64_t, double, std::string>;
  using Fields = std::vector<std::pair<std::string, Value>>;

  Report(std::string phase, bool json) : phase_(std::move(phase)), json_(json) {}

  Report& Add(std::string key, Value value);
  Report& AddInt(std::string key, std::uint64_t value) {
    return Add(std::move(key), static_cast<std::int64_t>(value));
  }
  // Latency fields in milliseconds: <prefix>_p50_ms, _p99_ms, _max_ms.
  Report& AddLatency(const std::string& prefix, const Histogram& h);
  Report& AddItem(std::string listKey, Fields item);

  // Writes the block to standard output and flushes it.
  void Print() const;

 private:
  std::string phase_;
  bool json_;
  Fields fields_;
  std::string listKey_;
  std::vector<Fields> items_;
};

// Progress lines for people, on standard error.
void Note(const std::string& line);

// CPU time and resident memory of a process, from /proc.
struct ProcessSample {
  double cpuSeconds = 0;  // user + system
  std::int64_t rssKiB = 0;
};
std::optional<ProcessSample> SampleProcess(pid_t pid);
// This process's own CPU time.
double SelfCpuSeconds();

}  // namespace load
