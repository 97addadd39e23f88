// Helpers shared by the log library's tests.
#pragma once

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/handler.h"
#include "platform/testing/scoped_env.h"

namespace platform::log::testing {

// Collects every write as one entry.
class CaptureWriter final : public Writer {
 public:
  Result<> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    return {};
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& w : writes_) s += w;
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// Sets TZ for the scope of a test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    env_.Set("TZ", tz);
    ::tzset();
  }
  ~ScopedTz() {
    env_.Restore();
    ::tzset();
  }

 private:
  platform::testing::ScopedEnv env_;
};
// 2024-03-05T06:07:08 UTC plus the given nanoseconds.
inline TimePoint FixedTime(std::int64_t nanos = 0) {
  using namespace std::chrono;
  return TimePoint(sys_days(year(2024) / March / 5) + hours(6) + minutes(7) + seconds(8) +
                   nanoseconds(nanos));
}

}  // namespace platform::log::testing
