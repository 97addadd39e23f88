#pragma once

#include <functional>
#include <memory>
#include <string>

#include "transport.h"

namespace platform::redis::detail {

// Chooses the server for the next subscription attempt; `refresh` after a failure, so a
// cluster client can look the slot's nodes up again.
using AddressPicker = std::function<asio::awaitable<Result<std::string>>(bool refresh)>;

std::shared_ptr<Subscription> StartSubscription(const asio::any_io_executor& executor,
                                                std::shared_ptr<const Settings> settings,
                                                std::string channel, std::size_t capacity,
                                                AddressPicker picker);

}  // namespace platform::redis::detail
