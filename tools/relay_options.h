// Options of slideshow-relay-publish, which sends one relay event as the main application would.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/error.h"

namespace tools {

struct RelayOptions {
  bool help = false;
  std::int64_t type = 0;
  std::int64_t client = 0;  // 0: every client of the food bank
  std::int64_t foodbank = 0;
  std::optional<std::string> message;      // --message
  std::optional<std::string> messageFile;  // --message-file ("-" is standard input)
  std::chrono::milliseconds timeout{20000};
};

platform::Result<RelayOptions> ParseRelayOptions(std::span<const std::string> args);

const char* RelayUsage();

}  // namespace tools
