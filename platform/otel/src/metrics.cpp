// The instruments' front ends, their storages, the no-op provider and the process-wide one.
#include "platform/otel/metrics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>

#include "metric_storage.h"
#include "platform/otel/error_handler.h"

namespace platform::otel {

namespace detail {
namespace {

// Bytes go in with the machine's own order and width, so an encoding has meaning within this
// process and is unfit for storing or sending.
void appendRaw(std::string& out, const void* data, std::size_t size) {
  out.append(static_cast<const char*>(data), size);
}

// The length prefix keeps neighbouring strings apart: "ab" then "c" encodes as 2,ab,1,c while "a"
// then "bc" encodes as 1,a,2,bc. Without it both would read abc and two attribute sets would share
// one point.
void appendString(std::string& out, std::string_view s) {
  const std::uint64_t size = s.size();
  appendRaw(out, &size, sizeof size);
  out.append(s);
}

// The leading character is the index of the variant's alternative, so values of different types
// get different keys even when their bytes agree, as an integer 0 and a double 0.0 do.
void appendValue(std::string& out, const AttributeValue& value) {
  out.push_back(static_cast<char>('0' + value.Get().index()));
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          appendString(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out.push_back(v ? '1' : '0');
        } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, double>) {
          appendRaw(out, &v, sizeof v);
        } else {
          // The element count comes first, so the end of a list can't be confused with the key
          // that follows it, and an empty list still leaves its mark.
          const std::uint64_t size = v.size();
          appendRaw(out, &size, sizeof size);
          for (const auto& item : v) {
            using E = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<E, std::string>) {
              appendString(out, item);
            } else if constexpr (std::is_same_v<V, std::vector<bool>>) {
              // The branch tests the container type V, because iterating a vector<bool> may yield
              // proxy objects instead of plain bools.
              out.push_back(item ? '1' : '0');
            } else {
              const E copy = item;
              appendRaw(out, &copy, sizeof copy);
            }
          }
        }
      },
      value.Get());
}

// Gauges keep the last value per attribute set while a callback runs.
class collectingObserver final : public Observer {
 public:
  collectingObserver(std::size_t limit, Timestamp now) : limit_(limit), now_(now) {}

  std::vector<NumberPoint> Take() { return std::move(points_); }

 protected:
  void observeInt(std::int64_t value, const Attributes& attributes) override {
    put(value, attributes);
  }
  void observeDouble(double value, const Attributes& attributes) override {
    put(value, attributes);
  }

 private:
  // The empty attribute set is exempt from the limit. With a limit of 3, sets A and B get their
  // own points, C opens the overflow point and D then overwrites its value, since gauges replace
  // and do not add.
  void put(std::variant<std::int64_t, double> value, const Attributes& attributes) {
    const AttributeKey key(attributes);
    auto it = index_.find(key.Encoded());
    if (it == index_.end() && index_.size() + 1 >= limit_ && !attributes.empty())
      it = index_.find(OverflowKey());
    if (it != index_.end()) {
      points_[it->second].value = value;
      return;
    }
    // Reached when neither the set nor, past the limit, the overflow set has a point yet. The
    // index is unchanged since the first test, so the condition gives the same answer again.
    const bool overflow = index_.size() + 1 >= limit_ && !attributes.empty();
    index_.emplace(overflow ? OverflowKey() : key.Encoded(), points_.size());
    points_.push_back(
        NumberPoint{overflow ? OverflowAttributes() : key.Copy(), Timestamp{}, now_, value});
  }

  const std::size_t limit_;
  const Timestamp now_;
  // Maps an encoded key to a position in points_; positions stay valid when the vector grows,
  // where pointers would not.
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<NumberPoint> points_;
};

}  // namespace

namespace {

// Both buffers keep their capacity between measurements, so a thread that has warmed up builds
// keys without allocating. The pointers in order refer to the caller's attributes, which must
// outlive the AttributeKey.
struct keyScratch {
  std::vector<const KeyValue*> order;
  std::string encoded;
};

keyScratch& scratch() {
  thread_local keyScratch s;
  return s;
}

// Expects attributes already sorted and free of duplicates. The layout must match the one the
// AttributeKey constructor writes, so that a measurement carrying the overflow attribute itself
// lands on the same point. It fills a string of its own and leaves the thread's scratch untouched.
std::string encode(const Attributes& canonical) {
  std::string out;
  for (const auto& kv : canonical) {
    appendString(out, kv.key);
    appendValue(out, kv.value);
  }
  return out;
}

}  // namespace

