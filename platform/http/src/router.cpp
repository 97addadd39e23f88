/*
 * Registers handler chains by method and pattern, and runs the one that fits a request. Handle
 * stores each route with its group's middleware already copied in front, so later calls to use
 * affect only routes and groups made afterwards. Dispatch asks select for a chain, runs it in
 * order and lets finish complete an unmatched request. Lookup is by exact path, with a redirect
 * when only the trailing slash differs. The table has no lock, so registration should be over
 * before requests are served.
 */
#include "platform/http/router.h"

#include <stdexcept>
#include <unordered_map>

namespace platform::http {

namespace detail {

// Together with std::equal_to<>, is_transparent lets find take a string_view without building a
// std::string for each request.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Route {
  std::string pattern;
  std::vector<Handler> handlers;
};

struct RouteMap : std::unordered_map<std::string, Route, StringHash, std::equal_to<>> {};

struct RouteTable {
  std::unordered_map<std::string, RouteMap, StringHash, std::equal_to<>> methods;
  // The router's own middleware: the chain of requests that match no route.
  std::vector<Handler> global;
};

}  // namespace detail

namespace {

// Cleans a route pattern: single slashes, no "." segments, ".." resolved.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

std::string joinPaths(std::string_view base, std::string_view relative) {
  // An empty relative path keeps the base unchanged, so "/api" with "" stays "/api", while "/api"
  // with "/" gives "/api/", a different route.
  if (relative.empty()) return std::string(base);
  std::string joined(base);
  joined += '/';
  joined += relative;
  std::string out = cleanPath(joined);
  if (relative.back() == '/' && out.back() != '/') out += '/';
  return out;
}

// The handlers of `a` are copied, as the group goes on using them, and come first, so outer
// middleware runs before inner.
std::vector<Handler> combine(const std::vector<Handler>& a, std::vector<Handler> b) {
  std::vector<Handler> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  for (auto& h : b) out.push_back(std::move(h));
  return out;
}

bool shouldEscapeInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    default:
      return true;
  }
}

