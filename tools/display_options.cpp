/*
 * Turns the command line and two environment variables into a checked DisplayOptions, or returns
 * the first problem it meets. Args::Parse first settles the syntax against the flag table;
 * ParseDisplayOptions then reads the values one by one, a flag taking precedence over its
 * variable. Some checks build on earlier ones: --ca needs the parsed URL, and --progress-every
 * needs --progress. The client uses the result without checking it again, so limits it relies on
 * have to be enforced here.
 */
#include "display_options.h"

#include <algorithm>
#include <array>

namespace tools {
namespace {

// Entries that give only a name take a value, the default in FlagSpec; switches say false. Parse
// refuses a flag that is not listed, so a new one needs an entry here, a larger array size and a
// line in the usage text.
constexpr std::array<FlagSpec, 12> DisplayFlags{{
    {"help", false},
    {"url"},
    {"ca"},
    {"token"},
    {"origin"},
    {"progress"},
    {"progress-every"},
    {"count"},
    {"timeout"},
    {"raw", false},
    {"show-pings", false},
    {"no-token", false},
}};

}  // namespace

platform::Result<DisplayOptions> ParseDisplayOptions(std::span<const std::string> args,
                                                     const EnvLookup& env) {
  auto parsed = Args::Parse(args, DisplayFlags);
  if (!parsed) return std::unexpected(parsed.error());
  const Args& a = *parsed;

  DisplayOptions o;
  // Returns before the URL and token are looked at, so --help works without a token. Syntax errors
  // still come first, as Parse has already run.
  if (a.Has("help")) {
    o.help = true;
    return o;
  }

  // The flag wins over the variable, and the variable over the default.
  o.url = a.String("url").value_or(env("SLIDESHOW_URL").value_or(DisplayDefaultUrl));
  auto endpoint = ParseWsUrl(o.url, DisplayConnectPath, URLSchemes::PlainOrTLS);
  if (!endpoint) return std::unexpected(endpoint.error());
  o.endpoint = std::move(*endpoint);
  o.caFile = a.String("ca");
  if (o.caFile && o.caFile->empty()) return platform::Fail("--ca: empty path");
  if (o.caFile && !o.endpoint.tls) return platform::Fail("--ca needs a wss:// URL");

  // An explicitly empty --token is sent blank on purpose (the service answers 400).
  if (auto token = a.String("token")) {
    // The two flags conflict in whichever order they are given. With --no-token alone,
    // SLIDESHOW_TOKEN is not consulted.
    if (a.Has("no-token")) return platform::Fail("--token and --no-token exclude each other");
    o.token = std::move(*token);
  } else if (a.Has("no-token")) {
    o.sendToken = false;
  } else if (auto fromEnv = env("SLIDESHOW_TOKEN")) {
    o.token = std::move(*fromEnv);
  } else {
    return platform::Fail("no token: give --token TOKEN or set SLIDESHOW_TOKEN");
  }
  o.origin = a.String("origin");
  // Header values: a line break would end the header (or forge another).
  auto headerSafe = [](const std::string& v) {
    // The bytes are compared as unsigned, so those from 0x80 up, as in UTF-8 text, pass; as signed
    // values they would be negative and count as control characters. Tab is allowed.
    return std::none_of(v.begin(), v.end(),
                        [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
  };
  // This also covers a token taken from SLIDESHOW_TOKEN.
  if (!headerSafe(o.token)) return platform::Fail("--token must not contain control characters");
  if (o.origin && !headerSafe(*o.origin)) {
    return platform::Fail("--origin must not contain control characters");
  }

  // The readers return two layers: the outer one holds a parse or range error, the inner one is
  // empty when the flag is absent. The range is wider than 0 to 100, so odd percentages can be
  // sent.
  auto progress = a.Double("progress", -1e9, 1e9);
  if (!progress) return std::unexpected(progress.error());
  o.progress = *progress;
  // The minimum of 0.01 s, or 10 ms, means that the writer always pauses between reports; the
  // maximum is one day.
  auto every = a.Seconds("progress-every", 0.01, 86400);
  if (!every) return std::unexpected(every.error());
  o.progressEvery = *every;
  if (o.progressEvery && !o.progress) {
    return platform::Fail("--progress-every needs --progress");
  }
  // Zero is refused, because the client compares the count only after a message has arrived.
  auto count = a.Int("count", 1, 1'000'000'000);
  if (!count) return std::unexpected(count.error());
  o.count = *count;
  auto timeout = a.Seconds("timeout", 0.001, 31'536'000);
  if (!timeout) return std::unexpected(timeout.error());
  o.timeout = *timeout;
  o.raw = a.Has("raw");
  o.showPings = a.Has("show-pings");
  return o;
}

// The text is maintained by hand: flags, defaults and exit statuses here have to be kept in step
// with the table above and the constants in display_options.h.
const char* DisplayUsage() {
  return R"(usage: slideshow-display [options]

Connects to the slideshow service as a display client and prints every message it receives:
the raw JSON text on one line, then its messageType and body (unless --raw). Pings from the
service are answered. Connection news and errors go to standard error.

options:
  --url URL             ws://HOST[:PORT][/PATH] or wss://HOST[:PORT][/PATH] (env
                        SLIDESHOW_URL; default ws://127.0.0.1/slideshow/connect; a URL
                        without a path gets /slideshow/connect). wss:// checks the
                        certificate and that it names HOST, against the system's CA store
  --ca FILE             with wss://, trust the CA certificates in FILE (PEM) instead of
                        the system's store
  --token TOKEN         the client's token, sent in the slideshowAuth header
                        (env SLIDESHOW_TOKEN; --token '' sends it blank)
  --no-token            send no slideshowAuth header at all
  --origin ORIGIN       send this Origin header
  --progress PERCENT    after connecting, report this download progress (message type 5)
  --progress-every S    and report it again every S seconds
  --count N             exit after N messages
  --timeout S           exit after S seconds (a failure when --count was not reached)
  --raw                 print only the raw JSON lines
  --show-pings          note each ping from the service on standard error
  --help                show this text

exit status:
  0  --count messages received, --timeout reached without --count, or stopped by a signal
  1  the connection failed or ended, or --timeout passed before --count messages
  2  bad arguments, or a --ca FILE that holds no readable CA certificate
  3  the service refused the upgrade (400 no token, 401 unknown token, 403 origin, 500 error)
  4  the TLS handshake failed (certificate not trusted, not for HOST, or no TLS there)
)";
}

}  // namespace tools
