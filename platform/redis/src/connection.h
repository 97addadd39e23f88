// A pipelined connection to one server: commands from any coroutine or thread are written in
// batches and their replies matched in order. A reply that begins while no command awaits one
// breaks the connection, as any fault does: replies can no longer be matched to commands.
// When the connection breaks, the commands it wrote fail; those it never wrote go back to the
// node, which sends them once on a new connection.
#pragma once

#include <atomic>
#include <chrono>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "transport.h"

namespace platform::redis::detail {

// Reports an exception that escaped a background coroutine (Diagnose); the process goes on.
void ReportUnexpected(const Settings& settings, std::exception_ptr e) noexcept;

template <class Executor>
void Spawn(const Executor& ex, asio::awaitable<void> task,
           std::shared_ptr<const Settings> settings) {
  asio::co_spawn(ex, std::move(task), [settings = std::move(settings)](std::exception_ptr e) {
    if (e) ReportUnexpected(*settings, e);
  });
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Starts connecting at once.
  static std::shared_ptr<Connection> Start(const asio::any_io_executor& executor,
                                           std::string address,
                                           std::shared_ptr<const Settings> settings);

  // How a command ended here. `unsent` holds its bytes back when the connection broke after
  // it was up and before writing them: no reply can have been taken for it. `written` is
  // false when the command never left: the server cannot have run it.
  struct Outcome {
    Result<Reply> result;
    std::string unsent;
    bool written = true;
  };

  // `encoded` holds `replies` commands. Completes with the last reply, or with the first
  // error reply among the earlier ones (e.g. ASKING before a command). No reply by
  // `deadline` breaks the connection.
  asio::awaitable<Outcome> Execute(std::string encoded, std::size_t replies,
                                   std::chrono::steady_clock::time_point deadline);

  bool Broken() const noexcept { return broken_.load(std::memory_order_acquire); }
  void Close();

  Connection(const asio::any_io_executor& executor, std::string address,
             std::shared_ptr<const Settings> settings);

 private:
  using Handler = asio::any_completion_handler<void(Outcome)>;
  struct Pending {
    std::string encoded;
    std::size_t replies = 1;
    std::optional<Error> firstError;
    Handler handler;
    asio::any_io_executor resume;
    std::chrono::steady_clock::time_point deadline;
  };

  asio::awaitable<void> run();
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> watchDeadlines();
  const Pending* oldest() const;
  void enqueue(Pending p);
  void maybeWrite();
  Result<> deliverParsed();
  void fail(Error error);
  void failUnwritten(Pending& p);
  static void complete(Pending& p, Outcome outcome);

  asio::strand<asio::any_io_executor> strand_;
  std::string address_;
  std::shared_ptr<const Settings> settings_;
  std::atomic<bool> broken_{false};

  // Strand only.
  std::unique_ptr<Transport> transport_;
  asio::steady_timer deadlineTimer_;
  RespParser parser_;
  std::deque<Pending> queued_;
  std::deque<Pending> inflight_;
  std::string out_;
  bool ready_ = false;
  bool writing_ = false;
  bool resendUnwritten_ = false;  // set when breaking: whether unwritten commands go back
  Error brokenError_;
};

// The current connection to one address; a broken one is replaced on the next use.
class Node {
 public:
  Node(asio::any_io_executor executor, std::string address,
       std::shared_ptr<const Settings> settings)
      : executor_(std::move(executor)),
        address_(std::move(address)),
        settings_(std::move(settings)) {}

  std::shared_ptr<Connection> Get();
  // On the current connection; a command it never wrote goes once more on a new one while
  // its deadline (the command timeout from now) lasts. `written`, when given, tells whether
  // the command reached a connection's socket: false means no server can have run it.
  asio::awaitable<Result<Reply>> Execute(std::string encoded, std::size_t replies = 1,
                                         bool* written = nullptr);
  const std::string& Address() const noexcept { return address_; }
  void Close();

 private:
  asio::any_io_executor executor_;
  std::string address_;
  std::shared_ptr<const Settings> settings_;
  std::mutex mutex_;
  std::shared_ptr<Connection> current_;
  bool closed_ = false;
};

}  // namespace platform::redis::detail