std::string escapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps the hex index in range for bytes above 127: 0xC3 becomes "%C3".
  for (unsigned char c : path) {
    if (shouldEscapeInPath(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// The table is not owned: a group holds a plain pointer to the router's table and must not outlive
// the router.
RouterGroup::RouterGroup(detail::RouteTable* table, std::string basePath,
                         std::vector<Handler> handlers, bool root)
    : table_(table), basePath_(std::move(basePath)), handlers_(std::move(handlers)), root_(root) {}

RouterGroup& RouterGroup::use(std::vector<Handler> middleware) {
  // All are checked before the first is added, so a throw leaves the group unchanged.
  for (const auto& h : middleware) {
    if (!h) throw std::invalid_argument("http: empty middleware");
  }
  for (auto& h : middleware) handlers_.push_back(std::move(h));
  // Only the root's middleware runs for unmatched requests; a subgroup's does not, even for paths
  // under its prefix.
  if (root_) table_->global = handlers_;
  return *this;
}

RouterGroup RouterGroup::group(std::string_view relativePath,
                               std::vector<Handler> middleware) const {
  for (const auto& h : middleware) {
    if (!h) throw std::invalid_argument("http: empty middleware");
  }
  return RouterGroup(table_, joinPaths(basePath_, relativePath),
                     combine(handlers_, std::move(middleware)), false);
}

RouterGroup& RouterGroup::Handle(std::string_view method, std::string_view relativePath,
                                 std::vector<Handler> handlers) {
  std::string pattern = joinPaths(basePath_, relativePath);
  if (method.empty()) throw std::invalid_argument("http: route method must not be empty");
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("http: route path must begin with '/': " + pattern);
  }
  if (handlers.empty()) throw std::invalid_argument("http: route without handlers: " + pattern);
  for (const auto& h : handlers) {
    if (!h) throw std::invalid_argument("http: empty handler for route " + pattern);
  }
  auto& routes = table_->methods[std::string(method)];
  // Patterns are compared after cleaning, so "/a//b" collides with "/a/b", but "/a" and "/a/" are
  // separate routes.
  if (routes.contains(pattern)) {
    throw std::invalid_argument("http: route registered twice: " + std::string(method) + " " +
                                pattern);
  }
  // The route takes its copy of the pattern before the next line moves the string into the key.
  detail::Route route{pattern, combine(handlers_, std::move(handlers))};
  routes.emplace(std::move(pattern), std::move(route));
  return *this;
}

// The base class is built before ownedTable_ exists, so it starts with a null table and receives
// the real one in the body.
Router::Router()
    : RouterGroup(nullptr, "/", {}, true), ownedTable_(std::make_unique<detail::RouteTable>()) {
  attach(ownedTable_.get());
}

// Defined here because the unique_ptr needs the complete RouteTable to destroy it.
Router::~Router() = default;

// Returns the chain to run, or nullptr when a redirect has already answered. The pointer leads
// into the table, so the table must stay unchanged while the chain runs. A path known only under
// another method counts as not found.
const std::vector<Handler>* Router::select(Context& ctx, bool& notFound) const {
  const Request& req = ctx.Req();
  notFound = false;
  auto method = ownedTable_->methods.find(req.Method());
  if (method != ownedTable_->methods.end()) {
    const detail::RouteMap& routes = method->second;
    auto route = routes.find(req.Path());
    if (route != routes.end()) {
      ctx.route_ = route->second.pattern;
      return &route->second.handlers;
    }
    if (redirectTrailingSlash(ctx, routes)) return nullptr;
  }
  // The router's own middleware runs with 404 preset.
  notFound = true;
  ctx.status_ = 404;
  return &ownedTable_->global;
}

// Acts only on unmatched requests that the middleware left unanswered. If it changed the preset
// 404, that status goes out without the default text.
void Router::finish(Context& ctx, bool notFound) {
  if (!notFound || ctx.Written()) return;
  if (ctx.status_ == 404) {
    ctx.SetHeader("Content-Type", "text/plain");
    ctx.commit();
    ctx.write("404 page not found");
  } else {
    ctx.commit();
  }
}

boost::asio::awaitable<void> Router::Dispatch(Context& ctx) const {
  bool notFound = false;
  const std::vector<Handler>* chain = select(ctx, notFound);
  if (chain == nullptr) co_return;
  ctx.chain_ = chain;
  ctx.index_ = 0;
  // The position lives in the context and is read afresh each round, so a change made to it during
  // a handler takes effect. An exception from a handler skips finish.
  while (ctx.index_ < chain->size()) {
    co_await (*chain)[ctx.index_](ctx);
    ++ctx.index_;
  }
  finish(ctx, notFound);
}

// A GET for a path that differs from a route only by a trailing slash is sent to the route's
// path, before any middleware runs.
bool Router::redirectTrailingSlash(Context& ctx, const detail::RouteMap& routes) {
  const Request& req = ctx.Req();
  std::string_view path = req.Path();
  // "/" is excluded because stripping its slash would leave an empty path.
  if (req.Method() == "CONNECT" || path == "/") return false;
  std::string other = (path.size() > 1 && path.back() == '/')
                          ? std::string(path.substr(0, path.size() - 1))
                          : std::string(path) + "/";
  if (!routes.contains(other)) return false;
  // 307 makes the client repeat the same method and body, whereas after a 301 many clients turn a
  // POST into a GET. HEAD gets 307 too.
  int code = req.Method() == "GET" ? 301 : 307;
  // The path was decoded when the request was made, so it is escaped again: a literal '?' in it
  // must not start a query. The raw query was never decoded and is appended as it came.
  std::string location = escapePath(other);
  if (!req.RawQuery().empty()) {
    location += '?';
    location += req.RawQuery();
  }
  ctx.SetHeader("Location", location);
  if (req.Method() == "GET" || req.Method() == "HEAD") {
    ctx.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  ctx.SetStatus(code);
  ctx.commit();
  if (req.Method() == "GET") {
    ctx.write("<a href=\"" + htmlEscape(location) + "\">" + std::string(StatusText(code)) +
              "</a>.\n\n");
  }
  return true;
}

}  // namespace platform::http
