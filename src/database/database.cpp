/*
 * Builds the main and read pools on first use from environment variables, and picks one of them
 * for a request. Both public connect functions and ChooseDB go through setUp, which creates a
 * slot's pool under the slot's mutex or returns the one already there. ChooseDB tries the read
 * slot first for read requests and turns to the main slot when that set-up fails; GetDB adds the
 * logging.
 */
#include "database/database.h"

#include <fmt/format.h>

#include "database/connection_string.h"
#include "database/internal.h"
#include "observability/logging/logger.h"
#include "platform/env/env.h"

namespace slideshow::database {

namespace {

struct Slot {
  const char* passwordVar;
  const char* userVar;
  const char* addressVar;
  const char* schemaVar;
  PoolSettings settings;
  // Held while the slot is looked at or set up, so concurrent first uses create one pool.
  std::mutex mutex;
  std::shared_ptr<Pool> pool;
};

// Never destroyed: a pool lives until the process ends, and nothing at exit waits for
// statements still running.
Slot& mainSlot() {
  static Slot* slot = new Slot{"HALVERIN_DB_PASS", "HALVERIN_DB_USER", "HALVERIN_DB_URL",
                               "HALVERIN_DB_SCHEMA", MainPoolSettings};
  return *slot;
}

Slot& readSlot() {
  static Slot* slot = new Slot{"HALVERIN_READ_DB_PASS", "HALVERIN_READ_DB_USER",
                               "HALVERIN_READ_DB_URL", "HALVERIN_READ_DB_SCHEMA", ReadPoolSettings};
  return *slot;
}

platform::Result<std::shared_ptr<Pool>> setUp(Slot& slot) {
  std::lock_guard lock(slot.mutex);
  // A failed set-up leaves the slot empty, so the next call reads the environment again instead of
  // repeating a stored error.
  if (slot.pool) return slot.pool;

  std::string values[4];
  const char* names[4] = {slot.passwordVar, slot.userVar, slot.addressVar, slot.schemaVar};
  // Variables are checked in the order of names, so with several unset the error names the
  // password variable first.
  for (int i = 0; i < 4; ++i) {
    auto value = platform::env::Get(names[i]);
    if (!value) {
      return platform::Fail(fmt::format("enviroment variable {} is not set", names[i]),
                            platform::ErrorKind::Config);
    }
    values[i] = std::move(*value);
  }
  auto config =
      ParseConnectionString(BuildConnectionString(values[1], values[0], values[2], values[3]));
  if (!config) return std::unexpected(std::move(config.error()));

  slot.pool = std::make_shared<Pool>(std::move(*config), slot.settings);
  return slot.pool;
}

}  // namespace

platform::Result<> connectToDB() {
  auto pool = setUp(mainSlot());
  if (!pool) return std::unexpected(std::move(pool.error()));
  return {};
}

platform::Result<> ConnectToReadDB() {
  auto pool = setUp(readSlot());
  if (!pool) return std::unexpected(std::move(pool.error()));
  return {};
}

DBChoice ChooseDB(bool readOnly) {
  // The placeholder error is overwritten on both paths before the choice is returned.
  DBChoice choice{std::nullopt, platform::Fail("no pool")};
  if (readOnly) {
    auto read = setUp(readSlot());
    if (read) {
      choice.pool = std::move(read);
      return choice;
    }
    choice.readFallback = std::move(read.error());
  }
  choice.pool = setUp(mainSlot());
  return choice;
}

std::string FallbackLine(const platform::Error& setupError) {
  return fmt::format("Error getting read DB, falling back to main. Error {}\n", setupError.message);
}

platform::Result<std::shared_ptr<Pool>> GetDB(bool readOnly) {
  auto choice = ChooseDB(readOnly);
  if (choice.readFallback) logging::WriteInfoLine(FallbackLine(*choice.readFallback));
  return std::move(choice.pool);
}

void ResetPoolsForTesting() {
  std::shared_ptr<Pool> oldMain;
  std::shared_ptr<Pool> oldRead;
  {
    // Only the pointer moves under the lock. Destroying a pool can wait for running statements,
    // which would block setUp if done here.
    std::lock_guard lock(mainSlot().mutex);
    oldMain = std::move(mainSlot().pool);
  }
  {
    std::lock_guard lock(readSlot().mutex);
    oldRead = std::move(readSlot().pool);
  }
  // The old pools go here, after their running statements finish (unless a caller still
  // holds one).
}

}  // namespace slideshow::database
