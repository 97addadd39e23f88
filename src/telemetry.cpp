#include "telemetry.h"

#include "websocketHandler.h"

namespace slideshow {

CounterHandle connectionsOpened{nullptr};
CounterHandle connectionsClosed{nullptr};
CounterHandle messagesSent{nullptr};
CounterHandle messagesDropped{nullptr};
CounterHandle relayReceived{nullptr};

void recordConnectionClosed(std::string_view reason) noexcept {
  const Attribute attributes[] = {{"reason", reason}};
  AddTo(connectionsClosed, 1, attributes);
}

std::int64_t liveConnections() {
  return registeredSessionCount();
}

}  // namespace slideshow
