#pragma once

#include <string>

namespace slideshow::instanceid {

// The service instance id: OTEL_SERVICE_INSTANCE_ID as it stands, else the host name, a hyphen
// and a random UUID (the bare UUID when there is no host name). Computed once per process.
const std::string& Get();

}  // namespace slideshow::instanceid
