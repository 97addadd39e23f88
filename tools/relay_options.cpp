/*
 * Turns command-line arguments into a RelayOptions, or into an error text for the user.
 * Args::Parse applies the flag table first, then the values are read and checked one after
 * another, and the first failure ends the work. Rules that span two flags are checked here too, so
 * a caller that gets options without help set can rely on them. The usage text repeats these rules
 * and has to change with them.
 */
#include "relay_options.h"

#include <array>
#include <limits>

#include "cli_args.h"

namespace tools {
namespace {

// The array size must match the list: a spare slot would become an empty flag entry.
constexpr std::array<FlagSpec, 7> RelayFlags{{
    {"help", false},
    {"type"},
    {"client"},
    {"foodbank"},
    {"message"},
    {"message-file"},
    {"timeout"},
}};

// These bounds cover the whole 64-bit range, so no number is refused for its size or sign.
constexpr std::int64_t MinID = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t MaxID = std::numeric_limits<std::int64_t>::max();

}  // namespace

platform::Result<RelayOptions> ParseRelayOptions(std::span<const std::string> args) {
  auto parsed = Args::Parse(args, RelayFlags);
  if (!parsed) return std::unexpected(parsed.error());
  const Args& a = *parsed;

  RelayOptions o;
  // Comes before the required flags are checked, so --help works without --type or a message.
  if (a.Has("help")) {
    o.help = true;
    return o;
  }
  auto type = a.Int("type", MinID, MaxID);
  if (!type) return std::unexpected(type.error());
  // The outer layer reports a bad value, the inner one whether the flag was given.
  if (!*type)
    return platform::Fail(
        "--type is required (2 set slideshow, 3 client delete, 4 live queue snapshot)");
  o.type = **type;

  auto client = a.Int("client", MinID, MaxID);
  if (!client) return std::unexpected(client.error());
  o.client = client->value_or(0);
  auto foodbank = a.Int("foodbank", MinID, MaxID);
  if (!foodbank) return std::unexpected(foodbank.error());
  // A missing --client counts as 0 here. With --client 7 alone the check passes and foodbank stays
  // 0.
  if (!*foodbank && o.client == 0) {
    return platform::Fail(
        "--foodbank is required when the event goes to every client (--client 0)");
  }
  o.foodbank = foodbank->value_or(0);

  o.message = a.String("message");
  o.messageFile = a.String("message-file");
  if (o.message && o.messageFile) {
    return platform::Fail("--message and --message-file exclude each other");
  }
  // Tests presence, not content. Past this point exactly one of the two is set.
  if (!o.message && !o.messageFile)
    return platform::Fail("--message or --message-file is required");
  if (o.messageFile && o.messageFile->empty()) return platform::Fail("--message-file: empty path");

  auto timeout = a.Seconds("timeout", 0.1, 3600);
  if (!timeout) return std::unexpected(timeout.error());
  // Without the flag, the 20000 ms default of RelayOptions stays.
  if (*timeout) o.timeout = **timeout;
  return o;
}

const char* RelayUsage() {
  return R"(usage: slideshow-relay-publish --type N [--client ID] [--foodbank ID]
                               (--message TEXT | --message-file FILE) [--timeout S]

Publishes one event on the relay channel, as the main application does, through the service's
own Redis settings: redisAddr or redisClusterAddrs, redisUser, redisPass, redisDB and skipTLS,
from the environment or from a .env file in the working directory.

options:
  --type N              the event type (2 set slideshow, 3 client delete, 4 live queue
                        snapshot; any number is passed on)
  --client ID           the client addressed; 0 (the default) means every client of the
                        food bank
  --foodbank ID         the food bank (required with --client 0)
  --message TEXT        the event's text, passed to the clients unchanged
  --message-file FILE   read the text from FILE instead ("-" reads standard input)
  --timeout S           give up after S seconds (default 20)
  --help                show this text

Prints the channel and the exact message published. Exit status 0 when published, 1 when
publishing failed, 2 for bad arguments.
)";
}

}  // namespace tools
