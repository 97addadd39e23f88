// The Redis settings read from the environment, and the banners they write, in order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "../observability/logging/capture.h"
#include "platform/log/log.h"
#include "platform/testing/scoped_env.h"
#include "redis/redis.h"
#include "support/service_env.h"

namespace slideshow::redis {
namespace {

// Gives each test an environment without Redis settings and a fresh log capture, so the banners
// can be compared as a complete list.
class RedisOptions : public ::testing::Test {
 protected:
  // Unsetting the variables keeps settings of the host out of the results. The capture is created
  // anew, so messages() starts empty, and the standard logger is routed as well so that lines
  // written through it are recorded.
  void SetUp() override {
    for (const char* name : test_support::RedisVars) env_.Unset(name);
    capture_ = std::make_shared<logging::testing::CaptureHandler>();
    platform::log::SetDefault(capture_);
    platform::log::RouteStandardLogger(platform::log::Level::Info);
  }
  // Undoes SetUp step by step. Table also calls it by hand before each row, and the framework
  // calls it once more at the end, so it must work repeatedly as long as SetUp runs in between.
  void TearDown() override {
    env_.Restore();
    platform::log::ResetStandardLogger();
    platform::log::SetDefault(nullptr);
    ResetForTesting();
  }
  // Keeps the order of the records, because the tests compare the sequence and not just the
  // presence of lines.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : capture_->Records()) out.push_back(r.message);
    return out;
  }

