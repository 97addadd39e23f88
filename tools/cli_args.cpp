/*
 * Turns command lines into checked option values and takes WebSocket URLs apart. Args::Parse
 * matches the arguments against the flag table but stores values as text; Int, Double and Seconds
 * convert them when asked, so a malformed number is reported only then. An absent option is a
 * success with an empty optional, distinct from a failure, whose message quotes the offending
 * text. ParseWsUrl stores the host without brackets and the port as plain digits, and HostHeader
 * and Normalized rely on that form when they put the address together again.
 */
#include "cli_args.h"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/text.h"

namespace tools {
namespace {

std::string_view stripPlus(std::string_view text) {
  // from_chars accepts no leading plus, so "+5" becomes "5". "+-5" and a lone "+" keep theirs and
  // are rejected by the parsers.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  return text;
}

std::string quoted(std::string_view text) {
  return fmt::format("\"{}\"", text);
}

// Integers print without ".0"; everything else in its shortest form.
std::string number(double v) {
  return fmt::format("{}", v);
}

std::string bracketed(const std::string& host) {
  // A host such as ::1 gets brackets, so that its colons are not mistaken for the one before the
  // port.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

const char* defaultPort(bool tls) {
  return tls ? "443" : "80";
}

}  // namespace

platform::Result<std::int64_t> ParseInt(std::string_view text) {
  const std::string_view digits = stripPlus(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Checked before the range: "12x" stops at the x and is no integer, while 99999999999999999999
  // is read to its end and then reported as out of range.
  if (digits.empty() || end != digits.data() + digits.size()) {
    return platform::Fail("expected an integer, got " + quoted(text));
  }
  if (ec == std::errc::result_out_of_range) {
    return platform::Fail("integer out of range: " + quoted(text));
  }
  if (ec != std::errc()) return platform::Fail("expected an integer, got " + quoted(text));
  return value;
}

platform::Result<double> ParseDouble(std::string_view text) {
  const std::string_view digits = stripPlus(text);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars also reads "inf" and "nan", which isfinite turns away; "1e400" fails through ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      !std::isfinite(value)) {
    return platform::Fail("expected a finite number, got " + quoted(text));
  }
  return value;
}

platform::Result<Args> Args::Parse(std::span<const std::string> args,
                                   std::span<const FlagSpec> flags) {
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Refuses positional arguments, single-dash options and a bare "--", since a name needs at
    // least one character.
    if (arg.size() < 3 || !arg.starts_with("--")) {
      return platform::Fail("unexpected argument " + quoted(arg));
    }
    arg.remove_prefix(2);
    std::optional<std::string_view> inlineValue;
    // Splits at the first '=', so --a=b=c gives a the value "b=c". With --a= the value is present
    // but empty, which differs from having none.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const auto flag =
        std::find_if(flags.begin(), flags.end(), [&](const FlagSpec& f) { return f.name == arg; });
    if (flag == flags.end()) return platform::Fail(fmt::format("unknown option --{}", arg));
    // A repeated option is an error, so neither value silently wins.
    if (out.values_.contains(arg)) {
      return platform::Fail(fmt::format("option --{} given more than once", arg));
    }
    std::string value;
    if (flag->takesValue) {
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < args.size()) {
        // Takes the next argument whatever it looks like: in "--a --b", where a takes a value,
        // "--b" becomes that value and is not parsed as an option.
        value = args[++i];
      } else {
        return platform::Fail(fmt::format("option --{} needs a value", arg));
      }
    } else if (inlineValue) {
      return platform::Fail(fmt::format("option --{} takes no value", arg));
    }
    // An option without a value is stored with an empty string, so String tells it from an absent
    // one, which gives nullopt. The name is copied because arg only points into args.
    out.values_.emplace(std::string(arg), std::move(value));
  }
  return out;
}

