// The pool against a real server: opening on demand, the open and idle limits, waiting for a
// free connection, retiring old connections, dropping broken ones, and a server that is down
// at start and comes back later.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "database/connection_string.h"
#include "database/database.h"
#include "database/pool.h"
#include "db_test_util.h"
#include "platform/testing/ports.h"

namespace slideshow::database {
namespace {

using namespace std::chrono_literals;
using slideshow::database::testing::Await;
using slideshow::database::testing::RandomHex;

// Each test builds its own Pool from config_ with limits that suit it, given as open limit, idle
// limit and maximum age, and reads the pool's counters to see what happened. In those counters
// opened is a running total, while open and idle describe the present. Connections are told apart
// by the server's thread id. admin_ stays outside the pools, so it can kill their connections and
// still ask the server about them. The environment variables matter only to the last test, which
// goes through GetDB.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = test_support::LocalMariadbSettings();
    if (env_.empty()) GTEST_SKIP() << test_support::NoMariadb;
    auto config = ParseConnectionString(
        BuildConnectionString(env_.at("HALVERIN_DB_USER"), env_.at("HALVERIN_DB_PASS"),
                              env_.at("HALVERIN_DB_URL"), env_.at("HALVERIN_DB_SCHEMA")));
    ASSERT_TRUE(config.has_value()) << config.error().message;
    config_ = *config;
    admin_ = std::make_unique<slideshow::database::testing::Admin>(env_.at("LOCAL_MARIADB_SOCKET"));
  }

  // Whether the server still has this connection.
  bool ServerHas(unsigned long threadId) {
    // Needed because KILL returns before the connection is gone; tests poll this until the count
    // is no longer 1.
    return admin_->Value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                         std::to_string(threadId)) == "1";
  }

  // A full round trip with a prepared statement, used to prove that a connection works. Failures
  // go through StatementError, after which the tests can ask the connection whether it is broken.
  static platform::Result<std::int64_t> SelectOne(Connection& conn) {
    auto stmt = conn.Prepare("SELECT 1");
    if (!stmt) return std::unexpected(stmt.error());
    if (mysql_stmt_execute(*stmt) != 0) return std::unexpected(conn.StatementError(*stmt));
    std::int64_t value = 0;
    MYSQL_BIND bind{};
    bind.buffer_type = MYSQL_TYPE_LONGLONG;
    bind.buffer = &value;
    // Fetch returns 0 only for a complete row. The codes for no data and for a truncated value are
    // not 0, so they count as failures as well.
    if (mysql_stmt_bind_result(*stmt, &bind) != 0 || mysql_stmt_fetch(*stmt) != 0) {
      return std::unexpected(conn.StatementError(*stmt));
    }
    // One row was fetched but the end of the result was not, so it is released here to let the
    // connection take its next statement.
    mysql_stmt_free_result(*stmt);
    return value;
  }

  std::map<std::string, std::string> env_;
  platform::testing::ScopedEnv vars_;
  ConnectionConfig config_;
  std::unique_ptr<slideshow::database::testing::Admin> admin_;
};

TEST_F(PoolTest, OpensOnDemandAndReusesIdleConnections) {
  auto pool = std::make_shared<Pool>(config_, PoolSettings{3, 3, 180s});
  EXPECT_EQ(pool->GetStats().opened, 0u);
  unsigned long first = 0;
  for (int i = 0; i < 5; ++i) {
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    // Each lease ends with its loop round and gives the connection back, so the four later rounds
    // must see the id recorded in the first.
    if (i == 0) first = mysql_thread_id((*lease)->Handle());
    EXPECT_EQ(mysql_thread_id((*lease)->Handle()), first);
    auto one = SelectOne(**lease);
    ASSERT_TRUE(one.has_value()) << one.error().message;
  }
  auto stats = pool->GetStats();
  EXPECT_EQ(stats.opened, 1u);
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
}

