// The service's settings in a test: the directory on the local MariaDB that the test fixture
// started, the relay on a Redis server, and the shared clients dropped after the test, with
// every variable put back as it was.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "database/database.h"
#include "platform/testing/scoped_env.h"
#include "redis/redis.h"
#include "support/mariadb_settings.h"
#include "support/redis_server.h"

namespace test_support {

inline constexpr const char* RedisVars[] = {"redisAddr", "redisClusterAddrs", "redisPass",
                                            "redisUser", "redisDB",           "skipTLS"};

class ServiceEnv {
 public:
  ServiceEnv() = default;
  ~ServiceEnv() {
    slideshow::redis::ResetForTesting();
    slideshow::database::ResetPoolsForTesting();
  }
  ServiceEnv(const ServiceEnv&) = delete;
  ServiceEnv& operator=(const ServiceEnv&) = delete;

  // Points the directory's main pool at the local MariaDB (no read replica). False when there
  // is none.
  bool UseLocalMariadb() {
    const auto settings = LocalMariadbSettings();
    if (settings.empty()) return false;
    for (const char* name : MainDatabaseVars) vars_.Set(name, settings.at(name));
    for (const char* name : ReadDatabaseVars) vars_.Unset(name);
    slideshow::database::ResetPoolsForTesting();
    return true;
  }

  // Points the relay at `server`, plain TCP, no credentials.
  void UseRedis(const RedisServer& server) {
    for (const char* name : RedisVars) vars_.Unset(name);
    vars_.Set("redisAddr", server.Address());
    vars_.Set("skipTLS", "true");
    slideshow::redis::ResetForTesting();
  }

  // Any other variable, put back with the rest.
  platform::testing::ScopedEnv& Vars() { return vars_; }

 private:
  platform::testing::ScopedEnv vars_;
};

// A test suite with one Redis server of its own, started before its first test and stopped
// after its last.
class RedisSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { redis_ = new RedisServer(); }
  static void TearDownTestSuite() {
    delete redis_;
    redis_ = nullptr;
  }
  static RedisServer& Redis() { return *redis_; }

 private:
  static inline RedisServer* redis_ = nullptr;
};

}  // namespace test_support
