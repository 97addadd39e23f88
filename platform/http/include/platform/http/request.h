// One parsed HTTP request, stored compactly: every text lives in one buffer, so a request that
// stays alive for a long-lived connection (a WebSocket session) costs little more than its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::http {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

class Request {
 public:
  Request() = default;

  // Builds a request from its parsed parts. The target is an origin-form path with an
  // optional query, an absolute URI, or "*"; a malformed target or a bad percent-escape in
  // its path is an error.
  static Result<Request> Make(std::string_view method, std::string_view target, int versionMinor,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string body = {});

  std::string_view Method() const { return view(method_); }
  // The request target as received.
  std::string_view Target() const { return view(target_); }
  // The percent-decoded path; no other cleaning.
  std::string_view Path() const { return view(path_); }
  // The query without its '?', still percent-encoded.
  std::string_view RawQuery() const { return view(query_); }
  // "1.1" or "1.0".
  std::string_view ProtocolVersion() const { return versionMinor_ == 0 ? "1.0" : "1.1"; }
  int VersionMinor() const { return versionMinor_; }
  // The Host header's first value.
  std::string_view Host() const { return Header("Host"); }

  // First value of a header, names compared without regard to ASCII case; empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
  std::size_t HeaderCount() const { return headers_.size(); }
  HeaderField HeaderAt(std::size_t index) const {
    return {view(headers_[index].first), view(headers_[index].second)};
  }

  const std::string& Body() const { return body_; }

 private:
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };

  std::string_view view(Span s) const { return std::string_view(data_).substr(s.offset, s.size); }
  Span append(std::string_view text);

  std::string data_;
  Span method_, target_, path_, query_;
  std::vector<std::pair<Span, Span>> headers_;
  std::string body_;
  int versionMinor_ = 1;
};

}  // namespace platform::http
