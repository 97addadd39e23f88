/*
 * Connects the process-wide counter handles to OpenTelemetry instruments and registers two gauges.
 * initTelemetry wraps each counter in an adapter and publishes its raw pointer through an atomic
 * handle, while the adapter list keeps ownership. From then on an increment goes from AddTo
 * through the handle to the adapter and on to the instrument, without taking a lock in this code.
 * The gauges work the other way round: they hold a callback and ask it for the value when
 * observed.
 */
#include "telemetry.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/otel/metrics.h"

namespace slideshow {

// Null is a constant initializer, so an increment made during another file's static initialization
// finds an empty handle and is skipped.
CounterHandle connectionsOpened{nullptr};
CounterHandle connectionsClosed{nullptr};
CounterHandle messagesSent{nullptr};
CounterHandle messagesDropped{nullptr};
CounterHandle relayReceived{nullptr};

namespace {

namespace otel = platform::otel;
namespace slog = platform::log;

constexpr const char* MeterName = "vantelo_slideshow_socket";

// Feeds the hub's counter interface into an OpenTelemetry counter.
class otelCounter final : public Counter {
 public:
  explicit otelCounter(otel::Counter counter) : counter_(std::move(counter)) {}

  void Add(std::int64_t value, std::span<const Attribute> attributes) noexcept override {
    // With no attributes there is nothing to build, so the plain increment skips the attribute
    // container and its allocation.
    if (attributes.empty()) {
      counter_.Add(value);
      return;
    }
    // Add is noexcept, so a std::bad_alloc escaping from here would terminate the process.
    try {
      otel::Attributes attrs;
      attrs.reserve(attributes.size());
      for (const auto& a : attributes) otel::SetAttribute(attrs, a.key, a.value);
      counter_.Add(value, attrs);
    } catch (...) {
      // Out of memory while building the attributes: the measurement is lost, nothing else.
    }
  }

 private:
  otel::Counter counter_;
};

// Plugged-in counters stay alive for the rest of the process: a handle may be read by another
// thread at any time, so an instrument replaced by a later initTelemetry is never freed.
std::mutex adaptersMutex;
std::vector<std::unique_ptr<otelCounter>> adapters;

void createCounter(otel::Meter& meter, CounterHandle& handle, const char* name,
                   const char* description, const char* failure) {
  auto created = meter.CreateCounter(name, {.description = description, .unit = ""});
  auto adapter = std::make_unique<otelCounter>(std::move(created.instrument));
  {
    // Guards the list against concurrent setups; threads that increment read only the atomic
    // handle and never wait here.
    std::lock_guard lock(adaptersMutex);
    // Release pairs with the acquire load in AddTo: a thread that sees this pointer also sees the
    // fully constructed adapter behind it.
    handle.store(adapter.get(), std::memory_order_release);
    adapters.push_back(std::move(adapter));
  }
  // Only the instrument was moved out of the result above, so the error can still be read.
  if (created.error) slog::Error(failure, {{"error", *created.error}});
}

// A gauge observing `value` (0 while it is empty).
void createGauge(otel::Meter& meter, const char* name, std::function<std::int64_t()> value,
                 const char* description) {
  auto gauge = meter.CreateObservableGauge(
      name,
      [value = std::move(value)](otel::Observer& observer) {
        // Calling an empty std::function would throw std::bad_function_call, hence the test before
        // the call.
        observer.Observe(value ? value() : std::int64_t{0});
      },
      {.description = description, .unit = ""});
  if (gauge.error) slog::Error(std::string("Failed to create ") + name, {{"error", *gauge.error}});
}

}  // namespace

void initTelemetry(std::function<std::int64_t()> liveConnections,
                   std::function<std::int64_t()> relaySubscribed) {
  auto meter = otel::GetMeterProvider()->GetMeter(MeterName);

  // Each handle goes live on its own, so increments made by other threads during setup may count
  // on one counter and still be skipped on the next.
  createCounter(*meter, connectionsOpened, "slideshow.connections.opened",
                "Slideshow client WebSocket connections accepted",
                "Failed to create slideshow.connections.opened");
  createCounter(*meter, connectionsClosed, "slideshow.connections.closed",
                "Slideshow client WebSocket connections closed, by reason",
                "Failed to create slideshow.connections.closed");
  createCounter(*meter, messagesSent, "slideshow.messages.sent",
                "Messages queued to a slideshow client",
                "Failed to create slideshow.messages.sent");
  createCounter(*meter, messagesDropped, "slideshow.messages.dropped",
                "Messages dropped because a client's write buffer was full",
                "Failed to create slideshow.messages.dropped");
  createCounter(*meter, relayReceived, "slideshow.relay.received",
                "Messages received from the monolith over the Redis relay",
                "Failed to create slideshow.relay.received");

  createGauge(*meter, "slideshow.connections.live", std::move(liveConnections),
              "Slideshow client WebSocket connections currently held by this instance");
  createGauge(*meter, "slideshow.relay.subscribed", std::move(relaySubscribed),
              "1 while this instance's relay subscription is confirmed by a Redis server");
}

void recordConnectionClosed(std::string_view reason) noexcept {
  // AddTo calls Add before returning, so a span over this stack array stays valid throughout the
  // call.
  const Attribute attributes[] = {{"reason", reason}};
  AddTo(connectionsClosed, 1, attributes);
}

}  // namespace slideshow
