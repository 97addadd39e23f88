// The directory operations against a real MariaDB server started by the test fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <mutex>
#include <thread>
#include <vector>

#include "database/database.h"
#include "database/internal.h"
#include "db_test_util.h"
#include "platform/log/log.h"

namespace slideshow::database {
namespace {

using slideshow::database::testing::Await;
using slideshow::database::testing::RandomHex;

// Each test starts with no pools, with the main-database variables pointing at the local server
// and with the read-database variables unset, so reads go through the main pool until a test calls
// SetReadVars. The pools are shared by the whole process and keep the settings they were created
// with. That is why they are reset around each test, and why a test that changes a variable after
// a pool exists has to reset again. admin_ looks at and alters rows without going through the
// functions under test.
class DirectoryTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from here, so without a server nothing below runs and the test body is not
  // entered. MissingMainVariableIsNamedInOrder calls this again by hand to get back to the
  // starting state between its cases.
  void SetUp() override {
    env_ = test_support::LocalMariadbSettings();
    if (env_.empty()) GTEST_SKIP() << test_support::NoMariadb;
    ResetPoolsForTesting();
    // A read variable inherited from the shell could otherwise let a read pool be created, and the
    // tests that count on the fallback to the main pool would no longer see it.
    for (const char* name : test_support::ReadDatabaseVars) vars_.Unset(name);
    for (const char* name : test_support::MainDatabaseVars) vars_.Set(name, env_.at(name));
    admin_ = std::make_unique<slideshow::database::testing::Admin>(env_.at("LOCAL_MARIADB_SOCKET"));
  }

  void TearDown() override { ResetPoolsForTesting(); }

  // Call this before the first read request that should use the read pool: the variables matter
  // when the pool is created, and an existing pool does not follow later changes. The url is a
  // parameter so that a test can pass a malformed or unreachable address while the credentials
  // stay valid.
  void SetReadVars(const std::string& url) {
    vars_.Set("HALVERIN_READ_DB_PASS", env_.at("HALVERIN_READ_DB_PASS"));
    vars_.Set("HALVERIN_READ_DB_USER", env_.at("HALVERIN_READ_DB_USER"));
    vars_.Set("HALVERIN_READ_DB_URL", url);
    vars_.Set("HALVERIN_READ_DB_SCHEMA", env_.at("HALVERIN_READ_DB_SCHEMA"));
  }

  std::string Url() const { return env_.at("HALVERIN_DB_URL"); }

  // A new row through AddToDB with a fresh token.
  SlideshowClient AddClient(std::int64_t foodbank = 42, std::int64_t online = 0) {
    // The ID is left for AddToDB to fill in; callers use the returned client's ID to find the row.
    SlideshowClient client;
    client.Name = "Screen " + RandomHex(4);
    client.Token = "tok-" + RandomHex();
    client.FoodbankID = foodbank;
    client.Online = online;
    client.Version = 7;
    auto added = Await(client.AddToDB());
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns a
    // client. The streamed error is evaluated only when the check fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(added.has_value()) << added.error().message;
    return client;
  }

  // Gives the column as text, so callers compare with "0" and "1". The value comes from the table
  // itself and can therefore disagree with the Online field of a client in memory, which several
  // tests rely on.
  std::optional<std::string> OnlineInTable(std::int64_t id) {
    return admin_->Value("SELECT Online FROM SlideShowClients WHERE id = " + std::to_string(id));
  }

