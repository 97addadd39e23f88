// Flag parsing, URLs and the options of the tools, without starting anything.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "cli_args.h"
#include "display_options.h"
#include "relay_options.h"

namespace tools {
namespace {

// The first three flags take a value; false makes "verbose" a switch without one.
constexpr std::array<FlagSpec, 4> Flags{{{"name"}, {"count"}, {"ratio"}, {"verbose", false}}};

TEST(Args, AcceptsBothValueFormsAndSwitches) {
  // Mixes "--flag value" with "--flag=value". The second form also lets a negative number follow
  // the flag directly.
  const std::vector<std::string> argv{"--name", "a b", "--count=7", "--verbose", "--ratio=-0.5"};
  auto a = Args::Parse(argv, Flags);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->String("name"), "a b");
  EXPECT_EQ(a->Int("count", 0, 10).value(), 7);
  EXPECT_EQ(a->Double("ratio", -1, 1).value(), -0.5);
  EXPECT_TRUE(a->Has("verbose"));
  // An absent flag is not an error: the outer result holds a value, and the optional inside it is
  // empty. Callers can therefore tell "not given" from "given but wrong".
  EXPECT_FALSE(a->Int("missing", 0, 1).value().has_value());
  // A value may itself look like a flag or be empty.
  auto b = Args::Parse(std::vector<std::string>{"--name", "--count", "--count="}, Flags);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->String("name"), "--count");
  EXPECT_EQ(b->String("count"), "");
}

TEST(Args, RejectsMalformedCommandLines) {
  // Messages are compared whole, so a change of wording has to be made here too. Single-dash
  // options and a bare "--" count as stray arguments.
  const std::map<std::vector<std::string>, std::string> cases{
      {{"--bogus", "1"}, "unknown option --bogus"},
      {{"--name", "a", "--name", "b"}, "option --name given more than once"},
      {{"--name"}, "option --name needs a value"},
      {{"--verbose=yes"}, "option --verbose takes no value"},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"-n", "x"}, "unexpected argument \"-n\""},
      {{"--"}, "unexpected argument \"--\""},
  };
  for (const auto& [argv, message] : cases) {
    auto a = Args::Parse(argv, Flags);
    ASSERT_FALSE(a) << argv.front();
    EXPECT_EQ(a.error().message, message);
  }
}

TEST(Args, TypedReadersCheckFormAndRange) {
  struct Case {
    std::string flag;
    std::string value;
    bool ok;
  };
  // The readers below use 0 to 10 for count and -1 to 1 for ratio. Thus "11" and "1.5" are well
  // formed but out of range, "1.0" is no integer, the row of twenty nines does not fit into 64
  // bits, and "0.25x" fails for what follows the number.
  const Case cases[] = {
      {"count", "10", true},     {"count", "+3", true},   {"count", "-1", false},
      {"count", "11", false},    {"count", "1.0", false}, {"count", "abc", false},
      {"count", "", false},      {"count", " 3", false},  {"count", "99999999999999999999", false},
      {"ratio", "1e-1", true},   {"ratio", "nan", false}, {"ratio", "inf", false},
      {"ratio", "0x1p3", false}, {"ratio", "1.5", false}, {"ratio", "0.25x", false},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> argv{"--" + c.flag, c.value};
    auto a = Args::Parse(argv, Flags);
    // Parse accepts every one of these values, because it only splits the command line. Form and
    // range are checked when a typed reader asks for the flag.
    ASSERT_TRUE(a);
    const bool ok = c.flag == "count" ? a->Int("count", 0, 10).has_value()
                                      : a->Double("ratio", -1, 1).has_value();
    EXPECT_EQ(ok, c.ok) << c.flag << "=" << c.value;
  }
  auto a = Args::Parse(std::vector<std::string>{"--count", "12"}, Flags);
  // The message names the flag, the allowed range and the text that was given.
  EXPECT_EQ(a->Int("count", 1, 10).error().message,
            "--count: expected an integer from 1 to 10, got \"12\"");
  auto s = Args::Parse(std::vector<std::string>{"--ratio", "0.25"}, Flags);
  // Seconds are read as a decimal number and the range is in seconds as well: 0.25 becomes 250 ms,
  // and a minimum of 0.5 refuses it.
  EXPECT_EQ(s->Seconds("ratio", 0, 1).value(), std::chrono::milliseconds(250));
  EXPECT_FALSE(s->Seconds("ratio", 0.5, 1));
}