// Sorts pointers, not attributes, then drops duplicates and encodes what is left. For b=1, a=2,
// b=3 the order becomes a=2, b=1, b=3 and the key covers a=2, b=3.
AttributeKey::AttributeKey(const Attributes& attributes) {
  auto& s = scratch();
  auto& order = s.order;
  order.clear();
  for (const auto& kv : attributes) order.push_back(&kv);
  // Insertion sort: stable, allocation-free, and quick for the few attributes a measurement has.
  for (std::size_t i = 1; i < order.size(); ++i) {
    const KeyValue* current = order[i];
    std::size_t j = i;
    // The strict comparison leaves equal keys in their given order, which the duplicate removal
    // below relies on to find the latest one last.
    for (; j > 0 && order[j - 1]->key > current->key; --j) order[j] = order[j - 1];
    order[j] = current;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Skips an entry when its successor has the same key, so the last of each run survives. Since
    // kept never exceeds i, the compaction overwrites no entry still to be read.
    if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
    order[kept++] = order[i];
  }
  order.resize(kept);
  s.encoded.clear();
  for (const KeyValue* kv : order) {
    appendString(s.encoded, kv->key);
    appendValue(s.encoded, kv->value);
  }
}

const std::string& AttributeKey::Encoded() const noexcept {
  return scratch().encoded;
}

Attributes AttributeKey::Copy() const {
  const auto& order = scratch().order;
  Attributes out;
  out.reserve(order.size());
  for (const KeyValue* kv : order) out.push_back(*kv);
  return out;
}

const Attributes& OverflowAttributes() {
  static const Attributes overflow{{"otel.metric.overflow", true}};
  return overflow;
}

const std::string& OverflowKey() {
  static const std::string key = encode(OverflowAttributes());
  return key;
}

// The limit is raised to at least 2, room for one ordinary set and the overflow set. With 1, the
// test in Add would send even the first set to the overflow.
SumStorage::SumStorage(Temporality temporality, std::size_t cardinalityLimit, Timestamp created)
    : temporality_(temporality),
      limit_(std::max<std::size_t>(cardinalityLimit, 2)),
      created_(created),
      lastCollect_(created) {}

// A set that already has a point keeps it after the limit is reached; new sets go to the overflow.
// With a limit of 4 there are three ordinary points and one overflow point.
void SumStorage::Add(std::int64_t value, const Attributes& attributes) noexcept {
  if (attributes.empty()) return Add(value);
  try {
    // Built before the lock is taken, so sorting and encoding don't hold up other threads.
    const AttributeKey key(attributes);
    std::lock_guard lock(mu_);
    auto it = points_.find(key.Encoded());
    if (it == points_.end()) {
      // One set stays free for the overflow.
      if (points_.size() + 1 >= limit_)
        it = points_.try_emplace(OverflowKey(), point{OverflowAttributes(), 0}).first;
      else
        it = points_.try_emplace(key.Encoded(), point{key.Copy(), 0}).first;
    }
    it->second.value += value;
  } catch (...) {
    // Out of memory: the measurement is lost, the caller goes on.
  }
}

void SumStorage::Collect(Timestamp now, std::vector<NumberPoint>& out) {
  const bool delta = temporality_ == Temporality::Delta;
  // Created at 0 and collected at 10 and 20, a delta sum reports 0-10 and 10-20, a cumulative one
  // 0-10 and 0-20. lastCollect_ is not guarded by mu_, so collections of one storage must not
  // overlap.
  const Timestamp start = delta ? lastCollect_ : created_;
  lastCollect_ = now;
  if (delta) {
    // The value is taken before the flag. If the flag is already set and an Add(5) lands between
    // the two exchanges, 5 stays behind with the flag cleared; the test for a nonzero value
    // reports it next time.
    const std::int64_t value = plain_.exchange(0, std::memory_order_relaxed);
    // An add racing with the exchanges shows up in this interval or the next, never in none.
    if (plainUsed_.exchange(false, std::memory_order_relaxed) || value != 0)
      out.push_back(NumberPoint{{}, start, now, value});
  } else if (plainUsed_.load(std::memory_order_relaxed)) {
    out.push_back(NumberPoint{{}, start, now, plain_.load(std::memory_order_relaxed)});
  }
  std::unordered_map<std::string, point> taken;
  {
    std::lock_guard lock(mu_);
    if (delta) {
      // Taking the whole map keeps the lock short, as the points are built after it is released.
      // It also empties the storage, so the cardinality limit counts afresh in each delta
      // interval.
      taken.swap(points_);
    } else {
      for (const auto& [key, p] : points_)
        out.push_back(NumberPoint{p.attributes, start, now, p.value});
      return;
    }
  }
  for (auto& [key, p] : taken)
    out.push_back(NumberPoint{std::move(p.attributes), start, now, p.value});
}