std::optional<std::string> Args::String(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

platform::Result<std::optional<std::int64_t>> Args::Int(std::string_view name, std::int64_t min,
                                                        std::int64_t max) const {
  auto text = String(name);
  if (!text) return std::optional<std::int64_t>();
  auto value = ParseInt(*text);
  // Both limits are allowed values. The failure test comes first because *value exists only on
  // success.
  if (!value || *value < min || *value > max) {
    return platform::Fail(fmt::format("--{}: expected an integer from {} to {}, got {}", name, min,
                                      max, quoted(*text)));
  }
  return std::optional<std::int64_t>(*value);
}

platform::Result<std::optional<double>> Args::Double(std::string_view name, double min,
                                                     double max) const {
  auto text = String(name);
  if (!text) return std::optional<double>();
  auto value = ParseDouble(*text);
  // A NaN would pass both comparisons, so this check relies on ParseDouble accepting only finite
  // numbers.
  if (!value || *value < min || *value > max) {
    return platform::Fail(fmt::format("--{}: expected a number from {} to {}, got {}", name,
                                      number(min), number(max), quoted(*text)));
  }
  return std::optional<double>(*value);
}

platform::Result<std::optional<std::chrono::milliseconds>> Args::Seconds(std::string_view name,
                                                                         double min,
                                                                         double max) const {
  auto text = String(name);
  if (!text) return std::optional<std::chrono::milliseconds>();
  auto value = ParseDouble(*text);
  if (!value || *value < min || *value > max) {
    return platform::Fail(fmt::format("--{}: expected seconds from {} to {}, got {}", name,
                                      number(min), number(max), quoted(*text)));
  }
  // The range was checked in seconds, before rounding to the nearest millisecond: 1.5 gives 1500
  // ms, and 0.0004 gives 0 if min allows it. max must be small enough for the product to fit 64
  // bits.
  return std::optional<std::chrono::milliseconds>(
      std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(*value * 1000.0))));
}

std::string WsUrl::HostHeader() const {
  const std::string h = bracketed(host);
  // Leaves out the scheme's default port: port 80 is dropped for ws but kept for wss. The
  // comparison is between texts, so port must have no leading zeros.
  return port == defaultPort(tls) ? h : h + ":" + port;
}

std::string WsUrl::Normalized() const {
  return fmt::format("{}://{}:{}{}", tls ? "wss" : "ws", bracketed(host), port, target);
}

platform::Result<WsUrl> ParseWsUrl(std::string_view url, std::string_view defaultPath,
                                   URLSchemes schemes) {
  auto bad = [&](std::string_view why) {
    return platform::Fail(fmt::format("invalid URL {}: {}", quoted(url), why));
  };
  const bool tlsAllowed = schemes == URLSchemes::PlainOrTLS;
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) {
    return bad(tlsAllowed ? "expected ws://HOST[:PORT][/PATH] or wss://HOST[:PORT][/PATH]"
                          : "expected ws://HOST[:PORT][/PATH]");
  }
  const std::string scheme = platform::text::AsciiLower(url.substr(0, schemeEnd));
  // Tested before the general scheme check, so that wss gets a message of its own in a tool
  // without TLS. The scheme was lowered first, so "WSS" counts too.
  if (scheme == "wss" && !tlsAllowed) {
    return bad("wss:// is not supported, this tool speaks plain ws://");
  }
  if (scheme != "ws" && scheme != "wss") {
    return bad(tlsAllowed ? "the scheme must be ws:// or wss://" : "the scheme must be ws://");
  }

  std::string_view rest = url.substr(schemeEnd + 3);
  // The host part ends at the first of these, so "h?x=1" splits into "h" and "?x=1". When none is
  // found, substr takes all the rest.
  const auto pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  std::string_view path = pathStart == std::string_view::npos ? "" : rest.substr(pathStart);
  // A fragment is not sent to a server, so it is cut off here.
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (authority.find('@') != std::string_view::npos)
    return bad("user information is not supported");

  WsUrl out;
  out.tls = scheme == "wss";
  std::string_view portText;
  // A bracketed host may contain colons, so the port is looked for only after the ']':
  // "[::1]:8080" gives host ::1 and port text 8080.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed [ in the host");
    out.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("unexpected text after the host");
      portText = after.substr(1);
      if (portText.empty()) return bad("empty port");
    }
  } else {
    const auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      // "host:" is refused here, because an empty portText further down means that no port was
      // given.
      if (portText.empty()) return bad("empty port");
    }
  }
  if (out.host.empty()) return bad("no host");
  if (!portText.empty()) {
    auto port = ParseInt(portText);
    // ParseInt allows a leading plus, so signs are ruled out separately.
    if (!port || *port < 1 || *port > 65535 || portText.front() == '+' || portText.front() == '-') {
      return bad("the port must be a number from 1 to 65535");
    }
    // Printing the number again drops leading zeros: "0080" becomes "80", which HostHeader can
    // compare with the default.
    out.port = std::to_string(*port);
  } else {
    out.port = defaultPort(out.tls);
  }
  if (path.empty()) {
    out.target = defaultPath;
  } else if (path.front() == '?') {
    out.target = std::string(defaultPath) + std::string(path);
  } else {
    out.target = path;
  }
  return out;
}

// With first = 1 the program name is left out; when first is not below argc the list is empty.
std::vector<std::string> ArgList(int argc, char** argv, int first) {
  std::vector<std::string> out;
  for (int i = first; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace tools