  // The settings as the fixture supplied them. Tests change vars_ and take the original values
  // from here when they restore or combine them.
  std::map<std::string, std::string> env_;
  platform::testing::ScopedEnv vars_;
  std::unique_ptr<slideshow::database::testing::Admin> admin_;
};

// ---- lookups ----

TEST_F(DirectoryTest, AddThenLookUpByTokenAndByID) {
  SlideshowClient added = AddClient(42, 0);
  ASSERT_GT(added.ID, 0);
  // The client sets neither of these columns, so the stored text shows what the insert writes for
  // them. One concatenated value checks both in a single query.
  EXPECT_EQ(admin_->Value("SELECT CONCAT(MQTTUser, '|', MQTTPass) FROM SlideShowClients "
                          "WHERE id = " +
                          std::to_string(added.ID)),
            "N/A|N/A");

  auto byToken = Await(GetSlideshowClientViaToken(added.Token));
  ASSERT_TRUE(byToken.has_value()) << byToken.error().message;
  auto byID = Await(GetSlideshowClientViaID(added.ID));
  ASSERT_TRUE(byID.has_value()) << byID.error().message;
  // Both lookups must fill the same fields, so one set of checks runs over pointers to the two
  // results.
  for (const SlideshowClient* found : {&*byToken, &*byID}) {
    EXPECT_EQ(found->ID, added.ID);
    EXPECT_EQ(found->Name, added.Name);
    EXPECT_EQ(found->Token, added.Token);
    EXPECT_EQ(found->FoodbankID, 42);
    EXPECT_EQ(found->Online, 0);
    EXPECT_EQ(found->Version, 7);
  }

  // A second insert gets a new key.
  SlideshowClient second = AddClient();
  EXPECT_GT(second.ID, added.ID);
}

TEST_F(DirectoryTest, LongTextAndExtremeIntegersRoundTrip) {
  SlideshowClient client;
  // The name is 255 characters but twice as many bytes, so a read that sized its buffer by
  // characters would lose half of it.
  for (int i = 0; i < 255; ++i) client.Name += "\xC3\xA9";  // 510 bytes of "é"
  client.Token = "tok-" + RandomHex() + std::string(200, 'z');
  // The two ends of the 64-bit range, here and in Version, come back unchanged only if the values
  // are bound and fetched as signed 64-bit integers. A narrower type or a double on the way would
  // alter them.
  client.FoodbankID = INT64_MAX;
  client.Online = 1;
  client.Version = INT64_MIN;
  auto added = Await(client.AddToDB());
  ASSERT_TRUE(added.has_value()) << added.error().message;

  auto found = Await(GetSlideshowClientViaToken(client.Token));
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(found->Name, client.Name);
  EXPECT_EQ(found->Token, client.Token);
  EXPECT_EQ(found->FoodbankID, INT64_MAX);
  EXPECT_EQ(found->Online, 1);
  EXPECT_EQ(found->Version, INT64_MIN);
}

TEST_F(DirectoryTest, UnknownTokenOrIDIsNotFound) {
  // The random part keeps the token from matching a row left by another test.
  auto byToken = Await(GetSlideshowClientViaToken("no-such-token-" + RandomHex()));
  ASSERT_FALSE(byToken.has_value());
  EXPECT_TRUE(byToken.error().Is(platform::ErrorKind::NotFound));
  EXPECT_EQ(byToken.error().message, "sql: no rows in result set");

  // Zero, a negative number and the largest value are ordinary lookups that match nothing, not a
  // separate kind of error. The braces give all three elements the same type, which the loop's
  // initializer list needs.
  for (std::int64_t id : {std::int64_t{0}, std::int64_t{-1}, INT64_MAX}) {
    auto byID = Await(GetSlideshowClientViaID(id));
    ASSERT_FALSE(byID.has_value());
    EXPECT_TRUE(byID.error().Is(platform::ErrorKind::NotFound)) << byID.error().message;
    EXPECT_EQ(byID.error().message, "sql: no rows in result set");
  }
}

TEST_F(DirectoryTest, HostileTokensFindNothingAndBindExactly) {
  // A row whose token holds quotes, a backslash and a NUL is found by exactly that token.
  SlideshowClient tricky;
  tricky.Name = "tricky";
  // The explicit length of 7 counts q, the two quotes, the backslash, the NUL, z and the dash.
  // Without it the string would end at the NUL, after 4 bytes, and the test would no longer cover
  // what follows one.
  tricky.Token = std::string("q'\"\\\0z-", 7) + RandomHex();
  ASSERT_TRUE(Await(tricky.AddToDB()).has_value());
  auto found = Await(GetSlideshowClientViaToken(tricky.Token));
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(found->ID, tricky.ID);
  EXPECT_EQ(found->Token, tricky.Token);

  // None of these equals a stored token, so each lookup has to end in NotFound. Quotes, comment
  // marks and wildcards could give another outcome only if the token became part of the SQL text
  // or were compared as a pattern. The strings holding a NUL carry their length for the same
  // reason as above; the longer one has 15 bytes, 11 of them after the NUL.
  const std::string tokens[] = {
      "' OR '1'='1",
      "' OR 1=1 -- ",
      "\\",
      "\\'",
      "\"",
      std::string("\0", 1),
      std::string("tok\0' OR '1'='1", 15),
      tricky.Token.substr(0, 6),  // a prefix is not a match
      "%",
      "_",
      "x'; DROP TABLE SlideShowClients; --",
      std::string(10 * 1024, 'x'),
      std::string(10 * 1024, '\''),
      "",
  };
  for (const auto& token : tokens) {
    // PrintToString escapes unprintable bytes, and the cut at 40 keeps the 10 KiB tokens from
    // flooding the failure output.
    SCOPED_TRACE(::testing::PrintToString(token.substr(0, 40)));
    auto result = Await(GetSlideshowClientViaToken(token));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(platform::ErrorKind::NotFound)) << result.error().message;
  }
  // Every byte value, including ones that are not UTF-8: never a crash and never a match.
  std::string allBytes;
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
  auto result = Await(GetSlideshowClientViaToken(allBytes));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(platform::ErrorKind::NotFound)) << result.error().message;

  // The table is intact and the pool still serves.
  EXPECT_TRUE(Await(GetSlideshowClientViaID(tricky.ID)).has_value());
}

// A NULL in a row that exists must stay distinct from a row that does not exist. The error
// therefore has to be of another kind than NotFound and has to name the column. Each round uses a
// fresh row, so one NULL at a time is in play.
TEST_F(DirectoryTest, NullInASelectedColumnIsAnErrorNotNotFound) {
  const char* columns[] = {"Name", "Token", "FoodbankID", "Online", "Version"};
  for (const char* column : columns) {
    SCOPED_TRACE(column);
    SlideshowClient client = AddClient();
    // A column name cannot be a bound parameter, so the statement text is put together from the
    // fixed list above.
    admin_->Exec(std::string("UPDATE SlideShowClients SET ") + column +
                 " = NULL WHERE id = " + std::to_string(client.ID));
    auto byID = Await(GetSlideshowClientViaID(client.ID));
    ASSERT_FALSE(byID.has_value());
    EXPECT_FALSE(byID.error().Is(platform::ErrorKind::NotFound));
    EXPECT_NE(byID.error().message.find(column), std::string::npos) << byID.error().message;
    // With Token set to NULL the row no longer matches a search by token, since comparing NULL
    // with a value is not true in SQL. That lookup would rightly report NotFound, so the column is
    // checked by ID alone.
    if (std::string(column) != "Token") {
      auto byToken = Await(GetSlideshowClientViaToken(client.Token));
      ASSERT_FALSE(byToken.has_value());
      EXPECT_FALSE(byToken.error().Is(platform::ErrorKind::NotFound));
    }
  }
}

