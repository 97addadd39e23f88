// One byte stream to a Redis server, plain TCP or TLS, set up (AUTH, SELECT, READONLY) and
// ready for commands. The TLS machinery stays inside transport.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/redis/client.h"

namespace boost::asio::ssl {
class context;
}

namespace platform::redis::detail {

// What every connection of one client shares.
struct Settings {
  Options options;
  std::shared_ptr<asio::ssl::context> tls;  // set when options.tls
  bool readOnly = false;                    // send READONLY: reads may land on replicas
  bool selectDb = false;                    // SELECT options.db
};

Result<std::shared_ptr<const Settings>> MakeSettings(Options options, bool cluster);

// A line for the client's user: through Options::onDiagnostic, else on standard error.
void Diagnose(const Settings& settings, std::string_view line) noexcept;

class Transport {
 public:
  virtual ~Transport() = default;
  // Both must be called from one strand, one read and one write at a time.
  virtual asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(
      asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<boost::system::error_code> Write(asio::const_buffer buffer) = 0;
  // Ends the pending operations with an error; safe to call more than once.
  virtual void Close() = 0;
};

// Connects to `address`, completes the TLS handshake and sends AUTH, SELECT and READONLY as
// the settings ask, all within the connect timeout. Run it on the strand that will use the
// transport. Replies read past the set-up stay in `parser`.
asio::awaitable<Result<std::unique_ptr<Transport>>> Dial(const std::string& address,
                                                         const Settings& settings,
                                                         RespParser& parser);

// A reply of the error type as an Error.
Error ServerError(const Reply& reply);

// Text of a transport failure, e.g. "redis: 127.0.0.1:6379: Connection reset by peer".
Error IoError(const std::string& address, const boost::system::error_code& ec);

}  // namespace platform::redis::detail
