/*
 * Turns WebSocket frame fields into bytes and back, leaving all reading and writing to the caller.
 * A received frame takes two steps: ReadFrameStart judges the first two bytes and tells how long
 * the header is, then ReadFrameLength takes that whole header and yields the payload length and
 * the mask for Unmask. Broken rules come back as text in the result and are not thrown. Close
 * payloads are built and read by separate helpers that share the code checks and names.
 */
#include "frame.h"

#include "platform/text.h"

namespace platform::http::detail {

// The shortest length form that fits is used: 200 becomes 126, 0, 200 after the first byte, four
// bytes in all, while 65536 needs the ten-byte form. The second byte stays below 128, which leaves
// the mask bit clear.
FrameHeader MakeFrameHeader(Opcode opcode, std::size_t length) {
  FrameHeader h;
  h.bytes[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  if (length < 126) {
    h.bytes[1] = static_cast<std::uint8_t>(length);
    h.size = 2;
  } else if (length <= 0xffff) {
    h.bytes[1] = 126;
    h.bytes[2] = static_cast<std::uint8_t>(length >> 8);
    h.bytes[3] = static_cast<std::uint8_t>(length);
    h.size = 4;
  } else {
    h.bytes[1] = 127;
    // Most significant byte first. The cast to 64 bits keeps a shift by 56 defined where size_t
    // has 32 bits.
    for (int i = 0; i < 8; ++i) {
      h.bytes[2 + i] =
          static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> (56 - 8 * i));
    }
    h.size = 10;
  }
  return h;
}

// Goes on after a broken rule so that all of them are listed. Bytes 0x89 0xFE are a final, masked
// ping with length7 126: one violation for its length, and a headerSize of 8.
FrameStart ReadFrameStart(std::uint8_t b0, std::uint8_t b1, bool fragmented) {
  FrameStart start;
  start.fin = (b0 & 0x80) != 0;
  start.opcode = static_cast<Opcode>(b0 & 0x0f);
  const bool masked = (b1 & 0x80) != 0;
  start.length7 = b1 & 0x7f;

  auto violation = [&start](std::string_view what) {
    if (!start.violations.empty()) start.violations += ", ";
    start.violations += what;
  };
  if ((b0 & 0x70) != 0) violation("reserved bits set");
  switch (start.opcode) {
    case Opcode::Close:
    case Opcode::Ping:
    case Opcode::Pong:
      // 126 and 127 exceed the limit too, so an extended length on a control frame is caught
      // before its bytes are read.
      if (start.length7 > MaxControlPayload) violation("control frame longer than 125 bytes");
      if (!start.fin) violation("fragmented control frame");
      break;
    case Opcode::Text:
    case Opcode::Binary:
      if (fragmented) violation("data frame inside a fragmented message");
      break;
    case Opcode::Continuation:
      if (!fragmented) violation("continuation frame without a start");
      break;
    default:
      violation("unknown opcode " + std::to_string(static_cast<unsigned>(start.opcode)));
  }
  if (!masked) violation("unmasked client frame");

  // The four mask bytes are counted even for an unmasked frame, which is already a violation by
  // now.
  const std::size_t extended = start.length7 == 126 ? 2 : (start.length7 == 127 ? 8 : 0);
  start.headerSize = 2 + extended + 4;
  return start;
}

// The span is not checked, so it must hold at least start.headerSize bytes. With length7 126 and
// bytes 2 and 3 being 1 and 0, the length is 256 and the mask starts at byte 4.
std::optional<FrameLength> ReadFrameLength(const FrameStart& start,
                                           std::span<const std::uint8_t> header) {
  FrameLength rest;
  std::size_t extended = 0;
  rest.length = start.length7;
  if (start.length7 == 126) {
    extended = 2;
    rest.length = (std::uint64_t{header[2]} << 8) | header[3];
  } else if (start.length7 == 127) {
    extended = 8;
    rest.length = 0;
    for (int i = 0; i < 8; ++i) rest.length = (rest.length << 8) | header[2 + i];
    if ((rest.length >> 63) != 0) return std::nullopt;
  }
  for (std::size_t i = 0; i < 4; ++i) rest.mask[i] = header[2 + extended + i];
  return rest;
}

// The offset keeps the mask in step when a payload arrives in pieces: after 5 bytes the next piece
// starts with mask[1]. out and in may be the same buffer, since each byte is read before its own
// place is written.
void Unmask(char* out, const char* in, std::size_t n, const std::array<std::uint8_t, 4>& mask,
            std::size_t offset) {
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>(static_cast<std::uint8_t>(in[i]) ^ mask[(offset + i) & 3]);
  }
}

// 1005, 1006 and 1015 describe local conditions and may not travel in a frame; 3000 to 4999 are
// left to libraries and applications.
bool IsValidReceivedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

std::string_view CloseCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal closure";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake";
    default:
      return {};
  }
}

// The code goes first in network byte order, 1000 as 0x03 0xE8, which leaves 123 bytes for the
// reason.
std::string ClosePayload(int code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>((code >> 8) & 0xff));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason.substr(0, MaxControlPayload - 2));
  return payload;
}

// An empty payload keeps CloseNoStatus and is no violation. The reason is filled in only after the
// code passes, so it stays empty beside an invalid code.
CloseFrame ReadCloseFrame(std::string_view payload) {
  CloseFrame frame;
  if (payload.size() >= 2) {
    frame.code =
        (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
    if (!IsValidReceivedCloseCode(frame.code)) {
      frame.violation = "invalid close code " + std::to_string(frame.code);
    } else if (frame.reason = payload.substr(2); !text::IsValidUtf8(frame.reason)) {
      frame.violation = "invalid UTF-8 in close reason";
    }
  }
  return frame;
}

// CloseNoStatus must not be sent, so it is answered with an empty payload.
std::string CloseAnswer(const CloseFrame& received) {
  if (received.code == CloseNoStatus) return {};
  return ClosePayload(received.code, {});
}

// 1000 with "bye" gives "websocket: close 1000 (normal closure): bye"; 4000 without a reason gives
// just "websocket: close 4000".
std::string CloseText(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (auto name = CloseCodeName(code); !name.empty()) {
    text += " (";
    text += name;
    text += ")";
  }
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

}  // namespace platform::http::detail