TEST(WsUrl, SplitsWhatAClientNeeds) {
  // One URL and the parts expected from it. hostHeader leaves the port out when it is the default
  // of the scheme, while normalized always spells it out. tls is false unless a row sets it.
  struct Case {
    std::string url, host, port, target, hostHeader, normalized;
    bool tls = false;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:8080/slideshow/connect", "127.0.0.1", "8080", "/slideshow/connect",
       "127.0.0.1:8080", "ws://127.0.0.1:8080/slideshow/connect"},
      {"ws://example.org", "example.org", "80", "/slideshow/connect", "example.org",
       "ws://example.org:80/slideshow/connect"},
      {"WS://Host:9000", "Host", "9000", "/slideshow/connect", "Host:9000",
       "ws://Host:9000/slideshow/connect"},
      {"ws://[::1]:9000/x?y=1#frag", "::1", "9000", "/x?y=1", "[::1]:9000",
       "ws://[::1]:9000/x?y=1"},
      {"ws://h:81?token=1", "h", "81", "/slideshow/connect?token=1", "h:81",
       "ws://h:81/slideshow/connect?token=1"},
      {"ws://h/", "h", "80", "/", "h", "ws://h:80/"},
      {"ws://h:443", "h", "443", "/slideshow/connect", "h:443", "ws://h:443/slideshow/connect"},
      {"wss://h", "h", "443", "/slideshow/connect", "h", "wss://h:443/slideshow/connect", true},
      {"WSS://h:80/x", "h", "80", "/x", "h:80", "wss://h:80/x", true},
      {"wss://[::1]", "::1", "443", "/slideshow/connect", "[::1]",
       "wss://[::1]:443/slideshow/connect", true},
  };
  for (const auto& c : cases) {
    auto u = ParseWsUrl(c.url, "/slideshow/connect", URLSchemes::PlainOrTLS);
    ASSERT_TRUE(u) << c.url << ": " << u.error().message;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    // An IPv6 host is stored without its brackets, and HostHeader() and Normalized() put them
    // back.
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->HostHeader(), c.hostHeader) << c.url;
    EXPECT_EQ(u->Normalized(), c.normalized) << c.url;
    // A tool that speaks plain WebSocket only takes the same ws:// URLs the same way.
    auto plain = ParseWsUrl(c.url, "/slideshow/connect");
    EXPECT_EQ(plain.has_value(), !c.tls) << c.url;
    if (plain) {
      EXPECT_EQ(plain->Normalized(), c.normalized) << c.url;
    }
  }
}

TEST(WsUrl, RejectsWhatItCannotConnectTo) {
  const std::map<std::string, std::string> plainOnly{
      {"127.0.0.1:8080", "expected ws://HOST[:PORT][/PATH]"},
      {"http://h:80/", "the scheme must be ws://"},
      {"wss://h/", "wss:// is not supported, this tool speaks plain ws://"},
  };
  for (const auto& [url, why] : plainOnly) {
    auto u = ParseWsUrl(url, "/slideshow/connect");
    ASSERT_FALSE(u) << url;
    EXPECT_NE(u.error().message.find(why), std::string::npos) << url << ": " << u.error().message;
  }
  const std::map<std::string, std::string> cases{
      {"127.0.0.1:8080", "or wss://HOST[:PORT][/PATH]"},
      {"http://h:80/", "the scheme must be ws:// or wss://"},
      {"wss://h:0/", "port must be a number from 1 to 65535"},
      {"wss:///x", "no host"},
      {"ws://:80/", "no host"},
      {"ws:///x", "no host"},
      {"ws://h:0/", "port must be a number from 1 to 65535"},
      {"ws://h:65536/", "port must be a number from 1 to 65535"},
      {"ws://h:+80/", "port must be a number from 1 to 65535"},
      {"ws://h:x/", "port must be a number from 1 to 65535"},
      {"ws://h:/", "empty port"},
      {"ws://[::1/", "unclosed ["},
      {"ws://u@h/", "user information"},
  };
  for (const auto& [url, why] : cases) {
    auto u = ParseWsUrl(url, "/slideshow/connect", URLSchemes::PlainOrTLS);
    ASSERT_FALSE(u) << url;
    EXPECT_NE(u.error().message.find(why), std::string::npos) << url << ": " << u.error().message;
  }
}