  // Shared with the logger, so the records stay readable here while it is installed.
  std::shared_ptr<logging::testing::CaptureHandler> capture_;
  platform::testing::ScopedEnv env_;
};

const std::string SSLBanner = "\n-----REDIS-INIT: Using SSL\n";
// Unlike the SSL and no-address banners, this one and the next end without a line break.
const std::string ClusterBanner = "\n-----REDIS-INIT: Creating clustered instance";
const std::string StandaloneBanner = "\n-----REDIS-INIT: Creating standalone instance";
const std::string NoAddrBanner =
    "\n-----REDIS-INIT: Redis Address not set. No instance will be created - WARNING\n\n\n";
// The value is quoted exactly as it was set, blanks included: " 2" appears with its leading space,
// and an unset variable as "".
std::string dbError(const std::string& v) {
  return "Error parsing redis db. defaulting to 0. Error parsing \"" + v + "\": invalid syntax";
}

TEST_F(RedisOptions, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // When false, no options are returned and just the lines of the row are compared.
    bool created;
    std::vector<std::string> addresses;
    bool tls;
    std::int64_t db;
    bool routeRandomly;
    // The complete log output in order: a db error first, then the SSL banner, then the kind of
    // instance and its address.
    std::vector<std::string> lines;
  };
  // Blanks are trimmed around the whole address text but not around the parts: " a:1 " gives
  // "a:1", while "a:1; b:2" gives "a:1" and " b:2", and a trailing separator adds an empty
  // address. TLS is on unless skipTLS reads as true, as "TRUE" and " 1 " do and "yes" does not. A
  // cluster ignores redisDB, so "3" still gives 0, and it alone routes randomly.
  const Case cases[] = {
      {"cluster with two addresses",
       {{"redisClusterAddrs", "a:1;b:2"}, {"redisDB", "3"}},
       true,
       {"a:1", "b:2"},
       true,
       0,
       true,
       {SSLBanner, ClusterBanner, "Cluster Addrs: [a:1 b:2]\n"}},
      {"one cluster address",
       {{"redisClusterAddrs", " a:1 "}, {"redisDB", "0"}},
       true,
       {"a:1"},
       true,
       0,
       true,
       {SSLBanner, ClusterBanner, "Cluster Addrs: [a:1]\n"}},
      {"trailing separator",
       {{"redisClusterAddrs", "a:1;"}, {"redisDB", "0"}, {"skipTLS", "TRUE"}},
       true,
       {"a:1", ""},
       false,
       0,
       true,
       {ClusterBanner, "Cluster Addrs: [a:1 ]\n"}},
      {"space after separator",
       {{"redisClusterAddrs", "a:1; b:2"}, {"redisDB", "0"}, {"skipTLS", " 1 "}},
       true,
       {"a:1", " b:2"},
       false,
       0,
       true,
       {ClusterBanner, "Cluster Addrs: [a:1  b:2]\n"}},
      {"both set: the cluster wins",
       {{"redisAddr", "x:9"}, {"redisClusterAddrs", "a:1;b:2"}, {"redisDB", "0"}},
       true,
       {"a:1", "b:2"},
       true,
       0,
       true,
       {SSLBanner, ClusterBanner, "Cluster Addrs: [a:1 b:2]\n"}},
      {"standalone with db",
       {{"redisAddr", " 127.0.0.1:6379 "}, {"redisDB", "2"}, {"skipTLS", "true"}},
       true,
       {"127.0.0.1:6379"},
       false,
       2,
       false,
       {StandaloneBanner, "Standalone Addr: 127.0.0.1:6379\n"}},
      {"db with a leading space",
       {{"redisAddr", "h:1"}, {"redisDB", " 2"}, {"skipTLS", "yes"}},
       true,
       {"h:1"},
       true,
       0,
       false,
       {dbError(" 2"), SSLBanner, StandaloneBanner, "Standalone Addr: h:1\n"}},
      {"signed db",
       {{"redisAddr", "h:1"}, {"redisDB", "+4"}, {"skipTLS", "0"}},
       true,
       {"h:1"},
       true,
       4,
       false,
       {SSLBanner, StandaloneBanner, "Standalone Addr: h:1\n"}},
      {"no address", {}, false, {}, true, 0, false, {dbError(""), SSLBanner, NoAddrBanner}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one fixture object, so the state is rebuilt here; otherwise variables and log
    // lines of the previous row would carry over.
    TearDown();
    SetUp();
    for (const auto& [k, v] : c.env) env_.Set(k, v);
    auto options = generateRedisOptions();
    ASSERT_EQ(options.has_value(), c.created);
    // Compared before the skip below, so the row without an address has its banners checked too.
    EXPECT_EQ(messages(), c.lines);
    if (!options) continue;
    EXPECT_EQ(options->addresses, c.addresses);
    EXPECT_EQ(options->tls, c.tls);
    EXPECT_EQ(options->db, c.db);
    EXPECT_EQ(options->routeRandomly, c.routeRandomly);
  }
}

// User and password keep their outer blanks, although the address is trimmed, since a blank may be
// part of a credential. The loop also makes sure that the password shows up in none of the logged
// lines.
TEST_F(RedisOptions, CredentialsPassUnchanged) {
  env_.Set("redisAddr", "h:1");
  env_.Set("redisUser", " user ");
  env_.Set("redisPass", " p@ss:word ");
  auto options = generateRedisOptions();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->user, " user ");
  EXPECT_EQ(options->password, " p@ss:word ");
  for (const auto& m : messages()) EXPECT_EQ(m.find("p@ss"), std::string::npos) << m;
}

TEST_F(RedisOptions, NoAddressFailsEveryOperationAndBannersRepeat) {
  // A valid db and TLS switched off silence the db error and the SSL banner, so the no-address
  // banner is the one line left per attempt.
  env_.Set("redisDB", "0");
  env_.Set("skipTLS", "1");
  EXPECT_EQ(GetRedis(), nullptr);
  EXPECT_EQ(GetRedis(), nullptr);
  auto sub = ConnectToRedisSlideshowRelay();
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().message, "failed to get redis client");
  // Three calls, three banners: two from GetRedis and one from the subscription attempt. The
  // missing client is not remembered, and the settings are read again each time.
  EXPECT_EQ(messages(), (std::vector<std::string>{NoAddrBanner, NoAddrBanner, NoAddrBanner}));
}

}  // namespace
}  // namespace slideshow::redis