TEST_F(PoolTest, WaitsForAFreeConnectionAtTheOpenLimit) {
  auto pool = std::make_shared<Pool>(config_, PoolSettings{2, 2, 180s});
  auto a = pool->Acquire();
  auto b = pool->Acquire();
  ASSERT_TRUE(a && b);
  // Acquire blocks at the limit, so it runs on a thread of its own while this one keeps both
  // leases.
  auto third = std::async(std::launch::async, [&] { return pool->Acquire(); });
  // Blocked while both are out (a wait that ends early would be a failure).
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout);
  // Read before the lease is moved from; the block that follows then destroys it, which returns
  // the connection and lets the waiter go on.
  const unsigned long releasedId = mysql_thread_id((*a)->Handle());
  { auto done = std::move(*a); }
  ASSERT_EQ(third.wait_for(60s), std::future_status::ready);
  auto c = third.get();
  ASSERT_TRUE(c.has_value());
  // The waiter is handed the connection just returned. Opening another would raise opened to 3.
  EXPECT_EQ(mysql_thread_id((*c)->Handle()), releasedId);
  EXPECT_EQ(pool->GetStats().opened, 2u);
  EXPECT_EQ(pool->GetStats().open, 2);
}

TEST_F(PoolTest, KeepsAtMostTheIdleLimit) {
  auto pool = std::make_shared<Pool>(config_, PoolSettings{3, 1, 180s});
  {
    // The vector keeps three connections out at once and returns them all at the end of the block.
    // One fits the idle limit and the other two are closed, so open falls from 3 to 1.
    std::vector<Pool::Lease> leases;
    for (int i = 0; i < 3; ++i) {
      auto lease = pool->Acquire();
      ASSERT_TRUE(lease.has_value());
      leases.push_back(std::move(*lease));
    }
    EXPECT_EQ(pool->GetStats().open, 3);
  }
  auto stats = pool->GetStats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
}

TEST_F(PoolTest, RetiresConnectionsAtTheirMaximumAge) {
  // At one nanosecond any connection has passed its maximum age by the time it is returned, so the
  // test needs no sleep.
  auto pool = std::make_shared<Pool>(config_, PoolSettings{2, 2, 1ns});
  unsigned long firstId = 0;
  {
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease.has_value());
    firstId = mysql_thread_id((*lease)->Handle());
  }
  EXPECT_EQ(pool->GetStats().open, 0);  // closed on return instead of kept
  auto lease = pool->Acquire();
  ASSERT_TRUE(lease.has_value());
  EXPECT_NE(mysql_thread_id((*lease)->Handle()), firstId);
  EXPECT_EQ(pool->GetStats().opened, 2u);
}

TEST_F(PoolTest, DropsAConnectionTheServerClosed) {
  auto pool = std::make_shared<Pool>(config_, PoolSettings{2, 2, 180s});
  unsigned long idleId = 0;
  {
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease.has_value());
    idleId = mysql_thread_id((*lease)->Handle());
  }
  // Killed while idle: the next borrower gets a fresh connection, not an error.
  admin_->Exec("KILL CONNECTION " + std::to_string(idleId));
  // Waits up to 600 x 50 ms = 30 s for the server to drop the connection. Borrowing earlier could
  // still find it alive.
  for (int i = 0; i < 600 && ServerHas(idleId); ++i) std::this_thread::sleep_for(50ms);
  {
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease.has_value());
    EXPECT_NE(mysql_thread_id((*lease)->Handle()), idleId);
    EXPECT_TRUE(SelectOne(**lease).has_value());
  }
  // The killed connection and its replacement make two. The replacement is now idle and is the one
  // borrowed next.
  EXPECT_EQ(pool->GetStats().opened, 2u);

  // Killed while in use: the statement fails, and the connection is not put back.
  unsigned long usedId = 0;
  {
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease.has_value());
    usedId = mysql_thread_id((*lease)->Handle());
    admin_->Exec("KILL CONNECTION " + std::to_string(usedId));
    for (int i = 0; i < 600 && ServerHas(usedId); ++i) std::this_thread::sleep_for(50ms);
    // The pool cannot notice a connection that dies while it is lent out. The failing statement is
    // what marks it as broken, and returning the lease then closes it, which leaves no connection
    // open.
    auto one = SelectOne(**lease);
    ASSERT_FALSE(one.has_value());
    EXPECT_TRUE((*lease)->Broken()) << one.error().message;
  }
  EXPECT_EQ(pool->GetStats().open, 0);
  auto lease = pool->Acquire();
  ASSERT_TRUE(lease.has_value());
  EXPECT_TRUE(SelectOne(**lease).has_value());
}

