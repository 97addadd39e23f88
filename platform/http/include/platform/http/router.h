// A small router: global middleware, route groups with their own middleware, and routes with
// static patterns matched against the decoded request path. No middleware of its own; a path
// that matches nothing runs the global middleware with status 404 and then answers
// "404 page not found"; a path that differs from a route only by a trailing slash is
// redirected (301 for GET, 307 otherwise) without running any middleware. A known path with
// another method is answered 404, never 405.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/context.h"

namespace platform::http {

namespace detail {
struct RouteTable;
struct RouteMap;
struct RouterAccess;
}  // namespace detail

class RouterGroup {
 public:
  // Appends middleware to this group; routes registered afterwards run it.
  template <class... H>
  RouterGroup& Use(H&&... middleware) {
    return use({Handler(std::forward<H>(middleware))...});
  }

  // A group under `relativePath` whose chains start with this group's middleware followed by
  // `middleware`.
  template <class... H>
  RouterGroup Group(std::string_view relativePath, H&&... middleware) const {
    return group(relativePath, {Handler(std::forward<H>(middleware))...});
  }

  template <class... H>
  RouterGroup& GET(std::string_view relativePath, H&&... handlers) {
    return Handle("GET", relativePath, {Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  RouterGroup& POST(std::string_view relativePath, H&&... handlers) {
    return Handle("POST", relativePath, {Handler(std::forward<H>(handlers))...});
  }

  // Registers a route. Throws std::invalid_argument for an empty method, a pattern that does
  // not start with '/', no handlers, or a pattern already registered for the method.
  RouterGroup& Handle(std::string_view method, std::string_view relativePath,
                      std::vector<Handler> handlers);

  const std::string& BasePath() const { return basePath_; }

 protected:
  RouterGroup(detail::RouteTable* table, std::string basePath, std::vector<Handler> handlers,
              bool root);
  void attach(detail::RouteTable* table) { table_ = table; }

 private:
  RouterGroup& use(std::vector<Handler> middleware);
  RouterGroup group(std::string_view relativePath, std::vector<Handler> middleware) const;

  detail::RouteTable* table_;
  std::string basePath_;
  std::vector<Handler> handlers_;
  bool root_;
};

// Configure it fully before serving: the tables are read concurrently, without locks, while
// requests are handled.
class Router : public RouterGroup {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Runs the request through the chain of its route, the trailing-slash redirect or the
  // not-found chain.
  boost::asio::awaitable<void> Dispatch(Context& ctx) const;

 private:
  friend struct detail::RouterAccess;

  // The chain for the request (its route's, or the not-found chain), or nothing when the
  // trailing-slash redirect already answered.
  const std::vector<Handler>* select(Context& ctx, bool& notFound) const;
  // The not-found answer, unless the chain wrote one.
  static void finish(Context& ctx, bool notFound);
  static bool redirectTrailingSlash(Context& ctx, const detail::RouteMap& routes);

  std::unique_ptr<detail::RouteTable> ownedTable_;
};

}  // namespace platform::http
