// Process entry: load .env, start the pipelines in order, serve, and on SIGINT/SIGTERM (or
// when the HTTP server ends by itself) flush telemetry within one 10 s budget and exit 0.
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hub.h"
#include "observability/logging/logger.h"
#include "observability/instanceid/instanceid.h"
#include "observability/metrics/init.h"
#include "observability/tracing/init.h"
#include "platform/detached.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/shutdown.h"
#include "presence.h"
#include "redis/redis.h"
#include "server.h"
#include "service_manager.h"
#include "telemetry.h"

namespace asio = boost::asio;
namespace slog = platform::log;

namespace {

// The whole stop, from the signal to the exit; the telemetry flush ends a moment before it so
// that the process is gone in time even when the collector does not answer.
constexpr auto shutdownGrace = std::chrono::seconds(10);
constexpr auto ExitReserve = std::chrono::milliseconds(250);
constexpr const char* allLogPath = "/var/log/vantelo_socketall.log";
constexpr const char* errorLogPath = "/var/log/vantelo_socketerror.log";

// Why the service stops: a signal's number, or none when the HTTP server ended by itself.
class StopReason {
 public:
  void Signal(int number) { set(number); }
  void ServerStopped() { set(std::nullopt); }

  std::optional<int> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return signal_;
  }

 private:
  void set(std::optional<int> signal) {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    signal_ = signal;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<int> signal_;
};

const char* signalName(int number) {
  switch (number) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

// Returns when the stop began.
std::chrono::steady_clock::time_point awaitShutdown(StopReason& reason, slideshow::Hub& hub) {
  const auto signal = reason.Wait();
  const auto began = std::chrono::steady_clock::now();
  if (signal) {
    slog::Info("Shutting down", {{"signal", signalName(*signal)}});
  } else {
    slog::Error("Shutting down: HTTP server stopped on its own");
  }
  hub.Stop();
  return began;
}

void flush(const std::vector<platform::ShutdownFunc>& shutdowns,
           std::chrono::steady_clock::time_point deadline) {
  for (const auto& shutdown : shutdowns) {
    if (!shutdown) continue;
    if (auto result = shutdown(deadline); !result) {
      slog::Error("Telemetry shutdown failed", {{"error", result.error()}});
    }
  }
}

asio::awaitable<void> serveHTTP(asio::io_context& io, slideshow::Hub& hub,
                                slideshow::ServiceManager& manager, StopReason& reason) {
  co_await slideshow::initHTTPServer(io, hub, [&manager] { manager.Listening(); });
  reason.ServerStopped();
}

}  // namespace

int main() {
  // A peer that goes away mid-write must cost an error code, never the process.
  std::signal(SIGPIPE, SIG_IGN);
#ifdef __GLIBC__
  // Fixed thresholds: by default glibc raises both after a large block is freed (the registry
  // grown by a wave of sessions), and then keeps up to twice that at the top of every thread's
  // heap, which nothing gives back, not even malloc_trim.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
  // Every session is a descriptor: take all the process may have.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  platform::env::LoadDotEnv(".env");

  asio::io_context ioc;
  StopReason reason;
  // Subscribed before anything starts, so a signal during start-up still stops cleanly, and
  // kept for the rest of the process, so a second signal during the flush is absorbed.
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int number) {
    if (!ec) reason.Signal(number);
  });

  auto shutdownLogs = slideshow::logging::Init(allLogPath, errorLogPath);
  auto shutdownTracing = slideshow::tracing::Init();
  auto shutdownMetrics = slideshow::metrics::Init();
  slideshow::Hub hub(ioc.get_executor(), slideshow::DefaultHubOptions());
  slideshow::initTelemetry([&hub] { return hub.RegisteredSessionCount(); },
                          [] { return slideshow::redis::RelaySubscribed(); });
  const std::vector<platform::ShutdownFunc> shutdowns{shutdownLogs, shutdownMetrics,
                                                      shutdownTracing};

  slideshow::ServiceManager manager;
  auto dispatch = slideshow::DefaultDispatchOptions();
  dispatch.subscribed = [&manager] { manager.Subscribed(); };
  if (manager.AliveInterval() > std::chrono::microseconds::zero()) {
    dispatch.alive = [&manager] { manager.Alive(); };
    dispatch.aliveInterval = manager.AliveInterval();
  }

  slideshow::redis::SetExecutor(ioc.get_executor());
  slideshow::Presence presence(ioc.get_executor(),
                               {slideshow::PresenceSyncPeriod(), slideshow::instanceid::Get(),
                                [&hub] { return hub.RunningClientIDs(); }});
  if (presence.Enabled()) {
    hub.UsePresence(&presence);
    platform::SpawnDetached(ioc.get_executor(), presence.Run(), [](std::exception_ptr e) {
      slog::Error("Presence correction failed", {{"error", platform::DescribeException(e)}});
    });
  }
  platform::SpawnDetached(
      ioc.get_executor(), hub.websocketLoop(std::move(dispatch)), [](std::exception_ptr e) {
        slog::Error("Websocket loop failed", {{"error", platform::DescribeException(e)}});
      });

  // The HTTP server: whatever ends it, the service stops.
  platform::SpawnDetached(
      ioc.get_executor(), serveHTTP(ioc, hub, manager, reason), [&reason](std::exception_ptr e) {
        slog::Error("HTTP server failed", {{"error", platform::DescribeException(e)}});
        reason.ServerStopped();
      });

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back([&ioc] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          slog::Error("Unhandled exception in event loop", {{"error", e.what()}});
        }
      }
    });
  }

  const auto stopBegan = awaitShutdown(reason, hub);
  manager.Stopping();
  flush(shutdowns, stopBegan + shutdownGrace - ExitReserve);

  // Sessions and other tasks end with the process; nothing is buffered in the process.
  std::fflush(nullptr);
  std::_Exit(0);
}
