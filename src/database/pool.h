// A connection pool on MariaDB Connector/C. Connections open on demand, up to a maximum; idle
// ones are kept up to a limit and retired at a maximum age; a broken one is dropped. Blocking
// client calls run on the pool's own threads, one per connection it may open, so a caller's
// coroutine only waits and never blocks an io_context thread.
#pragma once

#include <mysql.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/connection_string.h"
#include "platform/error.h"

namespace slideshow::database {

struct PoolSettings {
  int maxOpen = 10;
  int maxIdle = 10;
  std::chrono::steady_clock::duration maxLifetime = std::chrono::seconds(180);
};

// The text of a client library error: "Error <number> (<SQLSTATE>): <message>". Errors of the
// client side (the connection failed or was lost) have the kind Io.
platform::Error ClientError(unsigned number, const char* sqlState, const char* message);

// One open server connection and the statements prepared on it. Used by one thread at a time.
class Connection {
 public:
  // Null on failure, with the reason in error.
  static std::unique_ptr<Connection> Open(const ConnectionConfig& config, platform::Error& error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  MYSQL* Handle() const { return handle_; }

  // The prepared form of a fixed statement text, prepared on first use and kept while the
  // connection lives. The text must outlive the connection (a string literal).
  platform::Result<MYSQL_STMT*> Prepare(std::string_view text);

  // The error of a statement, also marking the connection broken when the connection itself
  // failed. The statement is closed and prepared afresh next time.
  platform::Error StatementError(MYSQL_STMT* stmt);

  void MarkBroken() { broken_ = true; }
  bool Broken() const { return broken_; }
  std::chrono::steady_clock::time_point OpenedAt() const { return openedAt_; }

  // False when the server closed the socket or sent something unasked while it sat idle.
  bool LooksAlive() const;

 private:
  explicit Connection(MYSQL* handle);

  MYSQL* handle_;
  std::chrono::steady_clock::time_point openedAt_;
  bool broken_ = false;
  std::vector<std::pair<std::string_view, MYSQL_STMT*>> statements_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Checks nothing and opens nothing: connections open when statements need them.
  Pool(ConnectionConfig config, PoolSettings settings);
  // Waits for statements still running, then closes the idle connections.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection borrowed from the pool; it goes back (or is closed) when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  // Blocks until a connection is free or may be opened; no time limit. Fails when opening a
  // new connection fails.
  platform::Result<Lease> Acquire();

  // Runs work(Connection&) -> Result<T> with a borrowed connection on the pool's threads and
  // resumes the awaiting coroutine on its own executor. The work is moved from; callers pass a
  // named object (g++ 12 destroys a closure that is a temporary inside a co_await
  // expression twice). Work that has waited longer than `maxQueueWait` for a thread (every
  // one busy) is not run and fails with the kind Overloaded.
  template <class T, class Work>
  boost::asio::awaitable<platform::Result<T>> Run(
      Work& work,
      std::optional<std::chrono::steady_clock::duration> maxQueueWait = std::nullopt);

  // The same on the calling thread.
  template <class T, class Work>
  platform::Result<T> RunBlocking(Work& work) {
    auto lease = Acquire();
    if (!lease) return std::unexpected(std::move(lease.error()));
    return work(**lease);
  }

  const ConnectionConfig& Config() const { return config_; }
  const PoolSettings& Settings() const { return settings_; }
  // Distinct for every pool the process creates.
  std::uint64_t Serial() const { return serial_; }

  struct Stats {
    int open = 0;  // connections open now, in use or idle
    int idle = 0;
    std::uint64_t opened = 0;  // connections opened since the pool was created
  };
  Stats GetStats() const;

 private:
  void release(std::unique_ptr<Connection> conn);
  bool expired(const Connection& conn, std::chrono::steady_clock::time_point now) const;
  boost::asio::thread_pool& threads();

  const ConnectionConfig config_;
  const PoolSettings settings_;
  const std::uint64_t serial_;

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  std::uint64_t opened_ = 0;

  std::once_flag threadsOnce_;
  std::optional<boost::asio::thread_pool> threads_;
};

template <class T, class Work>
boost::asio::awaitable<platform::Result<T>> Pool::Run(
    Work& work, std::optional<std::chrono::steady_clock::duration> maxQueueWait) {
  // This frame keeps the pool alive while the job runs; the job holds only a plain pointer,
  // so a pool is never destroyed on one of its own threads. The job owns the work, so nothing
  // it touches lives in a frame that may be gone.
  auto self = shared_from_this();
  auto job = std::make_shared<Work>(std::move(work));
  const auto queued = std::chrono::steady_clock::now();
  auto initiation = [pool = self.get(), job, queued, maxQueueWait](auto handler) {
    // Counts as outstanding work of the caller's executor, as pending I/O would: its
    // io_context must not run out of work before the result comes back.
    auto caller = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(pool->threads(), [pool, job, handler = std::move(handler),
                                        caller = std::move(caller), queued,
                                        maxQueueWait]() mutable {
      platform::Result<T> result = platform::Fail("database statement not run");
      try {
        if (maxQueueWait && std::chrono::steady_clock::now() - queued > *maxQueueWait) {
          result = std::unexpected(platform::Error(
              "database busy: no connection free within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     *maxQueueWait)
                                     .count()) +
                  " ms",
              platform::ErrorKind::Overloaded));
        } else {
          result = pool->RunBlocking<T>(*job);
        }
      } catch (const std::exception& e) {
        // Nothing may escape into the pool's run loop; the caller gets the failure.
        result = platform::Fail(std::string("database statement failed: ") + e.what());
      }
      auto callerExecutor = caller.get_executor();
      boost::asio::post(callerExecutor,
                        [handler = std::move(handler), result = std::move(result)]() mutable {
                          std::move(handler)(std::move(result));
                        });
    });
  };
  // g++ 12 destroys a closure that is a temporary inside a co_await expression twice: the
  // initiation is a named object for that reason.
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                 void(platform::Result<T>)>(
      std::move(initiation), boost::asio::use_awaitable);
}

}  // namespace slideshow::database
