// The directory database's connection string, made from the four HALVERIN_DB_* variables as
// the service makes it. Input: user, password, address and schema separated by NUL bytes (the
// one byte an environment variable cannot hold).
//
// Properties: no error text holds the password (which is bracketed by markers that nothing
// else contains, so that any piece of it that leaks is seen); a string that parses names a
// usable endpoint; credentials and schema come back as given when none of them holds a
// separator of the format.
#include <string>

#include "database/connection_string.h"
#include "fuzz_support.h"

namespace {

constexpr std::string_view Mark = "\x1bPW\x1b";

bool contains(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view user = in.Field('\0');
  const std::string_view secret = in.Field('\0');
  const std::string_view address = in.Field('\0');
  const std::string_view schema = in.Rest();
  // The markers must be found in the password only.
  for (auto part : {user, secret, address, schema}) {
    if (part.find('\x1b') != std::string_view::npos) return -1;
  }
  const std::string password = std::string(Mark) + std::string(secret) + std::string(Mark);

  const std::string text =
      slideshow::database::BuildConnectionString(user, password, address, schema);
  auto config = slideshow::database::ParseConnectionString(text);
  if (!config) {
    const std::string& error = config.error().Text();
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(!contains(error, Mark));
    FUZZ_CHECK(!contains(error, password));
    return 0;
  }

  FUZZ_CHECK(config->network == "tcp" || config->network == "unix");
  if (config->network == "tcp") {
    FUZZ_CHECK(!config->host.empty());
    FUZZ_CHECK(config->port != 0);
  } else {
    FUZZ_CHECK(!config->socketPath.empty());
  }
  FUZZ_CHECK(config->connectTimeout.count() >= 0 && config->connectTimeout.count() <= 365 * 86400);
  FUZZ_CHECK(config->readTimeout.count() >= 0 && config->readTimeout.count() <= 365 * 86400);
  FUZZ_CHECK(config->writeTimeout.count() >= 0 && config->writeTimeout.count() <= 365 * 86400);
  FUZZ_CHECK(!config->charset.empty());
  if (!config->tlsCa.empty()) FUZZ_CHECK(config->tls == slideshow::database::TlsMode::Verify);

  const bool plain = user.find_first_of(":@/") == std::string_view::npos &&
                     address.find_first_of("@/") == std::string_view::npos &&
                     schema.find_first_of("/%?") == std::string_view::npos;
  if (plain) {
    FUZZ_CHECK(config->user == user);
    FUZZ_CHECK(config->password == password);
    FUZZ_CHECK(config->schema == schema);
  }
  return 0;
}