HistogramStorage::HistogramStorage(Temporality temporality, std::vector<double> boundaries,
                                   std::size_t cardinalityLimit, Timestamp created)
    : temporality_(temporality),
      boundaries_(std::move(boundaries)),
      limit_(std::max<std::size_t>(cardinalityLimit, 2)),
      created_(created),
      lastCollect_(created) {
  // One bucket more than there are boundaries, for the values above the last; bucketOf can return
  // boundaries_.size() as an index.
  plain_.buckets.assign(boundaries_.size() + 1, 0);
}

// Needs ascending boundaries. With 0, 5, 10 a value of 5 goes to bucket 1, 5.1 to bucket 2 and 11
// to bucket 3.
std::size_t HistogramStorage::bucketOf(double value) const noexcept {
  // Bucket i holds (boundaries[i-1], boundaries[i]]; the last one everything above.
  return static_cast<std::size_t>(std::lower_bound(boundaries_.begin(), boundaries_.end(), value) -
                                  boundaries_.begin());
}

// The caller holds mu_. The first value sets min and max outright; otherwise their initial 0 would
// stand as the minimum of purely positive values.
void HistogramStorage::add(point& p, std::size_t bucket, double value) noexcept {
  if (p.count == 0) {
    p.min = value;
    p.max = value;
  } else {
    p.min = std::min(p.min, value);
    p.max = std::max(p.max, value);
  }
  ++p.count;
  p.sum += value;
  ++p.buckets[bucket];
}

void HistogramStorage::Record(double value) noexcept {
  // A single NaN or infinity would spoil the sum for as long as the point accumulates, so such
  // values are dropped whole, without being counted.
  if (!std::isfinite(value)) return;
  const std::size_t bucket = bucketOf(value);
  std::lock_guard lock(mu_);
  plainUsed_ = true;
  add(plain_, bucket, value);
}

void HistogramStorage::Record(double value, const Attributes& attributes) noexcept {
  if (attributes.empty()) return Record(value);
  if (!std::isfinite(value)) return;
  const std::size_t bucket = bucketOf(value);
  try {
    const AttributeKey key(attributes);
    std::lock_guard lock(mu_);
    auto it = points_.find(key.Encoded());
    if (it == points_.end()) {
      // The second lookup finds an overflow point that already exists, so the bucket vector is
      // allocated just for a point that is really new.
      const bool overflow = points_.size() + 1 >= limit_;
      it = points_.find(overflow ? OverflowKey() : key.Encoded());
      if (it == points_.end()) {
        point fresh;
        fresh.attributes = overflow ? OverflowAttributes() : key.Copy();
        fresh.buckets.assign(boundaries_.size() + 1, 0);
        it = points_.emplace(overflow ? OverflowKey() : key.Encoded(), std::move(fresh)).first;
      }
    }
    add(it->second, bucket, value);
  } catch (...) {
    // Out of memory: the measurement is lost, the caller goes on.
  }
}

// Copies the boundaries into the point, so the result can be read without the storage.
HistogramPoint HistogramStorage::toData(const point& p, Timestamp start, Timestamp now) const {
  HistogramPoint out;
  out.attributes = p.attributes;
  out.startTime = start;
  out.time = now;
  out.count = p.count;
  out.sum = p.sum;
  out.min = p.min;
  out.max = p.max;
  out.boundaries = boundaries_;
  out.bucketCounts = p.buckets;
  return out;
}

void HistogramStorage::Collect(Timestamp now, std::vector<HistogramPoint>& out) {
  const bool delta = temporality_ == Temporality::Delta;
  const Timestamp start = delta ? lastCollect_ : created_;
  lastCollect_ = now;
  point plain;
  bool plainUsed = false;
  std::unordered_map<std::string, point> taken;
  {
    std::lock_guard lock(mu_);
    plainUsed = plainUsed_;
    if (delta) {
      if (plainUsed) {
        plain = plain_;
        plain_ = point{};
        // A fresh point has no buckets; without this the next Record would index into an empty
        // vector.
        plain_.buckets.assign(boundaries_.size() + 1, 0);
        plainUsed_ = false;
      }
      taken.swap(points_);
    } else {
      if (plainUsed) out.push_back(toData(plain_, start, now));
      for (const auto& [key, p] : points_) out.push_back(toData(p, start, now));
      return;
    }
  }
  // These points now belong to this call alone, so they are converted without the lock while
  // recording goes on.
  if (plainUsed) out.push_back(toData(plain, start, now));
  for (const auto& [key, p] : taken) out.push_back(toData(p, start, now));
}

