// The HTTP front end: the router with its middleware and routes, token admission, the health
// route, and the handler that runs a display client's WebSocket session inside its request.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "platform/http/context.h"
#include "hub.h"
#include "session.h"

namespace boost::asio {
class io_context;
}

namespace slideshow {

// Request-context key of the admitted client, a std::shared_ptr<database::SlideshowClient>.
inline constexpr std::string_view SlideshowClientObjKey = "slideshowClientObj";

// A request announcing or sending a longer body gets 413 and loses its connection.
inline constexpr std::size_t MaxRequestBodyBytes = 8 * 1024;
// Descriptors kept back from the connection cap for Redis, MariaDB, log files and telemetry.
inline constexpr std::size_t ReservedDescriptors = 512;

// An admission's token lookup that has not started within this (the request deadline) is
// answered 503.
inline constexpr std::chrono::seconds AdmissionLookupWait{10};

// The offline update at a session's end: how many tries, and the pause between them.
inline constexpr int OfflineUpdateAttempts = 3;
inline constexpr std::chrono::seconds OfflineUpdatePause{1};

// The cap on open connections: MAX_CONNECTIONS when it is a positive number, else the soft
// descriptor limit less ReservedDescriptors (at least half the limit).
std::size_t MaxConnections();

// Builds the router (global middleware, "/slideshow" group with admission, GET
// /slideshow/connect and GET /) and serves on the address in `port` (empty: port 80) until
// serving ends; the error that ended it is discarded. Returns at once when the address
// cannot be listened on. `listening`, when set, is called once the address is listened on.
// Sessions are handed to `hub`, which must outlive them.
boost::asio::awaitable<void> initHTTPServer(boost::asio::io_context& io, Hub& hub,
                                            std::function<void()> listening = {});

// Admission of the "/slideshow" group: the token in header slideshowAuth; 400 when it is
// blank, 401 when unknown, 500 when the directory fails; otherwise the client record is
// stored under SlideshowClientObjKey and the chain goes on.
boost::asio::awaitable<void> verifySlideshowToken(platform::http::Context& ctx);

// GET /: 200 when Redis answers a ping, 500 otherwise.
boost::asio::awaitable<void> healthHandler(platform::http::Context& ctx);

// GET /slideshow/connect after admission: upgrades the request and starts the session. The
// request is detached: it is finished (access log line, span) when the session has ended.
boost::asio::awaitable<void> connectWebsocket(Hub& hub, platform::http::Context& ctx);

// The session behind connectWebsocket once the connection is upgraded: takes the client from
// the request context, counts and hands the session to the hub, marks the client online and
// starts it. When the session ends, or on any way out before, it is torn down in reverse order
// of arming (offline, tried up to three times; closed counter, disconnected status, log line,
// close) and the request is finished with what escaped, if anything. Runs on the connection's
// executor.
boost::asio::awaitable<void> RunSession(Hub& hub, platform::http::Context& ctx,
                                        std::unique_ptr<SessionSocket> conn);

}  // namespace slideshow
