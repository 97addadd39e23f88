/*
 * Builds a request from its parsed parts and looks up its headers. Make bounds the total size,
 * splits the target into path and query and decodes the path, then appends the text parts to the
 * single string data_. A Span records offset and length there, so it stays right when the string
 * reallocates. The body is kept apart, and a malformed target yields an error instead of a
 * request.
 */
#include "platform/http/request.h"

#include <limits>

#include "platform/text.h"

namespace platform::http {

namespace {

// The path decoded, or an error naming the first escape that is not one.
Result<std::string> percentDecode(std::string_view in) {
  if (auto decoded = text::PercentDecode(in)) return std::move(*decoded);
  std::size_t i = 0;
  for (; i < in.size(); ++i) {
    if (in[i] != '%') continue;
    // Stops at a '%' without two hex digits after it; a cut-off "%4" at the end is quoted as it
    // stands, since substr clamps.
    if (i + 2 >= in.size() || text::HexValue(in[i + 1]) < 0 || text::HexValue(in[i + 2]) < 0) break;
    i += 2;
  }
  return Fail("invalid URL escape \"" + std::string(in.substr(i, 3)) + "\"", ErrorKind::Protocol);
}

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

Request::Span Request::append(std::string_view text) {
  Span s{static_cast<std::uint32_t>(data_.size()), static_cast<std::uint32_t>(text.size())};
  data_.append(text);
  return s;
}

Result<Request> Request::Make(std::string_view method, std::string_view target, int versionMinor,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string body) {
  // Offsets are 32-bit; the server's header limit keeps requests far below that.
  std::size_t total = method.size() + 2 * target.size();
  for (const auto& [name, value] : headers) total += name.size() + value.size();
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    return Fail("request too large", ErrorKind::Protocol);
  }

  std::string_view rawPath;
  std::string_view rawQuery;
  if (target == "*") {
    rawPath = target;
  } else if (!target.empty() && target.front() == '/') {
    auto q = target.find('?');
    rawPath = target.substr(0, q);
    if (q != std::string_view::npos) {
      rawQuery = target.substr(q + 1);
    }
  } else {
    // Absolute form: scheme "://" authority path.
    std::size_t i = 0;
    while (i < target.size() && isSchemeChar(target[i], i == 0)) ++i;
    // A bare authority such as "host:443" fails here, because ":44" follows the scheme characters.
    if (i == 0 || target.substr(i, 3) != "://") {
      return Fail("invalid request URI \"" + std::string(target) + "\"", ErrorKind::Protocol);
    }
    std::string_view rest = target.substr(i + 3);
    auto q = rest.find('?');
    std::string_view beforeQuery = rest.substr(0, q);
    if (q != std::string_view::npos) {
      rawQuery = rest.substr(q + 1);
    }
    auto slash = beforeQuery.find('/');
    rawPath = slash == std::string_view::npos ? std::string_view("/") : beforeQuery.substr(slash);
  }

  auto path = percentDecode(rawPath);
  if (!path) return std::unexpected(path.error());

  Request r;
  r.data_.reserve(total);
  r.method_ = r.append(method);
  r.target_ = r.append(target);
  r.path_ = r.append(*path);
  // The query is a view into the stored target.
  if (!rawQuery.empty()) {
    // For "GET" and "/a?b=1" the target starts at offset 3 and the query 3 bytes into it, giving
    // offset 6, length 3.
    r.query_ = {static_cast<std::uint32_t>(r.target_.offset + (rawQuery.data() - target.data())),
                static_cast<std::uint32_t>(rawQuery.size())};
  }
  r.headers_.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    Span n = r.append(name);
    Span v = r.append(value);
    r.headers_.emplace_back(n, v);
  }
  r.body_ = std::move(body);
  r.versionMinor_ = versionMinor;
  return r;
}

// The first match wins. An absent header and an empty value look the same here; HasHeader tells
// them apart.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (text::EqualsIgnoreCase(view(n), name)) return view(v);
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (text::EqualsIgnoreCase(view(n), name)) return true;
  }
  return false;
}

std::vector<std::string_view> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers_) {
    if (text::EqualsIgnoreCase(view(n), name)) out.push_back(view(v));
  }
  return out;
}

}  // namespace platform::http
