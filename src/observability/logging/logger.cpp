// Temporary bodies until the structured pipeline lands: plain lines on standard error.
#include "observability/logging/logger.h"

#include <cstdio>

namespace logging {

platform::ShutdownFunc Init(const std::string&, const std::string&) {
  return platform::NoopShutdown();
}

void WriteInfoLine(std::string_view line) { std::fprintf(stderr, "%.*s", int(line.size()), line.data()); }
void WriteErrorLine(std::string_view line) { std::fprintf(stderr, "%.*s", int(line.size()), line.data()); }

}  // namespace logging
