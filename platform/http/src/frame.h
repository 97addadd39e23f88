// Pure pieces of RFC 6455 framing, kept apart from the socket code so that they can be tested
// and fuzzed alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::http::detail {

enum Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

inline constexpr std::size_t kMaxControlPayload = 125;

struct FrameHeader {
  std::array<std::uint8_t, 10> bytes{};
  std::size_t size = 0;
};

// Server frames are never masked and always final.
FrameHeader MakeFrameHeader(std::uint8_t opcode, std::size_t length);

// What the first two bytes of a client frame say.
struct FrameStart {
  bool fin = false;
  std::uint8_t opcode = 0;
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
// The RFC name of a close code; empty for codes without one.
std::string_view CloseCodeName(int code);
// A close frame's payload: the code, then the reason cut to fit 125 bytes.
std::string ClosePayload(int code, std::string_view reason);

struct CloseFrame {
  int code = 1005;          // 1005 when the payload carries no code
  std::string_view reason;  // points into the payload
  std::string violation;    // why the payload is refused; empty when it is not
};

// Reads the payload of a received close frame.
CloseFrame ReadCloseFrame(std::string_view payload);

// "websocket: close CODE (NAME): REASON", the name and reason when there are any.
std::string CloseText(int code, std::string_view reason);

}  // namespace platform::http::detail
