// The service's own instruments. Each counter is a process-wide handle that stays empty until
// the metrics setup plugs an instrument in; every increment is skipped while it is empty, so the
// hub counts nothing before the instruments exist.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>

namespace slideshow {

struct Attribute {
  std::string_view key;
  std::string_view value;
};

// A monotonic counter as the hub sees it; safe for concurrent use.
class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Add(std::int64_t value, std::span<const Attribute> attributes) noexcept = 0;
};

// The owner of a plugged-in instrument keeps it alive for the rest of the process (or, in
// tests, until the handle has been emptied again).
using CounterHandle = std::atomic<Counter*>;

extern CounterHandle connectionsOpened;  // slideshow.connections.opened
extern CounterHandle connectionsClosed;  // slideshow.connections.closed, attribute reason
extern CounterHandle messagesSent;       // slideshow.messages.sent
extern CounterHandle messagesDropped;    // slideshow.messages.dropped
extern CounterHandle relayReceived;      // slideshow.relay.received

// Adds `value` when the counter exists.
inline void AddTo(CounterHandle& counter, std::int64_t value = 1,
                  std::span<const Attribute> attributes = {}) noexcept {
  if (Counter* c = counter.load(std::memory_order_acquire)) c->Add(value, attributes);
}

// Creates the five counters and the gauge slideshow.connections.live on the meter
// "vantelo_slideshow_socket" of the process-wide meter provider and plugs the counters into
// their handles. The gauge observes `liveConnections` (the hub's registered sessions, ended ones
// not yet swept included); 0 when it is empty. A failed creation is logged; the instrument is
// used all the same.
// The gauge slideshow.relay.subscribed observes `relaySubscribed` (1 while the relay
// subscription is confirmed, else 0); 0 when it is empty.
void initTelemetry(std::function<std::int64_t()> liveConnections = {},
                   std::function<std::int64_t()> relaySubscribed = {});

// Adds 1 to slideshow.connections.closed with the attribute reason.
void recordConnectionClosed(std::string_view reason) noexcept;

}  // namespace slideshow
