// Module-private parts of the client directory, open to its tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "database/pool.h"
#include "platform/error.h"

namespace slideshow::database {

inline const PoolSettings MainPoolSettings{10, 10, std::chrono::seconds(180)};
inline const PoolSettings ReadPoolSettings{20, 20, std::chrono::seconds(180)};

// Creates the main pool from HALVERIN_DB_* unless it exists.
platform::Result<> connectToDB();

// What GetDB decides, without logging: the pool or the error, and for a read request whose
// read pool could not be set up, that set-up error (GetDB writes it as the fallback line).
struct DBChoice {
  std::optional<platform::Error> readFallback;
  platform::Result<std::shared_ptr<Pool>> pool;
};
DBChoice ChooseDB(bool readOnly);

// The info-log line GetDB writes for a read request that falls back to the main pool.
std::string FallbackLine(const platform::Error& setupError);

}  // namespace slideshow::database