TEST_F(PoolTest, FailedOpenGivesItsPlaceBack) {
  ConnectionConfig wrong = config_;
  wrong.password = "not-the-password";
  auto pool = std::make_shared<Pool>(wrong, PoolSettings{2, 2, 180s});
  // Five attempts against a limit of two: if a failed open kept its place, the third Acquire would
  // find the pool full and wait for a connection that nobody returns.
  for (int i = 0; i < 5; ++i) {
    auto lease = pool->Acquire();
    ASSERT_FALSE(lease.has_value());
    EXPECT_NE(lease.error().message.find("Access denied"), std::string::npos);
    EXPECT_EQ(pool->GetStats().open, 0);
  }
}

TEST_F(PoolTest, RunResumesOnTheCallersStrand) {
  auto pool = std::make_shared<Pool>(config_, PoolSettings{4, 4, 180s});
  boost::asio::io_context ioc;
  auto strand = boost::asio::make_strand(ioc);
  std::atomic<int> onStrand{0};
  std::atomic<int> offPoolThread{0};
  for (int i = 0; i < 20; ++i) {
    boost::asio::co_spawn(
        strand,
        [&]() -> boost::asio::awaitable<void> {
          // Taken before the co_await, because two threads run ioc and the coroutine may resume on
          // the other one. The strand is what must stay the same, not the thread.
          auto callerThread = std::this_thread::get_id();
          std::thread::id workThread;
          // The lambda and workThread live in the coroutine's frame, which exists until Run has
          // finished, so the pool's thread can use them by reference.
          auto work = [&](Connection& conn) {
            workThread = std::this_thread::get_id();
            return SelectOne(conn);
          };
          auto one = co_await pool->Run<std::int64_t>(work);
          if (one && *one == 1 && strand.running_in_this_thread()) ++onStrand;
          if (workThread != callerThread) ++offPoolThread;
        },
        boost::asio::detached);
  }
  std::thread second([&] { ioc.run(); });
  ioc.run();
  second.join();
  EXPECT_EQ(onStrand.load(), 20);
  EXPECT_EQ(offPoolThread.load(), 20);  // the blocking call never ran on the caller's thread
  EXPECT_LE(pool->GetStats().opened, 4u);
}

TEST_F(PoolTest, WorkThatWaitedLongerThanItsLimitIsNotRunAndSaysOverloaded) {
  // One connection, one thread: the work queues behind a statement that takes a second.
  auto pool = std::make_shared<Pool>(config_, PoolSettings{1, 1, 180s});
  boost::asio::io_context ioc;
  std::atomic<bool> limitedRan{false};
  // Each stays empty until its coroutine has finished, so a result that never arrived can be told
  // from one that holds an error.
  std::optional<platform::Result<std::int64_t>> slow, limited, patient;
  boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
    auto work = [](Connection& conn) -> platform::Result<std::int64_t> {
      // Spawned first, so it takes the single connection for a second, well past the 200 ms that
      // the second coroutine is willing to wait.
      if (mysql_query(conn.Handle(), "SELECT SLEEP(1)") != 0)
        return platform::Fail(mysql_error(conn.Handle()));
      mysql_free_result(mysql_store_result(conn.Handle()));
      return 1;
    };
    slow = co_await pool->Run<std::int64_t>(work);
  }, boost::asio::detached);
  boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
    auto work = [&](Connection& conn) {
      limitedRan = true;
      return SelectOne(conn);
    };
    // The limit applies to the time spent waiting for a connection. Once it has passed, the work
    // is dropped and the caller gets an Overloaded error.
    limited = co_await pool->Run<std::int64_t>(work, 200ms);
  }, boost::asio::detached);
  boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
    auto work = [](Connection& conn) { return SelectOne(conn); };
    patient = co_await pool->Run<std::int64_t>(work);
  }, boost::asio::detached);
  ioc.run();

  ASSERT_TRUE(slow && limited && patient);
  EXPECT_TRUE(slow->has_value());
  ASSERT_FALSE(limited->has_value());
  EXPECT_TRUE(limited->error().Is(platform::ErrorKind::Overloaded)) << limited->error().Text();
  EXPECT_EQ(limited->error().Text(), "database busy: no connection free within 200 ms");
  EXPECT_FALSE(limitedRan.load());
  ASSERT_TRUE(patient->has_value());  // no limit: it waits its turn
  EXPECT_EQ(**patient, 1);
}