TEST_F(DirectoryTest, SeveralMatchingRowsGiveTheFirstAndLeaveTheConnectionUsable) {
  const std::string token = "dup-" + RandomHex();
  for (int i = 0; i < 3; ++i) {
    // The three rows share the token and the FoodbankID and differ in Name. The check for 5 below
    // therefore holds whichever row the server returns first.
    admin_->Exec(
        "INSERT INTO SlideShowClients (Name, Token, FoodbankID, Online, Version) "
        "VALUES ('dup" +
        std::to_string(i) + "', '" + token + "', 5, 0, 0)");
  }
  auto first = Await(GetSlideshowClientViaToken(token));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->FoodbankID, 5);
  // The rest of the result was discarded: the same single connection runs the next statements.
  for (int i = 0; i < 3; ++i) {
    // Rows still waiting to be read would make the client library refuse the next statement on
    // that connection, so these lookups fail if the first one left any behind.
    auto again = Await(GetSlideshowClientViaID(first->ID));
    ASSERT_TRUE(again.has_value()) << again.error().message;
  }
  // The read variables are unset, so asking for the read pool gives the main pool, which has
  // served the whole test. Its count covers every lookup above, and a value of 1 shows that no
  // connection had to be replaced.
  auto pool = GetDB(true);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->GetStats().opened, 1u);
}

// ---- online state ----

TEST_F(DirectoryTest, UpdateStateFlipsOnlineAndGetStateReadsIt) {
  SlideshowClient client = AddClient(3, 0);
  // The row starts at 0, so each of the three steps is a real change. Every step compares three
  // views: the field in memory, the row in the table and the answer of GetState.
  for (bool connected : {true, false, true}) {
    auto updated = Await(client.UpdateState(connected));
    ASSERT_TRUE(updated.has_value()) << updated.error().message;
    EXPECT_EQ(client.Online, connected ? 1 : 0);
    EXPECT_EQ(OnlineInTable(client.ID), connected ? "1" : "0");
    auto state = Await(client.GetState());
    ASSERT_TRUE(state.has_value()) << state.error().message;
    EXPECT_EQ(*state, connected);
  }
}

// Batches cross every statement size (1, 16, 256, 4096 ids, a short one padded with its last
// id); ids without a row are passed over.
TEST_F(DirectoryTest, BatchedStateReadsAndWritesCoverEveryIdOnce) {
  std::vector<std::int64_t> real;
  // Every third client starts online, so 100 of the 300 do, and a case begins with rows in both
  // states.
  for (int i = 0; i < 300; ++i) real.push_back(AddClient(5, i % 3 == 0 ? 1 : 0).ID);
  // This row stays online and is in none of the batches. Each case ends by writing offline, so a
  // statement reaching past its ids would turn this one to 0.
  const auto outside = AddClient(5, 1).ID;
  auto missing = [](std::size_t n) {
    std::vector<std::int64_t> ids;
    // Counting down from near the top of the range gives distinct ids far above any key the
    // inserts of this test produce.
    for (std::size_t i = 0; i < n; ++i) ids.push_back(INT64_MAX - 1000 - static_cast<std::int64_t>(i));
    return ids;
  };
  struct Case {
    const char* name;
    std::size_t realCount, missingCount;
  };
  // The last case has 300 + 4800 = 5100 ids, more than the largest statement of 4096 holds, so it
  // needs several statements. The fourth has 260, just over 256.
  const Case cases[] = {{"none", 0, 0}, {"one", 1, 0}, {"seventeen", 17, 0},
                        {"a short batch of many", 257, 3}, {"over the largest", 300, 4800}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> ids(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(c.realCount));
    auto absent = missing(c.missingCount);
    // The absent ids go in front. In the last case the real ones start at position 4800, beyond
    // the first 4096, so handling just the first statement's worth would miss all of them.
    ids.insert(ids.begin(), absent.begin(), absent.end());
    for (bool online : {true, false}) {
      std::vector<std::int64_t> expected;
      // The expected list is read from the table before the call. The cases build on each other:
      // "one" leaves the first client offline, so in "seventeen" clients 3, 6, 9, 12 and 15 are
      // online and 12 ids differ from online. After the write all 17 differ from offline.
      for (std::size_t i = 0; i < c.realCount; ++i)
        if (OnlineInTable(real[i]) != (online ? "1" : "0")) expected.push_back(real[i]);
      // The result is compared as a list, so ClientsNotInState has to return the ids in ascending
      // order, with none repeated.
      std::sort(expected.begin(), expected.end());
      auto differing = Await(ClientsNotInState(ids, online));
      ASSERT_TRUE(differing) << differing.error().message;
      EXPECT_EQ(*differing, expected);
      ASSERT_TRUE(Await(SetClientsState(ids, online)));
      for (std::size_t i = 0; i < c.realCount; ++i)
        ASSERT_EQ(OnlineInTable(real[i]), online ? "1" : "0") << real[i];
      // An empty answer shows two things: the write reached every real id, and ids without a row
      // are not reported as differing.
      auto after = Await(ClientsNotInState(ids, online));
      ASSERT_TRUE(after);
      EXPECT_TRUE(after->empty());
    }
  }
  // Rows outside the batches are left alone.
  EXPECT_EQ(OnlineInTable(outside), "1");
}

