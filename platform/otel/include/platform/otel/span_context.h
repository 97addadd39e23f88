// What identifies a span across processes: W3C trace and span ids, trace flags and trace state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::otel {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

inline constexpr std::uint8_t TraceFlagSampled = 0x01;

// An id is valid when it is not all zero.
bool IsValid(const TraceId& id) noexcept;
bool IsValid(const SpanId& id) noexcept;

// 32 and 16 lower-case hexadecimal digits.
std::string ToHex(const TraceId& id);
std::string ToHex(const SpanId& id);
// Exactly 32 (16) lower-case hexadecimal digits; anything else gives nothing.
std::optional<TraceId> TraceIdFromHex(std::string_view hex) noexcept;
std::optional<SpanId> SpanIdFromHex(std::string_view hex) noexcept;

// The W3C tracestate list: vendor key/value pairs, most recently updated first. Immutable;
// copies share the list.
class TraceState {
 public:
  static constexpr std::size_t MaxMembers = 32;

  TraceState() = default;

  // Parses a tracestate header value. Empty members are skipped; a malformed member, a
  // duplicate key or more than MaxMembers members reject the whole header (nothing).
  static std::optional<TraceState> Parse(std::string_view header);

  // The header value ("k1=v1,k2=v2"); empty when there are no members.
  std::string Header() const;
  std::optional<std::string_view> Get(std::string_view key) const noexcept;
  // A copy with key set to value and moved to the front; nothing when the key or value is not
  // valid or the list would grow past MaxMembers.
  std::optional<TraceState> With(std::string_view key, std::string_view value) const;
  TraceState Without(std::string_view key) const;

  bool Empty() const noexcept { return !entries_ || entries_->empty(); }
  std::size_t Size() const noexcept { return entries_ ? entries_->size() : 0; }
  const std::vector<std::pair<std::string, std::string>>& Entries() const noexcept;

  static bool ValidKey(std::string_view key) noexcept;
  static bool ValidValue(std::string_view value) noexcept;

  friend bool operator==(const TraceState& a, const TraceState& b) noexcept {
    return a.Entries() == b.Entries();
  }

 private:
  std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> entries_;
};

struct SpanContext {
  TraceId traceId{};
  SpanId spanId{};
  std::uint8_t traceFlags = 0;
  TraceState traceState;
  bool remote = false;  // extracted from an incoming request rather than started here

  bool IsValid() const noexcept { return otel::IsValid(traceId) && otel::IsValid(spanId); }
  bool IsSampled() const noexcept { return (traceFlags & TraceFlagSampled) != 0; }

  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

}  // namespace platform::otel