using platform::testing::FreeLoopbackPort;

// A second server of our own on a fixed port, started and stopped with the script.
class ExtraServer {
 public:
  ExtraServer(std::string dir, std::uint16_t port, std::string password)
      : dir_(std::move(dir)), port_(port), password_(std::move(password)) {}
  // Also runs when a failed ASSERT leaves the test early, so the extra server does not outlive it.
  ~ExtraServer() { Stop(); }

  bool Start() {
    // The settings go in front of the command as environment variables for the script. The quotes
    // keep the shell from interpreting characters in the password and the path.
    std::string cmd = "LOCAL_MARIADB_PORT=" + std::to_string(port_) + " LOCAL_MARIADB_PASS='" +
                      password_ + "' " + LOCAL_MARIADB_SCRIPT + " start '" + dir_ + "' >/dev/null";
    return std::system(cmd.c_str()) == 0;
  }
  void Stop() {
    std::string cmd = std::string(LOCAL_MARIADB_SCRIPT) + " stop '" + dir_ + "' >/dev/null";
    (void)std::system(cmd.c_str());
  }
  std::string Socket() const {
    auto values = test_support::ReadMariadbSettings(dir_ + "/env");
    return values["LOCAL_MARIADB_SOCKET"];
  }

 private:
  std::string dir_;
  std::uint16_t port_;
  std::string password_;
};

TEST_F(PoolTest, ServerDownAtStartAndBackLater) {
  const std::uint16_t port = FreeLoopbackPort();
  const std::string password = "pw:" + RandomHex(8) + "@/z";
  // The process id in the directory name keeps test processes running at the same time apart.
  ExtraServer server(env_.at("LOCAL_MARIADB_DIR") + "/extra-" + std::to_string(::getpid()), port,
                     password);
  ResetPoolsForTesting();
  vars_.Set("HALVERIN_DB_USER", "slideshow");
  vars_.Set("HALVERIN_DB_PASS", password);
  vars_.Set("HALVERIN_DB_URL", "tcp(127.0.0.1:" + std::to_string(port) + ")");
  vars_.Set("HALVERIN_DB_SCHEMA", "slideshow");
  for (const char* name : test_support::ReadDatabaseVars) vars_.Unset(name);

  // Nothing listens on the port yet. The pool is created all the same, and the failure appears at
  // the first lookup.
  auto pool = GetDB(false);
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  const std::uint64_t serial = (*pool)->Serial();
  auto down = Await(GetSlideshowClientViaToken("any"));
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().Is(platform::ErrorKind::Io)) << down.error().message;
  EXPECT_NE(down.error().message.find("Can't connect"), std::string::npos) << down.error().message;

  ASSERT_TRUE(server.Start());
  const std::string token = "back-" + RandomHex();
  {
    // In a scope of its own, so that this connection is gone before the server is stopped.
    slideshow::database::testing::Admin admin(server.Socket());
    admin.Exec(
        "INSERT INTO SlideShowClients (Name, Token, FoodbankID, Online, Version) VALUES "
        "('back', '" +
        token + "', 9, 0, 0)");
  }
  auto back = Await(GetSlideshowClientViaToken(token));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->FoodbankID, 9);
  EXPECT_EQ((*GetDB(false))->Serial(), serial);  // the same pool, nothing cached as failed

  // The server goes away while the connection sits idle, and comes back.
  server.Stop();
  // The idle connection in the pool died with the server and no new one can be opened, so the
  // caller gets an Io error and not NotFound.
  auto gone = Await(GetSlideshowClientViaToken(token));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(platform::ErrorKind::Io)) << gone.error().message;
  ASSERT_TRUE(server.Start());
  {
    slideshow::database::testing::Admin admin(server.Socket());
    admin.Exec(
        "INSERT INTO SlideShowClients (Name, Token, FoodbankID, Online, Version) VALUES "
        "('again', '" +
        token + "', 10, 0, 0)");
  }
  auto again = Await(GetSlideshowClientViaToken(token));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // 10 and not 9 shows that the answer comes from the row inserted after the restart, read over a
  // new connection of the same pool.
  EXPECT_EQ(again->FoodbankID, 10);
  // This fixture has no TearDown, so the pool that points at the extra server is removed here,
  // before the server itself stops.
  ResetPoolsForTesting();
}

}  // namespace
}  // namespace slideshow::database