TEST_F(DirectoryTest, AHerdOfUpdatesGoesOutInBatchesOnOneConnectionAndTheLastUpdateWins) {
  std::vector<SlideshowClient> clients;
  for (int i = 0; i < 400; ++i) clients.push_back(AddClient(6, 0));
  ResetPoolsForTesting();  // a fresh main pool, to count its connections

  // One thread: the updates reach the writer in the order they are started. The first 50
  // clients are set online and, before that has gone out, offline again.
  boost::asio::io_context ioc;
  std::atomic<int> failed{0};
  // The client is taken by value, so each coroutine owns its copy until it finishes. The lambda
  // itself must outlive ioc.run(), because the coroutines reach failed through it.
  auto update = [&](SlideshowClient client, bool online) -> boost::asio::awaitable<void> {
    if (!co_await client.UpdateState(online)) ++failed;
  };
  // Nothing runs before ioc.run(), so all 450 updates are queued by then: 400 that set online,
  // followed by 50 that set offline.
  for (const auto& c : clients) boost::asio::co_spawn(ioc, update(c, true), boost::asio::detached);
  for (int i = 0; i < 50; ++i)
    boost::asio::co_spawn(ioc, update(clients[i], false), boost::asio::detached);
  // Returns once every spawned coroutine has finished, so failed and the table are final
  // afterwards.
  ioc.run();

  EXPECT_EQ(failed.load(), 0);
  // Client 10 was sent online and then offline, so its row must hold 0; client 60 was sent online
  // once and must hold 1. Merging updates is allowed as long as the later one for a client
  // decides.
  for (std::size_t i = 0; i < clients.size(); ++i)
    ASSERT_EQ(OnlineInTable(clients[i].ID), i < 50 ? "0" : "1") << i;
  auto main = GetDB(false);
  ASSERT_TRUE(main.has_value());
  // Ten connections, one per update at a time, before they were batched.
  EXPECT_EQ((*main)->GetStats().opened, 1u);
}

TEST_F(DirectoryTest, UpdateStateOfAMissingRowIsASuccess) {
  SlideshowClient ghost;
  // No row has this id. An UPDATE that matches nothing is not an error for the server, and the
  // caller is not told that the row is missing.
  ghost.ID = INT64_MAX - 5;
  auto updated = Await(ghost.UpdateState(true));
  EXPECT_TRUE(updated.has_value());
  EXPECT_EQ(ghost.Online, 1);
}

TEST_F(DirectoryTest, GetStateRefusesValuesOtherThanOneAndZero) {
  SlideshowClient client = AddClient(3, 1);
  // The text goes into the statement unquoted, so NULL here is the SQL value and not a string.
  for (const char* value : {"2", "-1", "NULL"}) {
    SCOPED_TRACE(value);
    admin_->Exec(std::string("UPDATE SlideShowClients SET Online = ") + value +
                 " WHERE id = " + std::to_string(client.ID));
    auto state = Await(client.GetState());
    ASSERT_FALSE(state.has_value());
    EXPECT_FALSE(state.error().Is(platform::ErrorKind::NotFound));
    EXPECT_NE(state.error().message.find("Online"), std::string::npos) << state.error().message;
    EXPECT_EQ(client.Online, 1);  // GetState does not touch the record
  }
  SlideshowClient ghost;
  // In contrast to an unexpected value, a missing row does give NotFound, so callers can tell the
  // two apart.
  ghost.ID = INT64_MAX - 6;
  auto missing = Await(ghost.GetState());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::NotFound));
}

TEST_F(DirectoryTest, RejectedUpdateReturnsTheErrorAndStillSetsOnline) {
  SlideshowClient client = AddClient(3, 0);
  // The main pool as a user who may only read: the server refuses the update.
  vars_.Set("HALVERIN_DB_USER", env_.at("HALVERIN_READ_DB_USER"));
  vars_.Set("HALVERIN_DB_PASS", env_.at("HALVERIN_READ_DB_PASS"));
  // AddClient already created a main pool with the original user. Without the reset that pool
  // would go on serving and the update would succeed.
  ResetPoolsForTesting();
  auto updated = Await(client.UpdateState(true));
  ASSERT_FALSE(updated.has_value());
  EXPECT_NE(updated.error().message.find("UPDATE command denied"), std::string::npos)
      << updated.error().message;
  // The record and the table now disagree: Online changes in memory once the statement has been
  // tried, even though the server refused it and the row still holds 0.
  EXPECT_EQ(client.Online, 1);
  EXPECT_EQ(OnlineInTable(client.ID), "0");

  // A schema without the table: the statement fails the same way.
  vars_.Set("HALVERIN_DB_USER", env_.at("HALVERIN_DB_USER"));
  vars_.Set("HALVERIN_DB_PASS", env_.at("HALVERIN_DB_PASS"));
  vars_.Set("HALVERIN_DB_SCHEMA", env_.at("LOCAL_MARIADB_EMPTY_SCHEMA"));
  ResetPoolsForTesting();
  updated = Await(client.UpdateState(false));
  ASSERT_FALSE(updated.has_value());
  EXPECT_NE(updated.error().message.find("doesn't exist"), std::string::npos)
      << updated.error().message;
  EXPECT_EQ(client.Online, 0);

  // AddToDB failing leaves the ID alone.
  SlideshowClient fresh;
  // A recognisable value, so that any write to ID during the failed insert would show. The main
  // pool still points at the schema without the table.
  fresh.ID = 77;
  EXPECT_FALSE(Await(fresh.AddToDB()).has_value());
  EXPECT_EQ(fresh.ID, 77);
}

