// Directory throughput with 20 concurrent callers on a 2-thread io_context, against a local
// MariaDB: token lookups through the read pool, and the database work of one admitted session
// (token, connected status and disconnected status lookups, online and offline writes).
//
// Uses the server named by LOCAL_MARIADB_ENV (an env file written by
// scripts/local-mariadb.sh start); otherwise starts one in a temporary directory and stops it
// at exit.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"

namespace {

// Seeds one shared server with clients, then times two workloads against it. server() does its
// setup on first use: it finds or starts MariaDB, exports the connection settings to the process
// environment and inserts the clients. A setup failure is kept as text in the shared object, and
// both benchmarks test it before they touch the clients. Each iteration passes a coroutine to
// runCallers, which returns success and failure counts; successes become items processed, failures
// a separate counter.
constexpr int Callers = 20;
constexpr int ClientCount = 1000;
// One iteration therefore makes 20 x 100 = 2000 calls of op.
constexpr int PerCaller = 100;

struct Server {
  std::string error;  // set when no server could be had
  // Set only after this process has started a server itself, so the destructor leaves a server
  // named by LOCAL_MARIADB_ENV running.
  std::string startedDir;
  std::vector<slideshow::database::SlideshowClient> clients;

  ~Server() {
    if (!startedDir.empty()) {
      // The && ties the steps together: the data directory is deleted only if the stop command
      // succeeded.
      std::string cmd = std::string(LOCAL_MARIADB_SCRIPT) + " stop '" + startedDir +
                        "' >/dev/null && rm -rf '" + startedDir + "'";
      (void)std::system(cmd.c_str());
    }
  }
};

// Splits at the first '=', so A=b=c gives key A and value b=c. Lines without '=' are skipped, a
// repeated key keeps its last value, and an unreadable file gives an empty map, which server()
// reports as missing settings.
std::map<std::string, std::string> readEnvFile(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Lets plain code wait for a coroutine: a private io_context runs on the calling thread until the
// operation has finished. The optional holds the result because T need not be default
// constructible.
template <class T>
T runOne(boost::asio::awaitable<T> op) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
      boost::asio::detached);
  ioc.run();
  return std::move(*out);
}

Server& server() {
  // Initialised once, so a failed setup is remembered too and is not tried again by the second
  // benchmark.
  static Server s = [] {
    Server s;
    std::string envPath;
    if (const char* given = std::getenv("LOCAL_MARIADB_ENV"); given && *given) {
      envPath = given;
    } else {
      // Must be a writable array, because mkdtemp replaces the X characters in place.
      char dir[] = "/tmp/bench-mariadb-XXXXXX";
      if (::mkdtemp(dir) == nullptr) {
        s.error = "cannot make a temporary directory";
        return s;
      }
      // The script's output goes to stderr, to keep it out of the benchmark results on stdout.
      std::string cmd = std::string(LOCAL_MARIADB_SCRIPT) + " start '" + dir + "' >&2";
      if (std::system(cmd.c_str()) != 0) {
        s.error = "no local MariaDB: set LOCAL_MARIADB_ENV or install mariadb-server";
        return s;
      }
      s.startedDir = dir;
      envPath = std::string(dir) + "/env";
    }
    auto env = readEnvFile(envPath);
    if (env.count("HALVERIN_DB_URL") == 0) {
      s.error = "no HALVERIN_DB_* settings in " + envPath;
      return s;
    }
    // Replaces values already in the environment. Only HALVERIN_DB_URL was checked above; another
    // name absent from the file is set to an empty string, because env[name] creates it.
    for (const char* name : {"HALVERIN_DB_PASS", "HALVERIN_DB_USER", "HALVERIN_DB_URL",
                             "HALVERIN_DB_SCHEMA", "HALVERIN_READ_DB_PASS", "HALVERIN_READ_DB_USER",
                             "HALVERIN_READ_DB_URL", "HALVERIN_READ_DB_SCHEMA"}) {
      ::setenv(name, env[name].c_str(), 1);
    }
    std::mt19937_64 rng{std::random_device{}()};
    for (int i = 0; i < ClientCount; ++i) {
      slideshow::database::SlideshowClient c;
      c.Name = "bench " + std::to_string(i);
      // The random part keeps tokens apart between runs on a server that is reused; the index
      // keeps them apart within a run.
      c.Token = "bench-" + std::to_string(rng()) + "-" + std::to_string(i);
      // Spreads the clients over food banks 1 to 50, 20 in each: i = 49 gives 50 and i = 50 gives
      // 1 again.
      c.FoodbankID = 1 + i % 50;
      auto added = runOne(c.AddToDB());
      if (!added) {
        s.error = "seeding failed: " + added.error().message;
        return s;
      }
      s.clients.push_back(std::move(c));
    }
    return s;
  }();
  return s;
}

