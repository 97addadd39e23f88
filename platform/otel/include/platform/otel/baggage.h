// W3C Baggage: application-defined key/value pairs that travel with a request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::otel {

class Baggage {
 public:
  static constexpr std::size_t MaxMembers = 180;
  static constexpr std::size_t MaxHeaderBytes = 8192;

  struct Member {
    std::string key;
    std::string value;       // decoded
    std::string properties;  // the text after the value's ';' as received, without that ';'

    friend bool operator==(const Member&, const Member&) = default;
  };

  Baggage() = default;

  // Parses a baggage header value: "key=value;property,...", values percent-decoded. Empty
  // members are skipped; a later duplicate key replaces the earlier one. A malformed member, a
  // header longer than MaxHeaderBytes or more than MaxMembers members reject the whole header.
  static std::optional<Baggage> Parse(std::string_view header);

  // The header value, values percent-encoded where the W3C format requires it.
  std::string Header() const;

  std::optional<std::string_view> Get(std::string_view key) const noexcept;
  // A copy with key set to value (properties dropped); nothing when the key is not a token.
  std::optional<Baggage> With(std::string_view key, std::string_view value) const;
  Baggage Without(std::string_view key) const;

  const std::vector<Member>& Members() const noexcept { return members_; }
  bool Empty() const noexcept { return members_.empty(); }

  friend bool operator==(const Baggage&, const Baggage&) = default;

 private:
  std::vector<Member> members_;
};

}  // namespace platform::otel