// Stands in for the process environment. The returned function owns the map, so it can outlive the
// call.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    // An empty variable is treated as one that is not set.
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

TEST(DisplayOptions, FlagsWinOverTheEnvironment) {
  const auto env = envOf({{"SLIDESHOW_URL", "ws://10.0.0.1:9000"}, {"SLIDESHOW_TOKEN", "envtok"}});
  // With no flags at all, both the address and the token come from the environment, and a URL
  // without a path gets the default one.
  auto fromEnv = ParseDisplayOptions(std::vector<std::string>{}, env);
  ASSERT_TRUE(fromEnv) << fromEnv.error().message;
  EXPECT_EQ(fromEnv->endpoint.host, "10.0.0.1");
  EXPECT_EQ(fromEnv->endpoint.target, "/slideshow/connect");
  EXPECT_EQ(fromEnv->token, "envtok");
  EXPECT_TRUE(fromEnv->sendToken);

  // An empty --token still counts as given, so "envtok" from the environment must not replace it.
  // Times are given in seconds and kept in milliseconds: 1.5 becomes 1500.
  auto fromFlags = ParseDisplayOptions(
      std::vector<std::string>{"--url", "ws://h:1", "--token", "", "--count", "3", "--timeout",
                               "1.5", "--progress", "150", "--progress-every", "0.5", "--origin",
                               "http://h:1", "--raw"},
      env);
  ASSERT_TRUE(fromFlags) << fromFlags.error().message;
  EXPECT_EQ(fromFlags->endpoint.port, "1");
  EXPECT_EQ(fromFlags->token, "");  // sent blank on purpose
  EXPECT_EQ(fromFlags->count, 3);
  EXPECT_EQ(fromFlags->timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(fromFlags->progress, 150.0);  // out of range on purpose: the service clamps
  EXPECT_EQ(fromFlags->progressEvery, std::chrono::milliseconds(500));
  EXPECT_EQ(fromFlags->origin, "http://h:1");
  EXPECT_TRUE(fromFlags->raw);

  // --no-token turns off a token from the environment without complaint; it conflicts only with
  // --token on the same command line.
  auto noToken = ParseDisplayOptions(std::vector<std::string>{"--no-token"}, env);
  ASSERT_TRUE(noToken);
  EXPECT_FALSE(noToken->sendToken);
  EXPECT_EQ(noToken->endpoint.host, "10.0.0.1");
  EXPECT_FALSE(noToken->endpoint.tls);
  EXPECT_FALSE(noToken->caFile);

  auto tls = ParseDisplayOptions(
      std::vector<std::string>{"--url", "wss://display.example:8443", "--ca", "/etc/ca.pem"}, env);
  ASSERT_TRUE(tls) << tls.error().message;
  EXPECT_TRUE(tls->endpoint.tls);
  EXPECT_EQ(tls->endpoint.port, "8443");
  EXPECT_EQ(tls->caFile, "/etc/ca.pem");
  auto systemStore = ParseDisplayOptions(std::vector<std::string>{"--url", "wss://h"}, env);
  ASSERT_TRUE(systemStore) << systemStore.error().message;
  EXPECT_EQ(systemStore->endpoint.port, "443");
  EXPECT_FALSE(systemStore->caFile);
}

TEST(DisplayOptions, ExplainsBadArguments) {
  // The environment is empty, so that no variable can fill in what a case leaves out.
  const auto env = envOf({});
  const std::map<std::vector<std::string>, std::string> cases{
      {{}, "no token: give --token TOKEN or set SLIDESHOW_TOKEN"},
      {{"--token", "t", "--no-token"}, "--token and --no-token exclude each other"},
      {{"--token", "t", "--url", "http://h"}, "the scheme must be ws:// or wss://"},
      {{"--token", "t", "--ca", "ca.pem"}, "--ca needs a wss:// URL"},
      {{"--token", "t", "--url", "ws://h", "--ca", "ca.pem"}, "--ca needs a wss:// URL"},
      {{"--token", "t", "--url", "wss://h", "--ca", ""}, "--ca: empty path"},
      {{"--token", "t", "--count", "0"}, "--count: expected an integer from 1"},
      {{"--token", "t", "--progress", "nan"}, "--progress: expected a number"},
      {{"--token", "t", "--progress-every", "1"}, "--progress-every needs --progress"},
      {{"--token", "t", "--timeout", "0"}, "--timeout: expected seconds"},
      {{"--token", "t", "--timeout", "-1"}, "--timeout: expected seconds"},
      {{"--token", "t", "--bogus"}, "unknown option --bogus"},
      {{"--token", "a\r\nX-Forged: 1"}, "--token must not contain control characters"},
      {{"--token", "t", "--origin", "http://h\n"}, "--origin must not contain control"},
  };
  for (const auto& [argv, why] : cases) {
    auto o = ParseDisplayOptions(argv, env);
    // The first case has no arguments, and back() must not be called on an empty vector.
    ASSERT_FALSE(o) << (argv.empty() ? "(none)" : argv.back());
    EXPECT_NE(o.error().message.find(why), std::string::npos) << o.error().message;
  }
  // Help is accepted although no token is given, which would be an error otherwise.
  auto help = ParseDisplayOptions(std::vector<std::string>{"--help"}, env);
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
}

TEST(RelayOptions, ReadsTheEvent) {
  auto all = ParseRelayOptions(
      std::vector<std::string>{"--type", "2", "--foodbank", "7", "--message", "<b>hi</b>"});
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->type, 2);
  // No --client leaves the id at 0, and the event is addressed by food bank alone.
  EXPECT_EQ(all->client, 0);
  EXPECT_EQ(all->foodbank, 7);
  EXPECT_EQ(all->message, "<b>hi</b>");
  // The default timeout, 20 seconds, as no --timeout was given.
  EXPECT_EQ(all->timeout, std::chrono::milliseconds(20000));

  // With a client id the food bank may be left out and stays 0.
  auto one = ParseRelayOptions(std::vector<std::string>{"--type", "3", "--client", "42",
                                                        "--message-file", "-", "--timeout", "2"});
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->client, 42);
  EXPECT_EQ(one->foodbank, 0);
  // The "-" is passed on as it is; parsing does not read the message.
  EXPECT_EQ(one->messageFile, "-");
  EXPECT_EQ(one->timeout, std::chrono::milliseconds(2000));

  // An empty message is a valid one. Only leaving out both --message and --message-file is an
  // error.
  auto empty = ParseRelayOptions(
      std::vector<std::string>{"--type", "4", "--foodbank", "1", "--message", ""});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->message, "");
}

