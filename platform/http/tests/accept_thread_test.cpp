// Where the reactor's per-socket records of accepted connections are allocated. Asio keeps
// them for the process's life; allocated by the event-loop threads, each wave that set a new
// peak of connections scattered them among the connections' own memory, and every one held a
// page resident after the wave had gone. Accepted on the server's own thread, they stay out of
// the event-loop threads' heaps. This executable replaces operator new to see the allocations.
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

constexpr std::size_t RecordSize = sizeof(boost::asio::detail::epoll_reactor::descriptor_state);

thread_local bool onEventLoop = false;
std::atomic<bool> counting{false};
std::atomic<int> recordsOnEventLoop{0};
std::atomic<int> recordsElsewhere{0};

void* allocate(std::size_t size) {
  if (size == RecordSize && counting.load(std::memory_order_relaxed)) {
    (onEventLoop ? recordsOnEventLoop : recordsElsewhere).fetch_add(1);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace platform::http::testing {
namespace {

TEST(ServerAcceptThread, AcceptedSocketsAreRegisteredOffTheEventLoopThreads) {
  TestServer server([](Router& r) {
    r.GET("/", [](Context& c) -> boost::asio::awaitable<void> {
      c.String(200, "ok");
      co_return;
    });
  });
  // Both event-loop threads mark themselves: each waits for the other, so neither runs both.
  std::latch marked(2);
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(server.Io(), [&marked] {
      onEventLoop = true;
      marked.arrive_and_wait();
    });
  }
  marked.wait();

  // More connections at once than the reactor has records to reuse: each needs a new one.
  constexpr int Connections = 300;
  counting = true;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < Connections; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
  }
  // Every connection answered: each has been accepted and served.
  for (auto& c : clients) {
    auto answer = c->Request("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  counting = false;

  EXPECT_EQ(recordsOnEventLoop.load(), 0);
  // The count sees the records at all (it would pass vacuously otherwise).
  EXPECT_GE(recordsElsewhere.load(), Connections);
}

}  // namespace
}  // namespace platform::http::testing
