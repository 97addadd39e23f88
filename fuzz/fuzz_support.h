// What the fuzz targets share: a check that holds in every build type, a reader that takes
// parameters off the front of the input, and an independent UTF-8 reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void CheckFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

// Unlike assert, also on in release builds: a broken property is the finding.
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzz::CheckFailed(#cond, __FILE__, __LINE__))

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next byte; 0 once the input is used up.
  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // Up to the next `separator` (which is dropped), or all that is left.
  std::string_view Field(char separator) {
    auto at = rest_.find(separator);
    std::string_view field = rest_.substr(0, at);
    rest_ = at == std::string_view::npos ? std::string_view() : rest_.substr(at + 1);
    return field;
  }

  std::string_view Rest() const { return rest_; }
  bool Empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Length of the well-formed UTF-8 sequence at s[i] (Unicode table 3-7), 0 when none starts there.
inline std::size_t WellFormedAt(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> int {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
  };
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  const int b0 = at(0);
  if (in(b0, 0x00, 0x7f)) return 1;
  if (in(b0, 0xc2, 0xdf)) return in(at(1), 0x80, 0xbf) ? 2 : 0;
  int lo = 0x80, hi = 0xbf;
  std::size_t n = 0;
  if (b0 == 0xe0) {
    lo = 0xa0, n = 3;
  } else if (in(b0, 0xe1, 0xec) || in(b0, 0xee, 0xef)) {
    n = 3;
  } else if (b0 == 0xed) {
    hi = 0x9f, n = 3;
  } else if (b0 == 0xf0) {
    lo = 0x90, n = 4;
  } else if (in(b0, 0xf1, 0xf3)) {
    n = 4;
  } else if (b0 == 0xf4) {
    hi = 0x8f, n = 4;
  } else {
    return 0;
  }
  if (!in(at(1), lo, hi)) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (!in(at(k), 0x80, 0xbf)) return 0;
  }
  return n;
}

inline bool IsWellFormedUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = WellFormedAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each byte that starts no well-formed sequence becomes U+FFFD; the rest is kept.
inline std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = WellFormedAt(s, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace fuzz
