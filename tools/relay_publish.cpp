// slideshow-relay-publish: sends one relay event to a client or to every client of a food bank,
// through the service's own Redis settings and relay code.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "cli_args.h"
#include "platform/env/env.h"
#include "redis/redis.h"
#include "relay_options.h"

namespace {

namespace asio = boost::asio;

// Also the status after --help, when nothing is published.
constexpr int ExitPublished = 0;
constexpr int ExitFailed = 1;
constexpr int ExitBadArguments = 2;

// Returns the whole input unchanged, including a final newline. An empty file gives an empty
// message, not an error.
platform::Result<std::string> readMessage(const std::string& path) {
  if (path == "-") {
    std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    // Reaching the end of input is the normal way out of the read, so only bad() counts as a
    // failure.
    if (std::cin.bad()) return platform::Fail("cannot read standard input");
    return text;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Fail("cannot open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return platform::Fail("cannot read " + path);
  return text.str();
}

// Hands the code back so that a caller can report and return in one statement.
int fail(const std::string& message, int code) {
  std::fprintf(stderr, "slideshow-relay-publish: %s\n", message.c_str());
  return code;
}

// Arguments and message are settled before any Redis setup, so a mistake there ends with status 2
// and nothing sent.
int run(int argc, char** argv) {
  const auto args = tools::ArgList(argc, argv);
  auto options = tools::ParseRelayOptions(args);
  if (!options) {
    return fail(options.error().message + "\nTry 'slideshow-relay-publish --help'.",
                ExitBadArguments);
  }
  if (options->help) {
    std::fputs(tools::RelayUsage(), stdout);
    return ExitPublished;
  }
  std::string message;
  if (options->messageFile) {
    auto text = readMessage(*options->messageFile);
    if (!text) return fail(text.error().message, ExitBadArguments);
    message = std::move(*text);
  } else {
    // Holds a value here, because ParseRelayOptions demands one of the two sources unless help was
    // asked for.
    message = *options->message;
  }

  // Same configuration sources as the service: the environment, completed from ./.env. The
  // service's start-up lines about them are its log, not news for the tool's user.
  platform::env::LoadDotEnv(".env");
  slideshow::redis::SetStartupLog(false);
  if (!platform::env::Get("redisAddr") && !platform::env::Get("redisClusterAddrs")) {
    return fail(
        "no Redis configured: set redisAddr (or redisClusterAddrs) in the environment or in .env",
        ExitFailed);
  }
  // Only a note on stderr: the event is still published and the exit status is unaffected.
  if (options->type == slideshow::redis::REDIS_SOCKET_MESSAGE_CLIENT_STATUS_UPDATE ||
      options->type == slideshow::redis::REDIS_SOCKET_MESSAGE_CLIENT_DOWNLOAD_PROGRESS) {
    std::fprintf(stderr,
                 "slideshow-relay-publish: note: the service itself ignores event type %lld on "
                 "the relay\n",
                 static_cast<long long>(options->type));
  }

  // Used only for the line printed at the end. The publish call below gets the same type, message
  // and IDs separately, so a change to one must be made in the other.
  const std::string envelope = slideshow::redis::EncodeRedisSlideshowWrapper(
      {options->client, options->foodbank,
       slideshow::redis::FBNotification{options->type, message}});

  // The shared client lives as long as the process, as in the service, so its executor must
  // too; running it here lets the connection wind down before exit.
  auto* ioc = new asio::io_context(1);
  slideshow::redis::SetExecutor(ioc->get_executor());
  // Empty until the coroutine ends; after that it holds either success or an error.
  std::optional<platform::Result<>> outcome;
  // Kept in a named variable because the coroutine reaches its captures through the lambda object,
  // which must outlive it.
  auto publish = [&]() -> asio::awaitable<void> {
    slideshow::redis::FBNotification event{options->type, message};
    outcome = co_await slideshow::redis::broadcastNotificationViaRedis(
        std::move(event), options->foodbank, options->client);
  };
  // Used after completion and after a timeout. An open connection could otherwise keep the context
  // busy and hold up run_for.
  auto closeClient = [] {
    if (auto client = slideshow::redis::GetRedis()) client->Close();
  };
  // Runs inside run_for when the coroutine ends, normally or by an exception, which becomes an
  // error in outcome.
  asio::co_spawn(*ioc, publish(), [&](std::exception_ptr e) {
    closeClient();
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      outcome = platform::Fail(std::string("unexpected failure: ") + ex.what());
    }
  });
  // Returns as soon as no work is left, or when the time is up.
  ioc->run_for(options->timeout);
  if (!outcome) {
    closeClient();
    // Gives the closing connection a moment to finish, so --timeout 5 can take about 6 seconds in
    // all.
    ioc->run_for(std::chrono::seconds(1));
    return fail(fmt::format("no answer from Redis within {} s",
                            std::chrono::duration<double>(options->timeout).count()),
                ExitFailed);
  }
  // The outer optional is known to be filled here; this tests the result inside it.
  if (!*outcome) return fail("publishing failed: " + outcome->error().message, ExitFailed);

  std::printf("published on %s: %s\n", slideshow::redis::RelayChannel, envelope.c_str());
  return ExitPublished;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Catches what run throws outside the coroutine, whose own exceptions end up in outcome.
    return fail(std::string("unexpected failure: ") + e.what(), ExitFailed);
  }
}
