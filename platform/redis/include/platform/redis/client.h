// Asynchronous Redis client: one server or a cluster, plain TCP or TLS, pipelined commands
// shared by any number of coroutines and threads, and subscriptions that keep themselves alive.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/redis/resp.h"

namespace platform::redis {

namespace asio = boost::asio;

// A change of a subscription's state, as its client's reporter hears it.
struct SubscriptionEvent {
  enum class Kind {
    Confirmed,  // a server confirmed it, and it was not held before
    Lost,       // the first failure since it was last confirmed (or since it started)
  };
  Kind kind = Kind::Lost;
  std::string channel;
  std::string address;  // the node it was confirmed on or lost at; empty when none was chosen
  std::string error;    // Lost: why
};

struct Options {
  // "host:port" ("[v6]:port" for IPv6 literals). Two or more make a cluster client that uses
  // them as seed nodes; one makes a single-server client.
  std::vector<std::string> addresses;
  std::string user;      // empty: AUTH with the password alone
  std::string password;  // empty: no AUTH
  std::int64_t db = 0;   // single server only; SELECTed on each new connection when not 0
  // TLS 1.2 or later; the server certificate is verified against the default trusted roots
  // (SSL_CERT_FILE / SSL_CERT_DIR honoured) and must name the address's host.
  bool tls = false;
  // Cluster only: commands that only read may go to any node serving their slot, replicas
  // included.
  bool routeRandomly = false;
  // Bounds connecting, the TLS handshake and AUTH/SELECT of each new connection, and the
  // wait for the answer to a subscription's ping.
  std::chrono::milliseconds connectTimeout{5000};
  // A command without its reply by then fails with ErrorKind::Timeout, and so does every
  // other command written on its connection, which is dropped and opened anew at the next
  // use. Commands it had not written yet go on the new connection within their own timeout.
  std::chrono::milliseconds commandTimeout{5000};
  // How long a subscription waits for room in a full delivery queue before dropping.
  std::chrono::milliseconds deliveryWait{60000};
  // Subscriptions: a message whose payload is longer is read past without being held and
  // delivered with an empty payload and Message::oversize set. 0: no limit beyond `limits`.
  std::size_t maxMessageBytes = 0;
  // Pause between a subscription's attempts after the second failure in a row.
  std::chrono::milliseconds resubscribeInterval{100};
  RespLimits limits;
  // Each change of a subscription's state, once per change: no repeat while it stays down.
  // Runs on the subscription's strand, so it must be quick and must not throw. Unset: a Lost
  // is written on standard error.
  std::function<void(const SubscriptionEvent&)> onSubscription;
  // What the client would otherwise write on standard error: a message dropped at a full
  // delivery queue, an exception that escaped one of its background tasks. Must not throw.
  std::function<void(std::string_view line)> onDiagnostic;
};

struct Message {
  std::string channel;
  std::string payload;
  std::size_t oversize = 0;  // over Options::maxMessageBytes: the dropped payload's size
};

// A subscription to one channel, held until closed. Whenever its connection fails it
// connects and subscribes again by itself: at once after the first failure, then every
// Options::resubscribeInterval (100 ms). A ping goes out after 3 s of silence; no answer drops
// the connection. Only channel messages are delivered. When the delivery queue is full the
// subscription waits up to Options::deliveryWait for room, then drops the message and says so
// (Options::onDiagnostic). Messages published while it is not subscribed are not received.
class Subscription {
 public:
  virtual ~Subscription() = default;

  virtual const std::string& Channel() const noexcept = 0;

  // Waits for the next message without polling. Fails with ErrorKind::Closed once the
  // subscription is closed; nothing else ends the wait (per-operation cancellation is
  // ignored). Several coroutines may wait at once; each message goes to one of them.
  virtual asio::awaitable<Result<Message>> Receive() = 0;
  virtual std::optional<Message> TryReceive() = 0;

  // What waits in the delivery queue: how many messages, and since when the oldest.
  struct Backlog {
    std::size_t messages = 0;
    std::chrono::steady_clock::time_point oldest{};
  };
  virtual Backlog Pending() const = 0;
  // `notify` runs after each message is queued (on the subscription's thread, outside its
  // locks), so that a consumer polling with TryReceive can sleep on a wake-up of its own.
  // Replaces the previous callback; an empty one removes it.
  virtual void OnDelivery(std::function<void()> notify) = 0;

