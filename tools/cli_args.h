// Command-line flags of the operator tools and the load generator: "--name value",
// "--name=value" and bare switches, with typed readers that say exactly what is wrong.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tools {

struct FlagSpec {
  std::string_view name;  // without the leading dashes
  bool takesValue = true;
};

class Args {
 public:
  // Parses the arguments (program name and subcommand already removed). Unknown flags,
  // a flag given twice, a missing value, a value given to a switch and positional arguments
  // are errors.
  static platform::Result<Args> Parse(std::span<const std::string> args,
                                      std::span<const FlagSpec> flags);

  bool Has(std::string_view name) const { return values_.contains(std::string(name)); }
  std::optional<std::string> String(std::string_view name) const;

  // Absent flags give none; a present one must parse and lie within [min, max].
  platform::Result<std::optional<std::int64_t>> Int(std::string_view name, std::int64_t min,
                                                    std::int64_t max) const;
  // Finite numbers only.
  platform::Result<std::optional<double>> Double(std::string_view name, double min,
                                                 double max) const;
  // A duration written in (possibly fractional) seconds, within [min, max] seconds.
  platform::Result<std::optional<std::chrono::milliseconds>> Seconds(std::string_view name,
                                                                     double min, double max) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// Strict number forms shared by the readers: the whole text must be the number.
platform::Result<std::int64_t> ParseInt(std::string_view text);
platform::Result<double> ParseDouble(std::string_view text);

// A ws:// or wss:// URL split for connecting. A URL without a path gets `defaultPath`.
struct WsUrl {
  bool tls = false;    // wss://
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // the scheme's default (80, 443) when the URL names none
  std::string target;  // path and query
  // What the Host header carries: host, plus ":port" unless it is the scheme's default.
  std::string HostHeader() const;
  // scheme://host:port/target, with the port always written out.
  std::string Normalized() const;
};

// Which schemes a tool speaks; the load generator speaks plain ws:// only.
enum class URLSchemes { PlainOnly, PlainOrTLS };

platform::Result<WsUrl> ParseWsUrl(std::string_view url, std::string_view defaultPath,
                                   URLSchemes schemes = URLSchemes::PlainOnly);

// argv without the program name.
std::vector<std::string> ArgList(int argc, char** argv, int first = 1);

}  // namespace tools
