// The client directory: the table SlideShowClients of the main application's database, read
// through an optional read replica and written through the main database.
//
// Both pools are process-wide, created on first use from the environment and then kept for
// the life of the process. The operations are awaitable from any io_context thread: the
// blocking client calls run on the pools' own threads, and the caller resumes on its own
// executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace slideshow::database {

class Pool;

// The text of the not-found outcome (kind platform::ErrorKind::NotFound).
inline constexpr const char* NoRowsText = "sql: no rows in result set";

// One row of SlideShowClients. Every lookup returns a new record owned by the caller. The
// member operations use the record after their co_await: it must outlive the call.
struct SlideshowClient {
  std::int64_t ID = 0;
  std::string Name;
  std::string Token;
  std::int64_t FoodbankID = 0;
  std::int64_t Online = 0;  // 1 online, 0 offline
  std::int64_t Version = 0;

  // Writes Online = connected for this ID through the main pool. Online is set to the
  // requested state once the statement has run, whether or not it succeeded; when no pool can
  // be had it is left as it was. A missing row is not an error.
  boost::asio::awaitable<platform::Result<>> UpdateState(bool connected);

  // Inserts the record (MQTT columns "N/A") and sets ID to the generated key.
  boost::asio::awaitable<platform::Result<>> AddToDB();

  // Reads Online of this ID through the read pool: 1 true, 0 false, anything else an error.
  // The record itself is not changed.
  boost::asio::awaitable<platform::Result<bool>> GetState() const;
};

// The read pool (readOnly) or the main pool. A read request that cannot set up the read pool
// logs why and falls back to the main pool; once the read pool exists there is no fallback.
// Creating a pool opens no connection.
platform::Result<std::shared_ptr<Pool>> GetDB(bool readOnly);

// Creates the read pool from HALVERIN_READ_DB_* unless it exists.
platform::Result<> ConnectToReadDB();

// Not found: an error of kind NotFound whose text is NoRowsText. A lookup that has waited
// longer than `maxQueueWait` for a free connection is not run: an error of kind Overloaded.
boost::asio::awaitable<platform::Result<SlideshowClient>> GetSlideshowClientViaToken(
    std::string token,
    std::optional<std::chrono::steady_clock::duration> maxQueueWait = std::nullopt);
boost::asio::awaitable<platform::Result<SlideshowClient>> GetSlideshowClientViaID(std::int64_t id);

// Of these client ids, those whose row exists and whose Online is not `online`, read through
// the main pool (a replica may lag behind the writes it is compared with). Any number of ids:
// they go in batches of bound parameters.
boost::asio::awaitable<platform::Result<std::vector<std::int64_t>>> ClientsNotInState(
    std::vector<std::int64_t> ids, bool online);

// Writes Online = online for these client ids through the main pool, in batches.
boost::asio::awaitable<platform::Result<>> SetClientsState(std::vector<std::int64_t> ids,
                                                           bool online);

// Tests only: empties both pool slots so the next use reads the environment again. Waits for
// statements still running on the old pools.
void ResetPoolsForTesting();

}  // namespace slideshow::database