// The counterpart to the rejected update: here the pool cannot be created, so no statement is
// tried, and Online must keep its old value. SetUp removed any earlier pool, so the missing
// variable is noticed at this call.
TEST_F(DirectoryTest, UpdateStateWithoutAPoolLeavesOnlineAlone) {
  vars_.Unset("HALVERIN_DB_PASS");
  SlideshowClient client;
  client.ID = 1;
  client.Online = 1;
  auto updated = Await(client.UpdateState(false));
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().message, "enviroment variable HALVERIN_DB_PASS is not set");
  EXPECT_EQ(client.Online, 1);
}

// ---- environment and pools ----

TEST_F(DirectoryTest, MissingMainVariableIsNamedInOrder) {
  // Each case starts from a complete environment and then removes or blanks the listed variables.
  // When several are missing, the error names the first one checked: PASS before USER, and URL
  // before SCHEMA.
  struct Case {
    std::vector<const char*> unset;
    std::vector<const char*> empty;
    const char* named;  // nullptr: set-up succeeds
  };
  const Case cases[] = {
      {{}, {}, nullptr},
      {{"HALVERIN_DB_PASS"}, {}, "HALVERIN_DB_PASS"},
      {{"HALVERIN_DB_USER"}, {}, "HALVERIN_DB_USER"},
      {{"HALVERIN_DB_USER", "HALVERIN_DB_PASS"}, {}, "HALVERIN_DB_PASS"},
      {{"HALVERIN_DB_URL", "HALVERIN_DB_SCHEMA"}, {}, "HALVERIN_DB_URL"},
      {{"HALVERIN_DB_SCHEMA"}, {}, "HALVERIN_DB_SCHEMA"},
      {{}, {"HALVERIN_DB_USER"}, "HALVERIN_DB_USER"},  // empty counts as unset
      {{"HALVERIN_DB_SCHEMA"}, {"HALVERIN_DB_URL"}, "HALVERIN_DB_URL"},
  };
  for (const auto& c : cases) {
    // Puts back the variables the previous case removed and drops its pools. A pool left over from
    // the first, successful case would hide what is missing in the later ones.
    SetUp();
    for (const char* name : c.unset) vars_.Unset(name);
    for (const char* name : c.empty) vars_.Set(name, "");
    auto main = GetDB(false);
    auto read = GetDB(true);  // falls back to the main pool, so fails the same way
    // Shows that the set-up error reaches the caller of a lookup unchanged. In the successful case
    // the result is not checked, since a row with ID 1 may or may not exist.
    auto lookup = Await(GetSlideshowClientViaID(1));
    if (c.named == nullptr) {
      EXPECT_TRUE(main.has_value());
      EXPECT_TRUE(read.has_value());
      continue;
    }
    const std::string expected = std::string("enviroment variable ") + c.named + " is not set";
    SCOPED_TRACE(expected);
    ASSERT_FALSE(main.has_value());
    EXPECT_EQ(main.error().message, expected);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, expected);
    ASSERT_FALSE(lookup.has_value());
    EXPECT_EQ(lookup.error().message, expected);
    EXPECT_FALSE(lookup.error().Is(platform::ErrorKind::NotFound));
  }
}

TEST_F(DirectoryTest, MissingReadVariableIsNamedInOrder) {
  SetReadVars(Url());
  EXPECT_TRUE(ConnectToReadDB().has_value());
  const std::pair<const char*, const char*> cases[] = {
      {"HALVERIN_READ_DB_PASS", "HALVERIN_READ_DB_PASS"},
      {"HALVERIN_READ_DB_USER", "HALVERIN_READ_DB_USER"},
      {"HALVERIN_READ_DB_URL", "HALVERIN_READ_DB_URL"},
      {"HALVERIN_READ_DB_SCHEMA", "HALVERIN_READ_DB_SCHEMA"},
  };
  for (auto [unset, named] : cases) {
    // Every round begins with no pools and all four variables set and then removes one, so the
    // error can come from that variable alone.
    ResetPoolsForTesting();
    SetReadVars(Url());
    vars_.Unset(unset);
    auto created = ConnectToReadDB();
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message, std::string("enviroment variable ") + named + " is not set");
  }
}

TEST_F(DirectoryTest, ReadFallbackIsDecidedAtEveryCallWithOneMainPool) {
  SlideshowClient client = AddClient();
  // The first round records the pool's serial and the later ones must see the same number. A main
  // pool created anew for each fallback would show a different one.
  std::uint64_t mainSerial = 0;
  for (int call = 0; call < 3; ++call) {
    // The choice carries both the pool to use and, when the read pool could not be had, the
    // reason. A fallback is therefore a success with a note attached and not an error.
    DBChoice choice = ChooseDB(true);
    ASSERT_TRUE(choice.readFallback.has_value());
    EXPECT_EQ(choice.readFallback->message, "enviroment variable HALVERIN_READ_DB_PASS is not set");
    EXPECT_EQ(FallbackLine(*choice.readFallback),
              "Error getting read DB, falling back to main. Error enviroment variable "
              "HALVERIN_READ_DB_PASS is not set\n");
    ASSERT_TRUE(choice.pool.has_value());
    if (call == 0) mainSerial = (*choice.pool)->Serial();
    EXPECT_EQ((*choice.pool)->Serial(), mainSerial);
    // The lookup itself succeeds through the main pool.
    auto found = Await(GetSlideshowClientViaToken(client.Token));
    ASSERT_TRUE(found.has_value()) << found.error().message;
  }
  auto main = GetDB(false);
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ((*main)->Serial(), mainSerial);
  EXPECT_FALSE(ChooseDB(false).readFallback.has_value());  // main requests never fall back
}

// Collects what the standard line logger (the info log before the logging pipeline takes it
// over) writes.
class CaptureWriter final : public platform::log::Writer {
 public:
  // Write and Text can be called from different threads, so both hold mu_. Text returns a copy,
  // which the caller can search without the lock.
  platform::Result<> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return {};
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// What reaches the info log: the fallback line once per read-only call, none for writes.
TEST_F(DirectoryTest, FallbackLineIsWrittenAtEveryReadCall) {
  // Created before the capture begins, so that nothing logged by the insert is counted.
  SlideshowClient client = AddClient();
  auto capture = std::make_shared<CaptureWriter>();
  // The standard logger is shared by the whole process, so its output has to be put back. The
  // checks up to that point are EXPECTs, which carry on after a failure, so the restoring line is
  // still reached.
  auto saved = platform::log::Standard().Output();
  platform::log::Standard().SetOutput(capture);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Await(GetSlideshowClientViaToken(client.Token)));
  EXPECT_TRUE(Await(client.GetState()).has_value());
  EXPECT_TRUE(Await(client.UpdateState(true)).has_value());  // main pool: no line
  platform::log::Standard().SetOutput(saved);

  const std::string line =
      "Error getting read DB, falling back to main. Error enviroment variable "
      "HALVERIN_READ_DB_PASS is not set\n";
  std::string text = capture->Text();
  int count = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  // Three token lookups and one GetState make four read requests; UpdateState adds nothing.
  EXPECT_EQ(count, 4) << text;
  // Nothing else was written.
  std::size_t lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_EQ(lines, 4u) << text;
}

TEST_F(DirectoryTest, ReadPoolServesOnceItExistsWithoutFallback) {
  SlideshowClient client = AddClient();
  SetReadVars(Url());
  DBChoice choice = ChooseDB(true);
  EXPECT_FALSE(choice.readFallback.has_value());
  ASSERT_TRUE(choice.pool.has_value());
  EXPECT_EQ((*choice.pool)->Config().user, env_.at("HALVERIN_READ_DB_USER"));
  EXPECT_EQ((*choice.pool)->Settings().maxOpen, 20);
  EXPECT_EQ((*choice.pool)->Settings().maxIdle, 20);
  EXPECT_EQ((*choice.pool)->Settings().maxLifetime, std::chrono::seconds(180));
  auto found = Await(GetSlideshowClientViaToken(client.Token));
  ASSERT_TRUE(found.has_value()) << found.error().message;

  auto main = GetDB(false);
  ASSERT_TRUE(main.has_value());
  // Both pools have the same address here, yet they are separate objects with their own users and
  // limits: up to 20 open connections for reads and 10 for the main pool.
  EXPECT_NE((*main)->Serial(), (*choice.pool)->Serial());
  EXPECT_EQ((*main)->Settings().maxOpen, 10);
  EXPECT_EQ((*main)->Config().user, env_.at("HALVERIN_DB_USER"));

  // Once created the slot stays, whatever the environment says later.
  for (const char* name : {"HALVERIN_READ_DB_PASS", "HALVERIN_READ_DB_USER"}) vars_.Unset(name);
  DBChoice later = ChooseDB(true);
  EXPECT_FALSE(later.readFallback.has_value());
  EXPECT_EQ((*later.pool)->Serial(), (*choice.pool)->Serial());
}

TEST_F(DirectoryTest, UnreachableReplicaFailsReadsWithoutFallback) {
  SlideshowClient client = AddClient();
  // The address is well formed, so the pool is created, and creating it does not connect. The
  // fallback covers a read pool that cannot be created, not one whose server does not answer, so
  // the lookup fails with an Io error.
  SetReadVars("tcp(127.0.0.1:1)");
  auto found = Await(GetSlideshowClientViaToken(client.Token));
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().Is(platform::ErrorKind::Io)) << found.error().message;
  EXPECT_FALSE(ChooseDB(true).readFallback.has_value());
  // Writes still go to the main database.
  EXPECT_TRUE(Await(client.UpdateState(true)).has_value());
}

TEST_F(DirectoryTest, RejectedConnectionStrings) {
  const std::string port = env_.at("LOCAL_MARIADB_PORT");
  // A bare HOST:PORT makes every main-pool request fail at set-up.
  vars_.Set("HALVERIN_DB_URL", "127.0.0.1:" + port);
  // Asked twice, to show that the first failure is not remembered in a way that changes the second
  // answer.
  for (int i = 0; i < 2; ++i) {
    auto main = GetDB(false);
    ASSERT_FALSE(main.has_value());
    EXPECT_NE(main.error().message.find("unknown network"), std::string::npos);
    auto lookup = Await(GetSlideshowClientViaID(1));
    ASSERT_FALSE(lookup.has_value());
    EXPECT_NE(lookup.error().message.find("unknown network"), std::string::npos);
  }
  // Written as tcp(HOST:PORT) it works, and the slot is filled now.
  vars_.Set("HALVERIN_DB_URL", "tcp(127.0.0.1:" + port + ")");
  // No reset was needed before this: the failed attempts left the slot empty, so the corrected
  // address is picked up at once.
  SlideshowClient client = AddClient();
  EXPECT_TRUE(Await(GetSlideshowClientViaToken(client.Token)).has_value());

  // tcp(HOST) means port 3306.
  ResetPoolsForTesting();
  vars_.Set("HALVERIN_DB_URL", "tcp(127.0.0.1)");
  // Just the parsed configuration is examined and no connection is opened, so nothing has to
  // listen on the default port.
  auto defaulted = GetDB(false);
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_EQ((*defaulted)->Config().port, 3306);

  // A bad read string falls back to the main pool with the parse error in the line.
  ResetPoolsForTesting();
  vars_.Set("HALVERIN_DB_URL", "tcp(127.0.0.1:" + port + ")");
  SetReadVars("127.0.0.1:" + port);
  DBChoice choice = ChooseDB(true);
  ASSERT_TRUE(choice.readFallback.has_value());
  EXPECT_NE(choice.readFallback->message.find("unknown network"), std::string::npos);
  ASSERT_TRUE(choice.pool.has_value());
  EXPECT_TRUE(Await(GetSlideshowClientViaToken(client.Token)).has_value());
}

TEST_F(DirectoryTest, OtherAddressFormsReachTheServer) {
  SlideshowClient client = AddClient();
  const std::string port = env_.at("LOCAL_MARIADB_PORT");
  const std::string ca = env_.at("LOCAL_MARIADB_TLS_CA");
  std::string encodedCa;
  // The path becomes a parameter value in the connection string, so its slashes are
  // percent-encoded: /tmp/ca.pem turns into %2Ftmp%2Fca.pem.
  for (char c : ca) encodedCa += c == '/' ? std::string("%2F") : std::string(1, c);
  // Parameters follow the schema name in the connection string, so they are passed by appending
  // schemaSuffix to the schema variable. tls says whether the connection must end up encrypted.
  struct Case {
    std::string url;
    std::string schemaSuffix;
    bool tls;
  };
  const Case cases[] = {
      {"unix(" + env_.at("LOCAL_MARIADB_SOCKET") + ")", "", false},
      {"tcp(localhost:" + port + ")", "", false},  // "localhost" still means TCP here
      {"tcp(127.0.0.1:" + port + ")", "?tls=skip-verify&timeout=5s", true},
      {"tcp(127.0.0.1:" + port + ")", "?tlsCA=" + encodedCa, true},
      {"tcp(localhost:" + port + ")", "?tls=true&tlsCA=" + encodedCa, true},
      {"tcp(127.0.0.1:" + port + ")", "?tls=false&readTimeout=30s&writeTimeout=30s", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + c.schemaSuffix);
    ResetPoolsForTesting();
    vars_.Set("HALVERIN_DB_URL", c.url);
    vars_.Set("HALVERIN_DB_SCHEMA", env_.at("HALVERIN_DB_SCHEMA") + c.schemaSuffix);
    for (int i = 0; i < 3; ++i) {
      auto found = Await(GetSlideshowClientViaToken(client.Token));
      ASSERT_TRUE(found.has_value()) << found.error().message;
      EXPECT_EQ(found->ID, client.ID);
    }
    // With the read variables unset the three lookups went through the main pool, so its counters
    // describe them.
    auto pool = GetDB(false);
    ASSERT_TRUE(pool.has_value());
    EXPECT_EQ((*pool)->GetStats().opened, 1u);  // the idle connection was reused each time
    auto lease = (*pool)->Acquire();
    ASSERT_TRUE(lease.has_value());
    // The library returns a null cipher name for an unencrypted connection, so this checks the
    // actual state of the connection and not the setting that was asked for.
    EXPECT_EQ(mysql_get_ssl_cipher((*lease)->Handle()) != nullptr, c.tls);
  }

  // Checking the certificate against the system's trust store fails: the test CA is not in it.
  ResetPoolsForTesting();
  vars_.Set("HALVERIN_DB_URL", "tcp(127.0.0.1:" + port + ")");
  vars_.Set("HALVERIN_DB_SCHEMA", env_.at("HALVERIN_DB_SCHEMA") + "?tls=true");
  auto refused = Await(GetSlideshowClientViaToken(client.Token));
  ASSERT_FALSE(refused.has_value());
  // A failed connection must not look like a missing client.
  EXPECT_FALSE(refused.error().Is(platform::ErrorKind::NotFound));
}

TEST_F(DirectoryTest, ConcurrentFirstUseCreatesOnePoolPerSlot) {
  SetReadVars(Url());
  constexpr int threads = 16;
  std::vector<std::uint64_t> readSerials(threads), mainSerials(threads);
  // Holds the threads until all 16 have arrived, so that their first calls overlap. Without it the
  // first thread might have created the pools before the others began.
  std::barrier start(threads);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    // Each thread writes its own element of vectors sized beforehand, so no lock is needed. The
    // comparisons wait until after the join, where the main thread can make them.
    workers.emplace_back([&, i] {
      start.arrive_and_wait();
      auto read = GetDB(i % 2 == 0);
      auto main = GetDB(false);
      readSerials[i] = read ? (*read)->Serial() : 0;
      mainSerials[i] = main ? (*main)->Serial() : 0;
    });
  }
  for (auto& w : workers) w.join();
  auto read = GetDB(true);
  auto main = GetDB(false);
  ASSERT_TRUE(read && main);
  for (int i = 0; i < threads; ++i) {
    // Even-numbered threads asked for the read pool and odd-numbered ones for the main pool. All
    // must have received the pools that are still in the slots now, so no thread was given a
    // second one.
    EXPECT_EQ(readSerials[i], i % 2 == 0 ? (*read)->Serial() : (*main)->Serial());
    EXPECT_EQ(mainSerials[i], (*main)->Serial());
  }
}

TEST_F(DirectoryTest, FailedSetUpLeavesTheSlotEmptyAndIsTriedAgain) {
  vars_.Unset("HALVERIN_DB_SCHEMA");
  EXPECT_FALSE(GetDB(false).has_value());
  EXPECT_FALSE(connectToDB().has_value());
  vars_.Set("HALVERIN_DB_SCHEMA", env_.at("HALVERIN_DB_SCHEMA"));
  // Succeeds without a reset in between, so the two failures above left nothing behind.
  auto main = GetDB(false);
  ASSERT_TRUE(main.has_value());
  // Creating the pool opened nothing.
  EXPECT_EQ((*main)->GetStats().opened, 0u);
  EXPECT_EQ((*main)->GetStats().open, 0);
}

