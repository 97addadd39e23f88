// Options of slideshow-display, the display-client simulator.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "cli_args.h"
#include "platform/error.h"

namespace tools {

// Reads an environment variable; none when unset or empty.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

inline constexpr const char* DisplayConnectPath = "/slideshow/connect";
inline constexpr const char* DisplayDefaultUrl = "ws://127.0.0.1/slideshow/connect";

// Exit statuses of slideshow-display.
inline constexpr int ExitDone = 0;
inline constexpr int ExitConnectionEnded = 1;
inline constexpr int ExitBadArguments = 2;
inline constexpr int ExitRefused = 3;
inline constexpr int ExitTLSFailed = 4;

struct DisplayOptions {
  bool help = false;
  std::string url;
  WsUrl endpoint;
  // wss:// only: trust this CA file alone instead of the system's store.
  std::optional<std::string> caFile;
  std::string token;
  bool sendToken = true;  // false: no slideshowAuth header at all
  std::optional<std::string> origin;
  std::optional<double> progress;
  std::optional<std::chrono::milliseconds> progressEvery;
  std::optional<std::int64_t> count;
  std::optional<std::chrono::milliseconds> timeout;
  bool raw = false;
  bool showPings = false;
};

// Flags first, then SLIDESHOW_URL and SLIDESHOW_TOKEN.
platform::Result<DisplayOptions> ParseDisplayOptions(std::span<const std::string> args,
                                                     const EnvLookup& env);

const char* DisplayUsage();

}  // namespace tools