// Runs `callers` coroutines on a 2-thread io_context, each doing `perCaller` rounds of op.
template <class Op>
std::pair<int, int> runCallers(Op op) {
  boost::asio::io_context ioc;
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  // These coroutines only queue up here; they start when a thread enters run() below.
  for (int c = 0; c < Callers; ++c) {
    boost::asio::co_spawn(
        ioc,
        [&, c]() -> boost::asio::awaitable<void> {
          // Seeded with the caller's index, so each caller draws the same sequence of clients in
          // each iteration.
          std::mt19937 rng(c);
          for (int i = 0; i < PerCaller; ++i) {
            if (co_await op(rng)) {
              ++ok;
            } else {
              ++failed;
            }
          }
        },
        boost::asio::detached);
  }
  std::thread second([&] { ioc.run(); });
  ioc.run();
  // The coroutines refer to op and the counters on this stack frame, so both threads must be
  // finished before it returns.
  second.join();
  return {ok.load(), failed.load()};
}

void BM_TokenLookup20Callers(benchmark::State& state) {
  Server& s = server();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  long failures = 0;
  for (auto _ : state) {
    auto [ok, failed] = runCallers([&](std::mt19937& rng) -> boost::asio::awaitable<bool> {
      const auto& client = s.clients[rng() % s.clients.size()];
      auto found = co_await slideshow::database::GetSlideshowClientViaToken(client.Token);
      // A row for a different client counts as a failure, not as a hit.
      co_return found.has_value() && found->ID == client.ID;
    });
    failures += failed;
    state.SetItemsProcessed(state.items_processed() + ok);
  }
  state.counters["failed"] = static_cast<double>(failures);
}
// Wall time is the useful measure, because the work is spread over another thread and the database
// server.
BENCHMARK(BM_TokenLookup20Callers)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The database work of one session: three lookups and two writes.
void BM_SessionDatabaseWork20Callers(benchmark::State& state) {
  Server& s = server();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  long failures = 0;
  for (auto _ : state) {
    auto [ok, failed] = runCallers([&](std::mt19937& rng) -> boost::asio::awaitable<bool> {
      const auto& known = s.clients[rng() % s.clients.size()];
      auto client = co_await slideshow::database::GetSlideshowClientViaToken(known.Token);
      // A failed lookup ends the round before either write.
      if (!client) co_return false;
      auto online = co_await client->UpdateState(true);
      auto connected = co_await slideshow::database::GetSlideshowClientViaID(client->ID);
      auto offline = co_await client->UpdateState(false);
      auto disconnected = co_await slideshow::database::GetSlideshowClientViaID(client->ID);
      // The four steps have already run by now, whatever each returned; one failure makes the
      // whole round count as failed.
      co_return online&& connected&& offline&& disconnected;
    });
    failures += failed;
    state.SetItemsProcessed(state.items_processed() + ok);
  }
  state.counters["failed"] = static_cast<double>(failures);
}
BENCHMARK(BM_SessionDatabaseWork20Callers)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace
