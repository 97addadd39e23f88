// How connection strings are read: the splits, the address forms and defaults, the schema's
// percent-decoding and the parameters after "?".
#include <gtest/gtest.h>

#include <string>

#include "database/connection_string.h"

namespace slideshow::database {
namespace {

using namespace std::chrono_literals;

// tls comes last and has a default, so rows that don't concern it can leave it out. For a unix
// socket the host is empty and the port is 0.
struct Parsed {
  std::string text;
  std::string user;
  std::string password;
  std::string network;
  std::string host;
  std::uint16_t port;
  std::string socketPath;
  std::string schema;
  TlsMode tls = TlsMode::Off;
};

// The rows fix where the text is cut. In "u:a:b@c/d@tcp(h:1)/app" the schema follows the last "/",
// the address follows the last "@" before it, and the user ends at the first ":", which leaves
// "a:b@c/d" as the password. A slash inside the schema therefore has to be written %2F.
TEST(ConnectionString, ReadsAddressesCredentialsAndSchema) {
  const Parsed cases[] = {
      {"u:p@tcp(db.example.com:3307)/app", "u", "p", "tcp", "db.example.com", 3307, "", "app"},
      {"u:p@tcp(10.0.0.5)/app", "u", "p", "tcp", "10.0.0.5", 3306, "", "app"},
      {"u:p@tcp()/app", "u", "p", "tcp", "127.0.0.1", 3306, "", "app"},
      {"u:p@tcp/app", "u", "p", "tcp", "127.0.0.1", 3306, "", "app"},
      {"u:p@/app", "u", "p", "tcp", "127.0.0.1", 3306, "", "app"},
      {"u:p@(db:1234)/app", "u", "p", "tcp", "db", 1234, "", "app"},
      {"u:p@tcp(:3310)/app", "u", "p", "tcp", "127.0.0.1", 3310, "", "app"},
      {"u:p@tcp([::1]:3310)/app", "u", "p", "tcp", "::1", 3310, "", "app"},
      {"u:p@tcp([::1])/app", "u", "p", "tcp", "::1", 3306, "", "app"},
      {"u:p@tcp(fe80::1)/app", "u", "p", "tcp", "fe80::1", 3306, "", "app"},
      {"u:p@unix(/var/run/mysqld/mysqld.sock)/app", "u", "p", "unix", "", 0,
       "/var/run/mysqld/mysqld.sock", "app"},
      {"u:p@unix()/app", "u", "p", "unix", "", 0, "/tmp/mysql.sock", "app"},
      {"u:p@unix/app", "u", "p", "unix", "", 0, "/tmp/mysql.sock", "app"},
      // The password may hold ":", "@" and "/"; the user ends at the first ":".
      {"u:a:b@c/d@tcp(h:1)/app", "u", "a:b@c/d", "tcp", "h", 1, "", "app"},
      {"u:@tcp(h:1)/app", "u", "", "tcp", "h", 1, "", "app"},
      {"u@tcp(h:1)/app", "u", "", "tcp", "h", 1, "", "app"},
      {":p@tcp(h:1)/app", "", "p", "tcp", "h", 1, "", "app"},
      // The schema is percent-decoded; parameters after "?".
      {"u:p@tcp(h:1)/my%20db%2Fx", "u", "p", "tcp", "h", 1, "", "my db/x"},
      {"u:p@tcp(h:1)/app?tls=skip-verify", "u", "p", "tcp", "h", 1, "", "app", TlsMode::SkipVerify},
      {"u:p@tcp(h:1)/app?tls=true", "u", "p", "tcp", "h", 1, "", "app", TlsMode::Verify},
      {"u:p@tcp(h:1)/app?tls=false", "u", "p", "tcp", "h", 1, "", "app", TlsMode::Off},
      {"u:p@tcp(h:1)/app?tls=1&", "u", "p", "tcp", "h", 1, "", "app", TlsMode::Verify},
      {"u:p@tcp(h:1)/", "u", "p", "tcp", "h", 1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseConnectionString(c.text);
    // The fields below are read through the result, so a failed parse has to end the test here.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->user, c.user);
    EXPECT_EQ(parsed->password, c.password);
    EXPECT_EQ(parsed->network, c.network);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->socketPath, c.socketPath);
    EXPECT_EQ(parsed->schema, c.schema);
    EXPECT_EQ(parsed->tls, c.tls);
  }
}

// The builder joins its parts without escaping them, so a schema argument can carry parameters, as
// "s?tls=true" does. The password comes back intact even with ":", "@" and "/" in it, because the
// parser cuts at the outer separators.
TEST(ConnectionString, BuildsUserPasswordAddressSchema) {
  EXPECT_EQ(BuildConnectionString("u", "p:w@/", "tcp(h:1)", "s?tls=true"),
            "u:p:w@/@tcp(h:1)/s?tls=true");
  auto parsed = ParseConnectionString(BuildConnectionString("u", "p:w@/", "tcp(h:1)", "s"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->password, "p:w@/");
  EXPECT_EQ(parsed->schema, "s");
}

TEST(ConnectionString, ReadsParameters) {
  // parseTime and loc are in the text to show that they are accepted; an unknown parameter would
  // make the parse fail.
  auto parsed = ParseConnectionString(
      "u:p@tcp(h:1)/app?timeout=1500ms&readTimeout=1m30s&writeTimeout=2s&charset=utf8mb4,utf8"
      "&parseTime=true&loc=Local&tlsCA=%2Fetc%2Fssl%2Fca.pem");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->connectTimeout, 2s);  // rounded up to whole seconds
  // Units add up: 1m30s is 60 + 30 seconds.
  EXPECT_EQ(parsed->readTimeout, 90s);
  EXPECT_EQ(parsed->writeTimeout, 2s);
  // Of a list of character sets, the first one is kept.
  EXPECT_EQ(parsed->charset, "utf8mb4");
  // Parameter values are percent-decoded, which is how a path gets past the rule that a plain "/"
  // ends the address.
  EXPECT_EQ(parsed->tlsCa, "/etc/ssl/ca.pem");
  EXPECT_EQ(parsed->tls, TlsMode::Verify);  // a CA file means checking against it

  // These defaults apply to each timeout separately, so naming one leaves the others as they are.
  auto defaults = ParseConnectionString("u:p@tcp(h:1)/app");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->connectTimeout, 5s);
  EXPECT_EQ(defaults->readTimeout, 10s);
  EXPECT_EQ(defaults->writeTimeout, 10s);
  // An explicit 0s is kept as zero and is not taken for a missing value; writeTimeout is not named
  // here and stays at 10 seconds.
  auto unlimited = ParseConnectionString("u:p@tcp(h:1)/app?timeout=0s&readTimeout=0s");
  ASSERT_TRUE(unlimited.has_value());
  EXPECT_EQ(unlimited->connectTimeout, 0s);  // the connection string wins
  EXPECT_EQ(unlimited->readTimeout, 0s);
  EXPECT_EQ(unlimited->writeTimeout, 10s);
  EXPECT_EQ(defaults->charset, "utf8mb4");
  EXPECT_EQ(defaults->tls, TlsMode::Off);
}

TEST(ConnectionString, RejectsMalformedText) {
  // Only a fragment of the message is compared, so the wording around it may change.
  struct Bad {
    std::string text;
    std::string expected;  // part of the error text
  };
  // The ports tried are just outside the valid range, 0 and 65536, since 1 to 65535 are allowed. A
  // timeout needs a unit and may not be negative, so both "5" and "-1s" fail. An unknown parameter
  // is an error rather than being ignored, and tls=false contradicts a CA file.
  const Bad cases[] = {
      // A bare HOST:PORT is taken whole as a network name.
      {"u:p@127.0.0.1:3306/app", "unknown network \"127.0.0.1:3306\""},
      {"u:p@db.example.com/app", "unknown network \"db.example.com\""},
      {"u:p@udp(h:1)/app", "unknown network \"udp\""},
      {"u:p@tcp(h:1)x/app", "must end with \")\""},
      {"u:p@tcp(h:1/app", "must end with \")\""},
      {"no slash at all", "missing \"/\""},
      {"u:p@tcp(h:0)/app", "bad port"},
      {"u:p@tcp(h:65536)/app", "bad port"},
      {"u:p@tcp(h:x1)/app", "bad port"},
      {"u:p@tcp(h:)/app", "empty port"},
      {"u:p@tcp([::1)/app", "unclosed"},
      {"u:p@tcp([::1]x)/app", "after \"]\""},
      {"u:p@tcp(h:1)/app?tlsCA=/etc/ca.pem", "must be written %2F"},
      {"u:p@tcp(h:1)/a%zzb", "percent-encoding in the schema"},
      {"u:p@tcp(h:1)/a%2", "percent-encoding in the schema"},
      {"u:p@tcp(h:1)/app?tls", "parameter \"tls\" has no value"},
      {"u:p@tcp(h:1)/app?tls=maybe", "bad value for parameter \"tls\""},
      {"u:p@tcp(h:1)/app?timeout=5", "bad value for parameter \"timeout\""},
      {"u:p@tcp(h:1)/app?timeout=-1s", "bad value for parameter \"timeout\""},
      {"u:p@tcp(h:1)/app?readTimeout=1x", "bad value for parameter \"readTimeout\""},
      {"u:p@tcp(h:1)/app?charset=utf8;drop", "bad value for parameter \"charset\""},
      {"u:p@tcp(h:1)/app?tls=false&tlsCA=%2Fca.pem", "tlsCA needs"},
      {"u:p@tcp(h:1)/app?multiStatements=true",
       "unsupported connection parameter "
       "\"multiStatements\""},
      {"u:p@tcp(h:1)/app?sql_mode=ANSI", "unsupported connection parameter \"sql_mode\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseConnectionString(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().message.find(c.expected), std::string::npos) << parsed.error().message;
    // Each of these failures must be of the Config kind, whichever part of the text was at fault.
    EXPECT_TRUE(parsed.error().Is(platform::ErrorKind::Config));
  }
}

// The password holds all three separators, ":", "@" and "/". A cut in the wrong place would move
// part of it into the network name, address or schema, which error messages quote.
TEST(ConnectionString, ErrorsNeverShowThePassword) {
  const std::string password = "Zq9:s3cr@t/pw";
  const std::string addresses[] = {"127.0.0.1:3306", "tcp(h:1)x", "tcp(h:99999)", "tcp([::1",
                                   "bogus(h)"};
  const std::string schemas[] = {"app", "a%zz", "app?tls=maybe", "app?what=ever", "app?tls"};
  // Every address is paired with every schema, 25 texts in all, so that errors from different
  // stages of the parse are covered.
  for (const auto& address : addresses) {
    for (const auto& schema : schemas) {
      auto parsed = ParseConnectionString(BuildConnectionString("u", password, address, schema));
      // A text that parses has no error to read.
      if (parsed) continue;
      // The password is looked for in pieces, cut around its separators, because a wrong split
      // could leak one part without the whole ever appearing.
      for (const char* piece : {"Zq9", "s3cr", "@t/pw"}) {
        EXPECT_EQ(parsed.error().message.find(piece), std::string::npos) << parsed.error().message;
      }
    }
  }
}

}  // namespace
}  // namespace slideshow::database
