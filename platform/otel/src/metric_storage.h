// Where instruments keep their measurements until the reader collects them: one storage per
// instrument, keyed by attribute set, bounded by the cardinality limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/otel/meter_provider.h"
#include "platform/otel/metrics.h"

namespace platform::otel::detail {

// A measurement's attribute set in canonical form (sorted by key, a later duplicate key
// winning) and its unambiguous encoding, the key of the storages' maps. Built without copying
// the attributes, in a buffer of the calling thread; valid until the thread builds the next.
class AttributeKey {
 public:
  explicit AttributeKey(const Attributes& attributes);
  AttributeKey(const AttributeKey&) = delete;
  AttributeKey& operator=(const AttributeKey&) = delete;

  const std::string& Encoded() const noexcept;
  Attributes Copy() const;
};

// {otel.metric.overflow=true}: where measurements go once the limit is reached, and its key.
const Attributes& OverflowAttributes();
const std::string& OverflowKey();

class SumStorage {
 public:
  SumStorage(Temporality temporality, std::size_t cardinalityLimit, Timestamp created);

  void Add(std::int64_t value) noexcept {
    plain_.fetch_add(value, std::memory_order_relaxed);
    if (!plainUsed_.load(std::memory_order_relaxed))
      plainUsed_.store(true, std::memory_order_relaxed);
  }
  void Add(std::int64_t value, const Attributes& attributes) noexcept;

  Temporality GetTemporality() const noexcept { return temporality_; }
  // Appends the points of this collection; with delta temporality, starts the next interval.
  void Collect(Timestamp now, std::vector<NumberPoint>& out);

 private:
  struct point {
    Attributes attributes;
    std::int64_t value = 0;
  };

  const Temporality temporality_;
  const std::size_t limit_;
  const Timestamp created_;
  std::atomic<std::int64_t> plain_{0};
  std::atomic<bool> plainUsed_{false};
  std::mutex mu_;
  std::unordered_map<std::string, point> points_;
  Timestamp lastCollect_;
};

class HistogramStorage {
 public:
  HistogramStorage(Temporality temporality, std::vector<double> boundaries,
                   std::size_t cardinalityLimit, Timestamp created);

  void Record(double value) noexcept;
  void Record(double value, const Attributes& attributes) noexcept;

  Temporality GetTemporality() const noexcept { return temporality_; }
  const std::vector<double>& Boundaries() const noexcept { return boundaries_; }
  void Collect(Timestamp now, std::vector<HistogramPoint>& out);

 private:
  struct point {
    Attributes attributes;
    std::uint64_t count = 0;
    double sum = 0;
    double min = 0;
    double max = 0;
    std::vector<std::uint64_t> buckets;
  };

  std::size_t bucketOf(double value) const noexcept;
  void add(point& p, std::size_t bucket, double value) noexcept;
  HistogramPoint toData(const point& p, Timestamp start, Timestamp now) const;

  const Temporality temporality_;
  const std::vector<double> boundaries_;
  const std::size_t limit_;
  const Timestamp created_;
  std::mutex mu_;
  bool plainUsed_ = false;
  point plain_;
  std::unordered_map<std::string, point> points_;
  Timestamp lastCollect_;
};

class GaugeStorage {
 public:
  GaugeStorage(GaugeCallback callback, std::size_t cardinalityLimit);

  void Unregister() noexcept;
  // Runs the callback; the last value per attribute set.
  void Collect(Timestamp now, std::vector<NumberPoint>& out);

 private:
  std::mutex mu_;  // held while the callback runs, so Unregister waits for it
  GaugeCallback callback_;
  const std::size_t limit_;
};

}  // namespace platform::otel::detail
