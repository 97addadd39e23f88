/*
 * Opens client library connections, caches their prepared statements and lends them out through
 * leases. Acquire takes an idle connection that is young and quiet, opens a new one while the
 * count is under the maximum, or waits on freed_. When a lease ends, release keeps or closes the
 * connection and wakes one waiter. A connection that StatementError or Prepare marked broken is
 * not returned to the idle list. The mutex guards the idle list and the counters, and is let go
 * while a connection is opened or closed.
 */
#include "database/pool.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <poll.h>

#include <atomic>

namespace slideshow::database {

namespace {

std::atomic<std::uint64_t> nextSerial{1};

// The client library keeps process-wide state that must be set up before threads use it.
void initClientLibrary() {
  // Library initialisation is not thread-safe, and several pool threads may open their first
  // connection at the same moment.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Server errors that come with the server closing the connection.
constexpr unsigned ServerShutdown = 1053;     // ER_SERVER_SHUTDOWN
constexpr unsigned ConnectionKilled = 1927;   // ER_CONNECTION_KILLED
constexpr unsigned InactivityTimeout = 4031;  // ER_CLIENT_INTERACTION_TIMEOUT

bool isClientSide(unsigned number) {
  return number >= CR_MIN_ERROR && number <= CR_MAX_ERROR;
}

// Client-side errors (CR_*) mean the connection could not be used; most server errors leave
// it fine.
bool isConnectionError(unsigned number) {
  // The three server codes are listed apart because they lie outside the client range yet leave
  // the connection unusable.
  return isClientSide(number) || number == ServerShutdown || number == ConnectionKilled ||
         number == InactivityTimeout;
}

// The error text belongs to the handle, so this must run before mysql_close.
platform::Error handleError(MYSQL* handle) {
  return ClientError(mysql_errno(handle), mysql_sqlstate(handle), mysql_error(handle));
}

}  // namespace

// The kind depends on the number range alone: 2002 gives "Error 2002 (HY000): ..." with kind Io,
// while 1053 gives kind Other although isConnectionError counts it as a lost connection.
platform::Error ClientError(unsigned number, const char* sqlState, const char* message) {
  return platform::Error(
      fmt::format("Error {} ({}): {}", number, sqlState ? sqlState : "HY000",
                  message ? message : "unknown error"),
      isClientSide(number) ? platform::ErrorKind::Io : platform::ErrorKind::Other);
}

// ---- Connection ----

Connection::Connection(MYSQL* handle)
    : handle_(handle), openedAt_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  // Statements are closed before the handle they were prepared on.
  for (auto& [text, stmt] : statements_) mysql_stmt_close(stmt);
  mysql_close(handle_);
}

std::unique_ptr<Connection> Connection::Open(const ConnectionConfig& config,
                                             platform::Error& error) {
  initClientLibrary();
  MYSQL* handle = mysql_init(nullptr);
  if (handle == nullptr) {
    error = platform::Error("cannot allocate a database connection");
    return nullptr;
  }

  // "localhost" would mean the unix socket to the client library: say which one is meant.
  unsigned protocol = config.network == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  // Options take effect at connect time, so all of them are set before mysql_real_connect.
  mysql_optionsv(handle, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(handle, MYSQL_SET_CHARSET_NAME, config.charset.c_str());
  my_bool off = 0;
  // A silent reconnect would drop the server's prepared statements while statements_ still listed
  // them.
  mysql_optionsv(handle, MYSQL_OPT_RECONNECT, &off);
  unsigned localInfile = 0;
  mysql_optionsv(handle, MYSQL_OPT_LOCAL_INFILE, &localInfile);
  // A timeout of zero is not passed on, which leaves the library's own default in force.
  if (config.connectTimeout.count() > 0) {
    unsigned seconds = static_cast<unsigned>(config.connectTimeout.count());
    mysql_optionsv(handle, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
  }
  if (config.readTimeout.count() > 0) {
    unsigned seconds = static_cast<unsigned>(config.readTimeout.count());
    mysql_optionsv(handle, MYSQL_OPT_READ_TIMEOUT, &seconds);
  }
  if (config.writeTimeout.count() > 0) {
    unsigned seconds = static_cast<unsigned>(config.writeTimeout.count());
    mysql_optionsv(handle, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
  }
  if (config.tls != TlsMode::Off) {
    my_bool on = 1;
    my_bool verify = config.tls == TlsMode::Verify ? 1 : 0;
    mysql_optionsv(handle, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(handle, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (!config.tlsCa.empty()) mysql_optionsv(handle, MYSQL_OPT_SSL_CA, config.tlsCa.c_str());
  }

  const bool overSocket = config.network == "unix";
  MYSQL* connected = mysql_real_connect(
      handle, overSocket ? "localhost" : config.host.c_str(), config.user.c_str(),
      config.password.c_str(), config.schema.empty() ? nullptr : config.schema.c_str(),
      overSocket ? 0 : config.port, overSocket ? config.socketPath.c_str() : nullptr, 0);
  // The handle still exists after a failed connect; its error is read first, then it is closed
  // here because no Connection owns it yet.
  if (connected == nullptr) {
    error = handleError(handle);
    mysql_close(handle);
    return nullptr;
  }
  return std::unique_ptr<Connection>(new Connection(handle));
}

platform::Result<MYSQL_STMT*> Connection::Prepare(std::string_view text) {
  // The pointer comparison finds a repeated literal without comparing its characters; the text
  // comparison covers equal texts stored at different addresses.
  for (auto& [known, stmt] : statements_) {
    if (known.data() == text.data() || known == text) return stmt;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(handle_);
  if (stmt == nullptr) {
    auto error = handleError(handle_);
    if (isConnectionError(mysql_errno(handle_))) broken_ = true;
    return std::unexpected(std::move(error));
  }
  if (mysql_stmt_prepare(stmt, text.data(), text.size()) != 0) {
    auto error =
        ClientError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
    // The statement's error number is gone once it is closed, so both the error and the broken
    // mark are taken first.
    if (isConnectionError(mysql_stmt_errno(stmt))) broken_ = true;
    mysql_stmt_close(stmt);
    return std::unexpected(std::move(error));
  }
  statements_.emplace_back(text, stmt);
  return stmt;
}

platform::Error Connection::StatementError(MYSQL_STMT* stmt) {
  auto error =
      ClientError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
  if (isConnectionError(mysql_stmt_errno(stmt))) broken_ = true;
  // After a failure the statement's state on the server is uncertain; prepare it again.
  std::erase_if(statements_, [stmt](const auto& entry) { return entry.second == stmt; });
  // The pointer is dead after this call, so callers must not use the statement again once they
  // have asked for its error.
  mysql_stmt_close(stmt);
  return error;
}

bool Connection::LooksAlive() const {
  // An idle connection has nothing to read: readable means the peer closed it (EOF) or the
  // server sent an error before dropping it (idle timeout, shutdown, kill).
  pollfd fd{};
  fd.fd = static_cast<int>(mysql_get_socket(handle_));
  if (fd.fd < 0) return false;
  fd.events = POLLIN;
  // A zero timeout makes this a check without waiting, which is why Acquire can call it while
  // holding the pool's mutex.
  int n = ::poll(&fd, 1, 0);
  if (n < 0) return false;
  return n == 0;
}

// ---- Pool ----

Pool::Pool(ConnectionConfig config, PoolSettings settings)
    : config_(std::move(config)), settings_(settings), serial_(nextSerial.fetch_add(1)) {}

Pool::~Pool() {
  // Joining comes first, since running jobs still return their leases to idle_ through release.
  // threads_ is empty if Run was never used.
  if (threads_) threads_->join();
  std::lock_guard lock(mutex_);
  idle_.clear();
}

boost::asio::thread_pool& Pool::threads() {
  std::call_once(threadsOnce_, [this] {
    // At least one thread is made even for a maxOpen of zero or less.
    threads_.emplace(static_cast<std::size_t>(std::max(1, settings_.maxOpen)));
  });
  return *threads_;
}

Pool::Lease::~Lease() {
  // A moved-from lease has a null pool_, so the connection is returned once.
  if (pool_ != nullptr && conn_) pool_->release(std::move(conn_));
}

bool Pool::expired(const Connection& conn, std::chrono::steady_clock::time_point now) const {
  // A maxLifetime of zero or less means no age limit. With 180 seconds, a connection exactly 180
  // seconds old already counts as expired.
  return settings_.maxLifetime.count() > 0 && now - conn.OpenedAt() >= settings_.maxLifetime;
}

platform::Result<Pool::Lease> Pool::Acquire() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!idle_.empty()) {
      // The connection returned last is taken first. Age is checked only here and in release; no
      // timer retires idle connections.
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (!expired(*conn, std::chrono::steady_clock::now()) && conn->LooksAlive()) {
        return Lease(this, std::move(conn));
      }
      // Too old or dropped by the server: close it outside the lock and look again.
      --open_;
      lock.unlock();
      conn.reset();
      lock.lock();
    }
    if (open_ < settings_.maxOpen) {
      // The place is counted before the lock is dropped, so threads opening at the same time
      // cannot exceed maxOpen together.
      ++open_;
      lock.unlock();
      platform::Error error;
      auto conn = Connection::Open(config_, error);
      lock.lock();
      if (!conn) {
        --open_;
        lock.unlock();
        // The reserved place is free again, and a waiter may use it to try opening its own
        // connection.
        freed_.notify_one();
        return std::unexpected(std::move(error));
      }
      ++opened_;
      return Lease(this, std::move(conn));
    }
    // After waking, the loop checks everything again, because another thread may have taken the
    // connection first or the wake-up may be spurious.
    freed_.wait(lock);
  }
}

void Pool::release(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mutex_);
  if (conn->Broken() || expired(*conn, std::chrono::steady_clock::now()) ||
      static_cast<int>(idle_.size()) >= settings_.maxIdle) {
    --open_;
    lock.unlock();
    conn.reset();
  } else {
    idle_.push_back(std::move(conn));
    lock.unlock();
  }
  // Either branch helps a waiter: there is now an idle connection to take or room to open one.
  freed_.notify_one();
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(mutex_);
  // The open count includes connections still being established, while opened_ counts only those
  // that succeeded.
  return Stats{open_, static_cast<int>(idle_.size()), opened_};
}

}  // namespace slideshow::database
