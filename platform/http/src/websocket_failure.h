// Every failure that a WebSocket connection reports, each text built here and nowhere else:
// the texts reach the service's logs and stay as they are.
#pragma once

#include <boost/system/error_code.hpp>
#include <string_view>

#include "platform/error.h"
#include "platform/http/websocket.h"

namespace platform::http::detail {

// Reading.
ReadError LocalCloseError();  // Close() was called
ReadError DeadlineError();    // the read deadline passed
ReadError LimitError();       // a message announced more than the read limit
// End of stream or a transport error.
ReadError ConnectionLostError(const boost::system::error_code& ec);
// A framing rule broken, as frame.h describes it.
ReadError ProtocolViolationError(std::string_view description);
ReadError CloseReceivedError(int code, std::string_view reason);

// Writing.
Error ClosedError();        // Close() was called before the write
Error WriteTimeoutError();  // the write deadline passed
Error CloseSentError();     // a close frame went out: nothing follows it
// A write that failed on the socket; asio::error::timed_out stands for its deadline.
Error WriteError(const boost::system::error_code& ec, bool closedLocally);
Error PingTooLongError();

}  // namespace platform::http::detail