  // How many times a server has confirmed the subscription: 1 after the first SUBSCRIBE,
  // one more after each resubscription.
  virtual std::uint64_t Confirmations() const noexcept = 0;
  // Whether a server's confirmation holds now, and since when that is so (the subscription's
  // start, until the first confirmation). `address` is the node that confirmed it.
  struct Status {
    bool subscribed = false;
    std::chrono::steady_clock::time_point since{};
    std::string address;
  };
  virtual Status State() const = 0;
  // Waits until Confirmations() reaches `count`; ErrorKind::Timeout after `timeout`.
  virtual asio::awaitable<Result<>> WaitConfirmed(std::uint64_t count,
                                                  std::chrono::milliseconds timeout) = 0;

  // Unsubscribes for good: the connection is dropped and waiting receivers fail.
  virtual void Close() = 0;
};

template <class T>
concept CommandArgument = std::convertible_to<const T&, std::string_view>;

// Keep the client alive while its commands run.
class Client {
 public:
  virtual ~Client() = default;

  // Sends one command, e.g. Command("SET", key, value); the arguments are encoded before
  // this returns, so they need not outlive it. A server error reply ("ERR ...",
  // "WRONGPASS ...") comes back as an Error whose text is the server's. The first argument
  // after the command name is taken as its key for cluster routing.
  template <CommandArgument... Args>
  asio::awaitable<Result<Reply>> Command(const Args&... args) {
    static_assert(sizeof...(Args) > 0, "a command needs at least its name");
    const std::string_view views[] = {std::string_view(args)...};
    return Command(std::span<const std::string_view>(views));
  }
  asio::awaitable<Result<Reply>> Command(std::span<const std::string_view> args);
  asio::awaitable<Result<Reply>> Command(std::span<const std::string> args);

  asio::awaitable<Result<>> Ping();
  // The number of receivers.
  asio::awaitable<Result<std::int64_t>> Publish(std::string_view channel, std::string_view payload);

  // Never fails: the subscription connects in the background and keeps trying (see
  // Subscription). `capacity` is the size of its delivery queue.
  virtual std::shared_ptr<Subscription> Subscribe(std::string channel, std::size_t capacity) = 0;

  // Drops every connection; pending commands fail. Subscriptions are closed separately.
  virtual void Close() = 0;

  // What a routed command carries; built by Command.
  struct Request {
    std::string encoded;
    std::string name;  // upper case
    std::optional<std::string> key;
    bool readOnly = false;
    // Running it twice does no harm (reads, PING, ECHO): it may be sent again elsewhere after
    // its connection failed with it written.
    bool repeatable = false;
  };

 protected:
  virtual asio::awaitable<Result<Reply>> Execute(Request request) = 0;

 private:
  asio::awaitable<Result<Reply>> run(Result<Request> request);
};

// A cluster client when `options` names two or more addresses, else a single-server client.
// Contacts no server; fails only on options that cannot work (no address).
// A cluster client follows a failover by itself: once a node fails it reads the slot map
// again every 250 ms until the map no longer names that node, and for up to 30 s chooses
// other nodes where it may choose (keyless commands, reads routed randomly, subscriptions).
// A command that never reached the failed node, or one that may run twice (a read, PING, ECHO)
// whose connection failed, goes to the slot's owner in a fresh map (a keyless one to another
// node), and a PUBLISH to the next primary: any node's PUBLISH reaches every subscriber.
// Its subscriptions spread over every node of the cluster, primaries and replicas, since a
// SUBSCRIBE on any node hears every PUBLISH: one whose node fails moves to the next node in
// turn at once, so it does not depend on any one shard, the channel's slot's included.
Result<std::shared_ptr<Client>> NewClient(asio::any_io_executor executor, Options options);

// The cluster hash slot of a key (CRC16 of the key or of its {hash tag}, modulo 16384).
std::uint16_t KeySlot(std::string_view key) noexcept;

}  // namespace platform::redis
