#include "server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "database/database.h"
#include "observability/logging/logger.h"
#include "observability/middleware/access_log.h"
#include "observability/middleware/recovery.h"
#include "observability/tracing/http_instrumentation.h"
#include "observability/tracing/identity.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "presence.h"
#include "redis/redis.h"
#include "task.h"
#include "telemetry.h"

namespace slideshow {

namespace asio = boost::asio;

namespace {

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// One session: what its teardown needs, and which of its steps are armed. The steps run in
// reverse order of arming on every way out.
struct SessionState {
  std::unique_ptr<SessionSocket> conn;  // until the session takes it over
  SessionSocket* connection = nullptr;  // valid while the session or `conn` holds it
  std::shared_ptr<database::SlideshowClient> client;
  std::weak_ptr<SlideshowConnection> session;  // the registry owns it
  platform::http::DetachedRequest request;
  std::int64_t clientID = 0;
  Presence* presence = nullptr;    // told of the session's start and of a failed offline update
  bool markOffline = false;        // marks the client offline in the directory
  bool countClosed = false;        // counts the connection as closed
  bool publishDisconnect = false;  // publishes the disconnected status on the relay
  bool logDisconnect = false;      // writes "Client N disconnecting"
  bool closeConnection = false;    // closes the TCP connection
};

// The admitted client's record from the request-context value; null, after the line that says
// why, when it is absent or of another type.
std::shared_ptr<database::SlideshowClient> clientRecord(const std::any* clientObj) {
  if (clientObj == nullptr) {
    logging::InfoLog("Client object not present, Closing connection!");
    return nullptr;
  }
  const auto* record = std::any_cast<std::shared_ptr<database::SlideshowClient>>(clientObj);
  if (record == nullptr || *record == nullptr) {
    logging::ErrorLog("Client object is incorect type. Closing connecction!");
    return nullptr;
  }
  return *record;
}

// Tried again after a pause: a short database blip must not leave a display marked online for
// good.
asio::awaitable<void> markOffline(database::SlideshowClient& client, Presence* presence) {
  for (int attempt = 1;; ++attempt) {
    auto marking = client.UpdateState(false);
    const auto offline = co_await std::move(marking);
    if (offline) co_return;
    if (attempt == OfflineUpdateAttempts) {
      logging::ErrorLog("Failed to mark slideshow client {} offline. Error {}\n", client.ID,
                        offline.error().Text());
      if (presence) presence->OfflineFailed(client.ID);
      co_return;
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, OfflineUpdatePause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> teardown(SessionState& s) {
  // However the session got here, it has ended: the next sweep removes it.
  if (auto session = s.session.lock()) {
    session->MarkEnded();
    // A peer that is gone needs no answer: its socket does not wait for the directory and the
    // relay, which can take seconds when they are slow, while descriptors run out.
    if (session->ReadHasEnded() && s.closeConnection && s.connection != nullptr)
      s.connection->Close();
  }

  // A step that fails is logged and does not keep the later ones from running.
  if (s.markOffline) {
    try {
      co_await markOffline(*s.client, s.presence);
    } catch (...) {
      LogUnexpected("session teardown", std::current_exception());
    }
  }
  if (s.countClosed) recordConnectionClosed("handler_returned");
  if (s.publishDisconnect) {
    try {
      auto publishing = redis::SendSlideshowClientStatusUpdate(
          redis::SLIDESHOW_CLIENT_STATUS_DISCONNECTED, s.clientID);
      const auto published = co_await std::move(publishing);
      (void)published;
    } catch (...) {
      LogUnexpected("session teardown", std::current_exception());
    }
  }
  if (s.logDisconnect) {
    try {
      logging::InfoLog("Client {} disconnecting\n", s.clientID);
    } catch (...) {
    }
  }
  if (s.closeConnection && s.connection != nullptr) s.connection->Close();
}

// Connections still open when serving has ended keep running their chains, which live in the
// router: a router that served stays until the process ends.
void retireRouter(std::unique_ptr<platform::http::Router> router) {
  static std::mutex mutex;
  static auto* retired = new std::vector<std::unique_ptr<platform::http::Router>>();
  std::lock_guard lock(mutex);
  retired->push_back(std::move(router));
}

}  // namespace

namespace {

// The end of a started session: the teardown, then the request's own end (its access line and
// span), with what escaped the session.
asio::awaitable<void> finishSession(std::shared_ptr<SessionState> state,
                                    std::shared_ptr<SlideshowConnection> session,
                                    std::exception_ptr failure) {
  try {
    co_await teardown(*state);
  } catch (...) {
    LogUnexpected("session teardown", std::current_exception());
  }
  session.reset();
  state->request.Finish(failure);
}

}  // namespace

asio::awaitable<void> RunSession(Hub& hub, platform::http::Context& ctx,
                                 std::unique_ptr<SessionSocket> conn) {
  auto state = std::make_shared<SessionState>();
  state->connection = conn.get();
  state->conn = std::move(conn);
  // The chain returns once the session has started; the request ends with the session.
  state->request = ctx.Detach();
  std::shared_ptr<SlideshowConnection> session;

  // Each teardown step is armed once the session has got that far.
  std::exception_ptr failure;
  try {
    state->closeConnection = true;
    state->client = clientRecord(ctx.Get(SlideshowClientObjKey));
    if (state->client) {
      state->clientID = state->client->ID;
      state->logDisconnect = true;
      state->publishDisconnect = true;

      const auto executor = co_await asio::this_coro::executor;
      session = std::make_shared<SlideshowConnection>(executor, state->client,
                                                      std::move(state->conn),
                                                      hub.SessionSettings());
      state->session = session;

      AddTo(connectionsOpened);
      state->countClosed = true;

      // Waits for room a bounded time; a failure has been logged and ends the session.
      auto handing = hub.HandOff(session);
      const auto handed = co_await std::move(handing);
      if (handed) {
        state->presence = hub.PresenceCorrection();
        if (state->presence) state->presence->SessionStarted(state->clientID);
        // A failure is ignored here (the presence correction, when on, repairs it).
        auto markingOnline = state->client->UpdateState(true);
        const auto online = co_await std::move(markingOnline);
        (void)online;
        state->markOffline = true;

        logging::InfoLog("Client {} for FB {} connected!\n", state->clientID,
                         state->client->FoodbankID);

        // From here the session runs by itself; nothing waits for it.
        hub.StartSession(session, [state, executor,
                                   weak = std::weak_ptr(session)](std::exception_ptr failure) {
          SpawnTask(executor, finishSession(state, weak.lock(), failure), "session teardown");
        });
        co_return;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await teardown(*state);
  session.reset();
  // The chain has not returned yet: the request is finished by it, as an ordinary one, and a
  // failure goes on to the recovery middleware.
  state->request.Finish();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> connectWebsocket(Hub& hub, platform::http::Context& ctx) {
  platform::http::UpgradeOptions options;
  options.readBufferSize = SessionReadBufferSize;
  auto upgrading = platform::http::Upgrade(ctx, options);
  auto upgraded = co_await std::move(upgrading);
  if (!upgraded) {
    logging::ErrorLog("Failed start websocket connection. Error {}\n", upgraded.error().Text());
    co_return;
  }
  auto session = RunSession(hub, ctx, NewSessionSocket(std::move(*upgraded)));
  co_await std::move(session);
}

asio::awaitable<void> verifySlideshowToken(platform::http::Context& ctx) {
  // The header as received; the trimmed form only decides whether it is blank.
  std::string token(ctx.Req().Header("slideshowAuth"));
  if (isBlank(token)) {
    ctx.AbortWithStatus(400);
    co_return;
  }
  // A display whose lookup cannot start within the request deadline (a herd larger than the
  // directory keeps up with) is told to come back, not left queued.
  auto lookup = database::GetSlideshowClientViaToken(std::move(token), AdmissionLookupWait);
  auto found = co_await std::move(lookup);
  if (!found) {
    if (found.error().Is(platform::ErrorKind::NotFound)) {
      ctx.AbortWithStatus(401);
      co_return;
    }
    logging::ErrorLog("Error getting slideshow client via token. Error {}\n", found.error().Text());
    ctx.AbortWithStatus(found.error().Is(platform::ErrorKind::Overloaded) ? 503 : 500);
    co_return;
  }
  ctx.Set(std::string(SlideshowClientObjKey),
          std::make_shared<database::SlideshowClient>(std::move(*found)));
}

asio::awaitable<void> healthHandler(platform::http::Context& ctx) {
  auto checking = redis::CheckRedisConnection();
  auto checked = co_await std::move(checking);
  // A server that answers is not enough: without the relay subscription no event reaches
  // this instance's displays, and the balancer should send them elsewhere.
  if (checked) checked = redis::CheckRelaySubscription();
  if (!checked) {
    logging::InfoLog("Error connecting to redis. Error {}\n", checked.error().Text());
    ctx.AbortWithStatus(500);
    co_return;
  }
  ctx.SetStatus(200);
}

std::size_t MaxConnections() {
  if (auto configured = platform::env::Get("MAX_CONNECTIONS")) {
    std::size_t value = 0;
    const char* end = configured->data() + configured->size();
    auto [ptr, ec] = std::from_chars(configured->data(), end, value);
    if (ec == std::errc() && ptr == end && value > 0) return value;
    logging::InfoLog("Error parsing MAX_CONNECTIONS {}. Using the default\n", *configured);
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 0;
  const auto limit = static_cast<std::size_t>(files.rlim_cur);
  return std::max(limit > ReservedDescriptors ? limit - ReservedDescriptors : 0, limit / 2);
}

asio::awaitable<void> initHTTPServer(asio::io_context& io, Hub& hub,
                                     std::function<void()> listening) {
  const char* configured = std::getenv("port");
  const std::string serverPort = configured != nullptr ? configured : "";

  auto router = std::make_unique<platform::http::Router>();

  router->Use(tracing::HTTPInstrumentation(tracing::ServiceName()));
  router->Use(middleware::StructuredAccessLog());
  router->Use(middleware::StructuredRecovery());

  auto slideshowGroup = router->Group("/slideshow", verifySlideshowToken);
  slideshowGroup.GET("connect", [&hub](platform::http::Context& ctx) {
    return connectWebsocket(hub, ctx);
  });

  router->GET("/", healthHandler);

  // No route reads a body: anything over a few KiB is refused before it is read.
  platform::http::ServerOptions options;
  options.maxBodyBytes = MaxRequestBodyBytes;
  options.maxConnections = MaxConnections();
  options.onRefused = [cap = options.maxConnections](std::size_t refused) {
    platform::log::Warn("Connections refused at the connection limit",
                        {{"refused", static_cast<std::int64_t>(refused)},
                         {"limit", static_cast<std::int64_t>(cap)}});
  };
  options.onUnexpected = [](std::string_view where, std::string_view what) {
    LogUnexpected(where, what);
  };
  {
    platform::http::Server server(io, *router, options);
    if (auto listened = server.Listen(serverPort); listened) {
      if (listening) listening();
      const platform::Error ended = co_await server.Serve();
      (void)ended;
    } else {
      // Said before the stop's own line, which cannot tell why.
      platform::log::Error("HTTP server could not listen",
                           {{"address", serverPort.empty() ? std::string(":80") : serverPort},
                            {"error", listened.error().Text()}});
    }
  }
  retireRouter(std::move(router));
}

}  // namespace slideshow
