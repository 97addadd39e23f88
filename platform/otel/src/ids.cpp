/*
 * Draws random ids without locking: each thread owns a generator, seeded when that thread first
 * needs an id, and draws again until IsValid accepts the result.
 */
#include "ids.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

namespace platform::otel::detail {
namespace {

// xoshiro256**: fast, small state, and good enough for ids that only need to be unique.
class Generator {
 public:
  Generator() {
    try {
      std::random_device device;
      for (auto& word : state_)
        word = (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
    } catch (...) {
      // No entropy source: fall back to the clock and this thread's stack address.
      auto seed = static_cast<std::uint64_t>(
          std::chrono::high_resolution_clock::now().time_since_epoch().count());
      // Threads that seed on the same clock tick still differ by their stack address.
      seed ^= reinterpret_cast<std::uintptr_t>(&seed);
      // splitmix advances seed on each call, so one value yields four different words; words
      // already set before the failure are overwritten.
      for (auto& word : state_) word = splitmix(seed);
    }
    // From an all-zero state the generator would give zero forever, and the id loops below would
    // never end.
    if ((state_[0] | state_[1] | state_[2] | state_[3]) == 0) state_[0] = 0x9e3779b97f4a7c15ULL;
  }

  std::uint64_t Next() noexcept {
    // Taken from state_[1] before the update. The lines after it must keep their order, as later
    // ones use words already changed.
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

 private:
  static std::uint64_t splitmix(std::uint64_t& x) noexcept {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // k must lie between 1 and 63, since a shift by 64 is undefined; the callers use 7 and 45.
  static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
  std::uint64_t state_[4];
};

Generator& generator() {
  thread_local Generator g;
  return g;
}

}  // namespace

TraceId NewTraceId() noexcept {
  TraceId id{};
  do {
    std::uint64_t hi = generator().Next(), lo = generator().Next();
    std::memcpy(id.data(), &hi, 8);
    std::memcpy(id.data() + 8, &lo, 8);
  } while (!IsValid(id));
  return id;
}

SpanId NewSpanId() noexcept {
  SpanId id{};
  do {
    std::uint64_t v = generator().Next();
    std::memcpy(id.data(), &v, 8);
  } while (!IsValid(id));
  return id;
}

}  // namespace platform::otel::detail
