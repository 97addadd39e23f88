/*
 * Publishes timestamped notifications to a Redis relay channel and tallies how many succeed or
 * fail. All Redis work runs as coroutines on one io_context, driven by a background thread that
 * starts in Create and is joined in the destructor. Blocking calls wait on a future for their
 * coroutine, while asynchronous ones return at once and are counted by a completion handler on
 * that thread. Both paths share the counters and the first error text.
 */
#include "publisher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "fleet.h"
#include "platform/redis/client.h"
#include "redis/redis.h"
#include "redis/redis_message_types.h"

namespace load {

namespace asio = boost::asio;

struct Publisher::Impl {
  asio::io_context ioc{1};
  // Keeps run() from returning while no publish is pending, which would end the thread early.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::shared_ptr<platform::redis::Client> client;
  // Guards firstError, which blocking callers and the io thread can both write; mutable so the
  // const FirstError can lock it.
  mutable std::mutex errorMutex;
  std::string firstError;

  // The envelope the main application would publish, with the send time in its message.
  asio::awaitable<platform::Result<std::int64_t>> publish(std::int64_t type, std::int64_t foodbank,
                                                          std::uint64_t seq,
                                                          std::size_t messageBytes) {
    // Taken when the coroutine starts on the io thread, so the stamp includes encoding time but
    // not time spent queued behind other work.
    const std::int64_t sentNs = NowNs();
    slideshow::redis::RedisSlideshowWrapper envelope{
        slideshow::redis::REDIS_SLIDESHOW_BROADCAST_CLIENT_ID, foodbank,
        slideshow::redis::FBNotification{type, EventMessage(seq, sentNs, messageBytes)}};
    const std::string payload = slideshow::redis::EncodeRedisSlideshowWrapper(envelope);
    auto published = co_await client->Publish(slideshow::redis::RelayChannel, payload);
    if (!published) co_return std::unexpected(published.error());
    co_return sentNs;
  }

  void noteError(const std::string& text) {
    std::lock_guard lock(errorMutex);
    // Later errors are dropped, so the text that started a run of failures survives.
    if (firstError.empty()) firstError = text;
  }
};

Publisher::Publisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

platform::Result<std::unique_ptr<Publisher>> Publisher::Create(const std::string& address) {
  auto impl = std::make_unique<Impl>();
  std::optional<platform::redis::Options> options;
  if (!address.empty()) {
    options.emplace();
    options->addresses = {address};
  } else {
    options = slideshow::redis::generateRedisOptions();
    if (!options) {
      return platform::Fail("no Redis configured: give --redis HOST:PORT or set redisAddr");
    }
  }
  auto client = platform::redis::NewClient(impl->ioc.get_executor(), std::move(*options));
  if (!client) return std::unexpected(client.error());
  impl->client = std::move(*client);
  // Started last, since returning earlier with a joinable thread would terminate the process. The
  // raw pointer stays valid because moving the unique_ptr leaves Impl at the same address.
  impl->thread = std::thread([i = impl.get()] { i->ioc.run(); });
  return std::unique_ptr<Publisher>(new Publisher(std::move(impl)));
}

Publisher::~Publisher() {
  impl_->client->Close();
  impl_->work.reset();
  impl_->ioc.stop();
  // Must finish before impl_ is destroyed, as the thread is still using its io_context.
  impl_->thread.join();
}

platform::Result<> Publisher::Ping() {
  auto ping =
      [](std::shared_ptr<platform::redis::Client> c) -> asio::awaitable<platform::Result<>> {
    co_return co_await c->Ping();
  };
  auto done = asio::co_spawn(impl_->ioc, ping(impl_->client), asio::use_future);
  // Blocks the caller, so calling this or Publish from the io thread would deadlock.
  return done.get();
}

platform::Result<std::int64_t> Publisher::Publish(std::int64_t type, std::int64_t foodbank,
                                                  std::uint64_t seq, std::size_t messageBytes) {
  auto done = asio::co_spawn(impl_->ioc, impl_->publish(type, foodbank, seq, messageBytes),
                             asio::use_future);
  auto result = done.get();
  if (result) {
    completed_.fetch_add(1);
  } else {
    failed_.fetch_add(1);
    impl_->noteError(result.error().message);
  }
  return result;
}

void Publisher::PublishAsync(std::int64_t type, std::int64_t foodbank, std::uint64_t seq,
                             std::size_t messageBytes) {
  asio::co_spawn(
      impl_->ioc, impl_->publish(type, foodbank, seq, messageBytes),
      [this](std::exception_ptr e, platform::Result<std::int64_t> result) {
        // The exception is checked first because result holds no real outcome when e is set.
        if (!e && result) {
          completed_.fetch_add(1);
          return;
        }
        failed_.fetch_add(1);
        impl_->noteError(e ? "unexpected failure while publishing" : result.error().message);
      });
}

std::string Publisher::FirstError() const {
  std::lock_guard lock(impl_->errorMutex);
  return impl_->firstError;
}

}  // namespace load
