#include "observability/logging/logger.h"

namespace logging {

// Export over OTLP is not built yet: no branch, and nothing to shut down.
OTLPLogBranch initOTLPLogHandler() {
  return {};
}

}  // namespace logging