TEST(RelayOptions, ExplainsBadArguments) {
  // A client id of 0 counts as not given, so that row still asks for --foodbank.
  // 9223372036854775808 is one more than a signed 64-bit integer can hold and must be refused
  // instead of wrapping to a negative id.
  const std::map<std::vector<std::string>, std::string> cases{
      {{"--foodbank", "7", "--message", "m"}, "--type is required"},
      {{"--type", "x", "--foodbank", "7", "--message", "m"}, "--type: expected an integer"},
      {{"--type", "2", "--message", "m"}, "--foodbank is required"},
      {{"--type", "2", "--client", "0", "--message", "m"}, "--foodbank is required"},
      {{"--type", "2", "--foodbank", "7"}, "--message or --message-file is required"},
      {{"--type", "2", "--foodbank", "7", "--message", "m", "--message-file", "f"},
       "exclude each other"},
      {{"--type", "2", "--foodbank", "9223372036854775808", "--message", "m"},
       "--foodbank: expected an integer"},
      {{"--type", "2", "--foodbank", "7", "--message", "m", "--timeout", "0"},
       "--timeout: expected seconds"},
      {{"--type", "2", "--foodbank", "7", "--message", "m", "extra"}, "unexpected argument"},
  };
  for (const auto& [argv, why] : cases) {
    auto o = ParseRelayOptions(argv);
    ASSERT_FALSE(o) << argv.front();
    EXPECT_NE(o.error().message.find(why), std::string::npos) << o.error().message;
  }
}

}  // namespace
}  // namespace tools