TEST_F(DirectoryTest, ConcurrentCallersOnSeveralThreadsResumeOnTheirExecutor) {
  SetReadVars(Url());
  std::vector<SlideshowClient> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(AddClient(100 + i));

  boost::asio::io_context ioc;
  std::atomic<int> ok{0};
  std::atomic<int> wrongThread{0};
  constexpr int callers = 60;
  for (int i = 0; i < callers; ++i) {
    // co_spawn keeps the lambda for as long as the coroutine runs, so the captured i stays valid
    // across each co_await. What is captured by reference outlives the runner threads, which are
    // joined below.
    boost::asio::co_spawn(
        ioc,
        [&, i]() -> boost::asio::awaitable<void> {
          const SlideshowClient& c = clients[i % clients.size()];
          auto found = co_await GetSlideshowClientViaToken(c.Token);
          // The blocking database call happens elsewhere, and after the co_await the coroutine
          // must be back on a thread that runs ioc. The same check follows the update.
          if (!ioc.get_executor().running_in_this_thread()) ++wrongThread;
          if (found && found->ID == c.ID) ++ok;
          // Each client is shared by 12 of the 60 callers, and UpdateState writes to the Online
          // field, so every caller works on its own copy.
          SlideshowClient copy = c;
          auto updated = co_await copy.UpdateState(i % 2 == 0);
          if (!ioc.get_executor().running_in_this_thread()) ++wrongThread;
          // Takes back the point earned by the lookup, so ok reaches 60 only if both calls succeed
          // for every caller.
          if (!updated) --ok;
        },
        boost::asio::detached);
  }
  std::vector<std::thread> runners;
  for (int t = 0; t < 3; ++t) runners.emplace_back([&] { ioc.run(); });
  for (auto& r : runners) r.join();
  EXPECT_EQ(ok.load(), callers);
  EXPECT_EQ(wrongThread.load(), 0);
  auto read = GetDB(true);
  ASSERT_TRUE(read.has_value());
  // The 60 callers share the read pool's limit of 20 connections, so they wait for one another
  // instead of opening more.
  EXPECT_LE((*read)->GetStats().opened, 20u);
}

TEST_F(DirectoryTest, NoErrorTextShowsThePassword) {
  // Contains characters that also separate the parts of a connection string, so an error quoting a
  // piece cut at the wrong place would show part of it.
  const std::string password = "Zq9:s3cr@t/pw";
  const std::string port = env_.at("LOCAL_MARIADB_PORT");
  const std::pair<std::string, std::string> settings[] = {
      {"tcp(127.0.0.1:" + port + ")", "slideshow"},           // wrong password: access denied
      {"tcp(127.0.0.1:1)", "slideshow"},                      // nothing listening
      {"127.0.0.1:" + port, "slideshow"},                     // unknown network
      {"tcp(127.0.0.1:" + port + "", "slideshow"},            // no ")"
      {"tcp(127.0.0.1:" + port + ")", "slideshow?tls=nope"},  // bad parameter
      {"tcp(127.0.0.1:" + port + ")", "slideshow?x=y"},       // unsupported parameter
      {"tcp(127.0.0.1:" + port + ")", "sl%zz"},               // bad schema
  };
  std::vector<std::string> errors;
  // Both pools get the same faulty settings. When the read pool cannot be created, the fallback
  // therefore fails too, and the lookup still yields an error to examine.
  for (const auto& [url, schema] : settings) {
    ResetPoolsForTesting();
    vars_.Set("HALVERIN_DB_PASS", password);
    vars_.Set("HALVERIN_DB_URL", url);
    vars_.Set("HALVERIN_DB_SCHEMA", schema);
    vars_.Set("HALVERIN_READ_DB_PASS", password);
    vars_.Set("HALVERIN_READ_DB_USER", "slideshow");
    vars_.Set("HALVERIN_READ_DB_URL", url);
    vars_.Set("HALVERIN_READ_DB_SCHEMA", schema);
    if (auto r = ConnectToReadDB(); !r) errors.push_back(r.error().message);
    if (auto r = Await(GetSlideshowClientViaToken("t")); !r) errors.push_back(r.error().message);
    SlideshowClient client;
    if (auto r = Await(client.UpdateState(true)); !r) errors.push_back(r.error().message);
    if (auto r = Await(client.AddToDB()); !r) errors.push_back(r.error().message);
  }
  // Seven settings with four calls each give at most 28 texts. Well-formed settings can pass
  // ConnectToReadDB, which opens no connection, so not every call has to fail. The lower bound
  // keeps the search below from passing on a nearly empty list.
  ASSERT_GE(errors.size(), 20u);
  bool sawAccessDenied = false;
  for (const auto& text : errors) {
    SCOPED_TRACE(text);
    // Searches for fragments, since a message could leave out the whole password and still quote a
    // part of it.
    for (const char* piece : {"Zq9", "s3cr", "@t/pw"}) {
      EXPECT_EQ(text.find(piece), std::string::npos);
    }
    sawAccessDenied = sawAccessDenied || text.find("Access denied") != std::string::npos;
  }
  // Shows that at least one text came from the server after a login attempt and not just from
  // parsing the settings.
  EXPECT_TRUE(sawAccessDenied);
}

}  // namespace
}  // namespace slideshow::database