GaugeStorage::GaugeStorage(GaugeCallback callback, std::size_t cardinalityLimit)
    : callback_(std::move(callback)), limit_(std::max<std::size_t>(cardinalityLimit, 2)) {}

// dropped is declared before the lock and so destroyed after it: whatever the callback captured is
// released with the mutex free.
void GaugeStorage::Unregister() noexcept {
  GaugeCallback dropped;
  std::lock_guard lock(mu_);
  dropped.swap(callback_);
}

// A new observer for each collection means that sets not observed this time yield no point. If the
// callback throws, the error is reported and the values observed before it are still delivered.
void GaugeStorage::Collect(Timestamp now, std::vector<NumberPoint>& out) {
  collectingObserver observer(limit_, now);
  {
    std::lock_guard lock(mu_);
    if (!callback_) return;
    try {
      callback_(observer);
    } catch (const std::exception& e) {
      HandleError(Error(std::string("gauge callback failed: ") + e.what()));
    } catch (...) {
      HandleError(Error("gauge callback failed"));
    }
  }
  for (auto& p : observer.Take()) out.push_back(std::move(p));
}

}  // namespace detail

namespace {

// The using declarations keep the base class's other overloads visible, which the overrides would
// otherwise hide.
class noopMeter final : public Meter {
 public:
  using Meter::CreateCounter;
  using Meter::CreateHistogram;
  using Meter::CreateObservableGauge;

  Created<Counter> CreateCounter(std::string_view, InstrumentOptions) override { return {}; }
  Created<Histogram> CreateHistogram(std::string_view, HistogramOptions) override { return {}; }
  Created<ObservableGauge> CreateObservableGauge(std::string_view, GaugeCallback,
                                                 InstrumentOptions) override {
    return {};
  }
};

class noopMeterProvider final : public MeterProvider {
 public:
  // Ignores its arguments and hands the same meter to every caller.
  std::shared_ptr<Meter> GetMeter(std::string_view, std::string_view, std::string_view) override {
    static const auto meter = std::make_shared<noopMeter>();
    return meter;
  }
};

std::mutex providerMutex;
std::shared_ptr<MeterProvider> currentProvider;

}  // namespace

// Ascending, as bucketOf requires; 15 boundaries make 16 buckets.
const std::vector<double>& DefaultHistogramBoundaries() {
  static const std::vector<double> bounds{0,   5,   10,   25,   50,   75,   100,  250,
                                          500, 750, 1000, 2500, 5000, 7500, 10000};
  return bounds;
}

// The default boundaries without the 0, divided by 1000: 14 boundaries, 15 buckets. A value of
// 0.03 falls in the bucket from 0.025 to 0.05.
const std::vector<double>& HttpDurationBoundaries() {
  static const std::vector<double> bounds{0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25,
                                          0.5,   0.75, 1,     2.5,  5,     7.5, 10};
  return bounds;
}

Counter::Counter(std::shared_ptr<detail::SumStorage> storage) : storage_(std::move(storage)) {}

void Counter::Add(std::int64_t value) const noexcept {
  // A counter without storage does nothing, and negative values are dropped so that the sum can't
  // fall.
  if (storage_ && value >= 0) storage_->Add(value);
}

void Counter::Add(std::int64_t value, const Attributes& attributes) const noexcept {
  if (storage_ && value >= 0) storage_->Add(value, attributes);
}

Histogram::Histogram(std::shared_ptr<detail::HistogramStorage> storage)
    : storage_(std::move(storage)) {}

void Histogram::Record(double value) const noexcept {
  if (storage_) storage_->Record(value);
}

void Histogram::Record(double value, const Attributes& attributes) const noexcept {
  if (storage_) storage_->Record(value, attributes);
}

ObservableGauge::ObservableGauge(std::shared_ptr<detail::GaugeStorage> storage)
    : storage_(std::move(storage)) {}

void ObservableGauge::Unregister() const noexcept {
  if (storage_) storage_->Unregister();
}

std::shared_ptr<MeterProvider> NoopMeterProvider() {
  static const auto provider = std::make_shared<noopMeterProvider>();
  return provider;
}

// Setting null brings back the no-op provider for later GetMeterProvider calls.
void SetMeterProvider(std::shared_ptr<MeterProvider> provider) {
  std::lock_guard lock(providerMutex);
  currentProvider = std::move(provider);
}

// Returns a shared_ptr copied under the lock, so the caller's provider stays alive even if another
// thread replaces it.
std::shared_ptr<MeterProvider> GetMeterProvider() {
  {
    std::lock_guard lock(providerMutex);
    if (currentProvider) return currentProvider;
  }
  return NoopMeterProvider();
}

}  // namespace platform::otel
