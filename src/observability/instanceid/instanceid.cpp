/*
 * Settles the process's id on the first Get, under a once flag; every later call returns a
 * reference to that same string, which nothing here changes again.
 */
#include "observability/instanceid/instanceid.h"

#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <climits>
#include <mutex>

#include "platform/env/env.h"

namespace slideshow::instanceid {
namespace {

std::once_flag once;
std::string id;

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The length passed leaves out the zeroed last byte, so even a truncated name stays terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

const std::string& Get() {
  std::call_once(once, [] {
    if (auto configured = platform::env::Get("OTEL_SERVICE_INSTANCE_ID")) {
      id = *configured;
      return;
    }
    const std::string uuid = boost::uuids::to_string(boost::uuids::random_generator()());
    const std::string host = hostName();
    id = host.empty() ? uuid : host + "-" + uuid;
  });
  return id;
}

}  // namespace slideshow::instanceid
