// Failure recovery: an exception thrown by a later handler of the chain is logged as
// "Panic recovered" (with the stack where it was caught), recorded on the request's span, and
// answered with 500 and {"error":"Internal server error"}; the process and every other
// request carry on.
#pragma once

#include <string_view>

#include "platform/http/context.h"

namespace slideshow::middleware {

// The JSON body of the answer to a recovered failure.
inline constexpr std::string_view RecoveredBody = R"({"error":"Internal server error"})";

platform::http::Handler StructuredRecovery();

}  // namespace slideshow::middleware
