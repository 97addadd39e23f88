/*
 * Turns latencies in microseconds into quantiles, collects results into blocks for standard
 * output, and reads CPU time and memory use from the system. Samples enter a histogram through
 * Record or Merge, and Quantile walks its buckets to estimate a value. A Report gathers such
 * figures as rounded fields and items, which Print renders as text or JSON. Histogram updates are
 * relaxed loads and stores rather than atomic increments, so each histogram needs a single writer,
 * and a concurrent reader may see one sample only partly recorded.
 */
#include "stats.h"

#include <cerrno>  // program_invocation_short_name

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/json/writer.h"

namespace load {

// Above the exact range, the top bit picks the octave and the next six bits the bucket within it.
// For 1000, e is 9 and 1000 >> 3 is 125, whose low six bits give 61, so the index is 128 + 2 * 64
// + 61 = 317.
int Histogram::index(std::uint64_t micros) noexcept {
  if (micros < exactBuckets) return static_cast<int>(micros);
  constexpr std::uint64_t limit = (std::uint64_t{1} << (7 + octaves)) - 1;
  // Larger values share the last bucket, which keeps the index below bucketCount.
  micros = std::min(micros, limit);
  const int e = 63 - std::countl_zero(micros);  // 7 and up
  const int sub = static_cast<int>((micros >> (e - 6)) & (perOctave - 1));
  return exactBuckets + (e - 7) * perOctave + sub;
}

// Inverts index: bucket 317 gives octave 2, sub 61 and shift 3, so it starts at 125 << 3 = 1000,
// is 8 wide and has its middle at 1004.
double Histogram::middle(int i) noexcept {
  if (i < exactBuckets) return i;
  const int octave = (i - exactBuckets) / perOctave;
  const int sub = (i - exactBuckets) % perOctave;
  const int shift = octave + 1;  // e - 6
  const double lower = static_cast<double>(std::uint64_t(perOctave + sub) << shift);
  return lower + static_cast<double>(std::uint64_t{1} << shift) / 2;
}

void Histogram::Record(std::uint64_t micros) noexcept {
  buckets_[index(micros)].Add();
  count_.Add();
  // The separate load and store lose no maximum only because one thread writes. The value is kept
  // unclamped, even beyond the bucket range.
  if (micros > max_.load(std::memory_order_relaxed)) {
    max_.store(micros, std::memory_order_relaxed);
  }
}

void Histogram::Merge(const Histogram& other) noexcept {
  for (int i = 0; i < bucketCount; ++i) {
    if (auto n = other.buckets_[i].Get()) buckets_[i].Add(n);
  }
  count_.Add(other.Count());
  if (other.Max() > Max()) max_.store(other.Max(), std::memory_order_relaxed);
}

double Histogram::Quantile(double q) const noexcept {
  const std::uint64_t total = Count();
  if (total == 0) return 0;
  // Ranks start at 1, so q = 0 selects the smallest sample; with 10 samples, q = 0.99 gives
  // ceil(9.9) = 10, the largest.
  const auto rank = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total))));
  std::uint64_t seen = 0;
  for (int i = 0; i < bucketCount; ++i) {
    seen += buckets_[i].Get();
    // A bucket's middle can exceed every sample: a lone 1000 would read as 1004 without this cap.
    if (seen >= rank) return std::min(middle(i), static_cast<double>(Max()));
  }
  // Reached when the buckets sum to less than the rank, as can happen while another thread
  // records.
  return static_cast<double>(Max());
}

double Quantile(std::vector<std::int64_t>& values, double q) {
  if (values.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  rank = std::clamp<std::size_t>(rank, 1, values.size()) - 1;
  // Only the ranked element is sure to be in its sorted place; the rest of the caller's vector is
  // merely partitioned around it.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank),
                   values.end());
  return static_cast<double>(values[rank]);
}

Report& Report::Add(std::string key, Value value) {
  if (auto* d = std::get_if<double>(&value)) *d = std::round(*d * 1000.0) / 1000.0;
  fields_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Report& Report::AddLatency(const std::string& prefix, const Histogram& h) {
  Add(prefix + "_p50_ms", h.Quantile(0.50) / 1000.0);
  Add(prefix + "_p99_ms", h.Quantile(0.99) / 1000.0);
  Add(prefix + "_max_ms", static_cast<double>(h.Max()) / 1000.0);
  return *this;
}

Report& Report::AddItem(std::string listKey, Fields item) {
  // One key serves all items, so the last call names the whole list.
  listKey_ = std::move(listKey);
  for (auto& [k, v] : item) {
    // Items bypass Add, so their doubles are rounded to three decimals here.
    if (auto* d = std::get_if<double>(&v)) *d = std::round(*d * 1000.0) / 1000.0;
  }
  items_.push_back(std::move(item));
  return *this;
}

namespace {

std::string textValue(const Report::Value& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return fmt::format("{:.3f}", *d);
  return std::get<std::string>(v);
}

void jsonFields(platform::json::Writer& w, const Report::Fields& fields) {
  for (const auto& [key, v] : fields) {
    w.Key(key);
    if (auto* i = std::get_if<std::int64_t>(&v)) {
      w.Int(*i);
    } else if (auto* d = std::get_if<double>(&v)) {
      // If Double returns false, null is written so that the key still has a value.
      if (!w.Double(*d)) w.Null();
    } else {
      w.String(std::get<std::string>(v));
    }
  }
}

}  // namespace

void Report::Print() const {
  std::string out;
  if (json_) {
    platform::json::Writer w(out, platform::json::Escape::Plain);
    w.BeginObject().Key("phase").String(phase_);
    jsonFields(w, fields_);
    if (!items_.empty()) {
      w.Key(listKey_).BeginArray();
      for (const auto& item : items_) {
        w.BeginObject();
        jsonFields(w, item);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
    out += '\n';
  } else {
    out = "phase: " + phase_ + "\n";
    for (const auto& [key, v] : fields_) out += key + ": " + textValue(v) + "\n";
    for (const auto& item : items_) {
      out += listKey_ + ":";
      for (const auto& [key, v] : item) out += " " + key + "=" + textValue(v);
      out += "\n";
    }
    out += "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void Note(const std::string& line) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
}

std::optional<ProcessSample> SampleProcess(pid_t pid) {
  ProcessSample sample;
  {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return std::nullopt;
    // The command name may hold blanks and parentheses; fields resume after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      // A failed parse leaves the count at 0.
      if (i == 14) std::from_chars(field.data(), field.data() + field.size(), utime);
      if (i == 15) std::from_chars(field.data(), field.data() + field.size(), stime);
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    // Clock ticks become seconds: 300 ticks at 100 per second are 3.0.
    sample.cpuSeconds =
        static_cast<double>(utime + stime) / static_cast<double>(ticks > 0 ? ticks : 100);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      // Skips the six characters of the label; atoll passes over the blanks and stops at the unit.
      // Without such a line rssKiB stays 0, and the sample is still returned.
      sample.rssKiB = std::atoll(line.c_str() + 6);
      break;
    }
  }
  return sample;
}

double SelfCpuSeconds() {
  // RUSAGE_SELF sums all threads of this process but leaves out its children.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace load
