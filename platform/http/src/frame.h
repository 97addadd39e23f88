// Pure pieces of WebSocket framing, kept apart from the socket code so that they can be tested
// and fuzzed alone: frame headers, masking, close payloads and the control-frame rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::http::detail {

// A frame's four opcode bits. A received frame may carry any value; the named ones are those
// the protocol defines.
enum class Opcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

// Close, ping, pong and the reserved opcodes beside them.
constexpr bool IsControl(Opcode opcode) {
  return static_cast<std::uint8_t>(opcode) >= 8;
}

inline constexpr std::size_t MaxControlPayload = 125;

// The close codes that the connection sends or reads by itself.
inline constexpr int CloseProtocolError = 1002;
inline constexpr int CloseNoStatus = 1005;  // a close frame without a code
inline constexpr int CloseMessageTooBig = 1009;

struct FrameHeader {
  std::array<std::uint8_t, 10> bytes{};
  std::size_t size = 0;
};

// Server frames are never masked and always final.
FrameHeader MakeFrameHeader(Opcode opcode, std::size_t length);

// What the first two bytes of a client frame say.
struct FrameStart {
  bool fin = false;
  Opcode opcode = Opcode::Continuation;
  std::uint8_t length7 = 0;    // 126 and 127 announce a 16- and a 64-bit length
  std::size_t headerSize = 0;  // the whole header, mask included: 6, 8 or 14 bytes
  // The framing rules these bytes break, joined by ", "; empty when none.
  std::string violations;
};

// `fragmented`: a message whose first frame had no FIN is open.
FrameStart ReadFrameStart(std::uint8_t b0, std::uint8_t b1, bool fragmented);

struct FrameLength {
  std::uint64_t length = 0;
  std::array<std::uint8_t, 4> mask{};
};

// The payload length and the mask from the whole header (start.headerSize bytes); nothing for
// a 64-bit length with its top bit set.
std::optional<FrameLength> ReadFrameLength(const FrameStart& start,
                                           std::span<const std::uint8_t> header);

// Unmasks n payload bytes into out; `offset` is the count of payload bytes before them.
void Unmask(char* out, const char* in, std::size_t n, const std::array<std::uint8_t, 4>& mask,
            std::size_t offset);

bool IsValidReceivedCloseCode(int code);
// The protocol's name for a close code; empty for codes without one.
std::string_view CloseCodeName(int code);
// A close frame's payload: the code, then the reason cut to fit 125 bytes.
std::string ClosePayload(int code, std::string_view reason);

struct CloseFrame {
  int code = CloseNoStatus;  // CloseNoStatus when the payload carries no code
  std::string_view reason;   // points into the payload
  std::string violation;     // why the payload is refused; empty when it is not
};

// Reads the payload of a received close frame.
CloseFrame ReadCloseFrame(std::string_view payload);

// The payload of the close frame that answers an accepted one: its code without the reason,
// and nothing for a close without a code.
std::string CloseAnswer(const CloseFrame& received);

// "websocket: close CODE (NAME): REASON", the name and reason when there are any.
std::string CloseText(int code, std::string_view reason);

}  // namespace platform::http::detail
