/*
 * Checks the building and parsing of WebSocket frames on plain bytes, with no socket involved. On
 * the reading side, the first two bytes and a flag for an open fragmented message give a frame
 * start, which then tells the length reader where the extended length and mask lie; the mask
 * finally decodes the payload. Close payloads are read into a code, reason and violation, from
 * which the answer is built. The tests share no state and can run in any order.
 */
#include "frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::http::detail {
namespace {

// Only the first h.size bytes belong to the header, so the rest of the array is left out of the
// comparison.
std::vector<std::uint8_t> bytesOf(const FrameHeader& h) {
  return {h.bytes.begin(), h.bytes.begin() + static_cast<std::ptrdiff_t>(h.size)};
}

// Tests both sides of each boundary: up to 125 the length sits in the second byte, 126 announces
// two big-endian bytes and 127 eight. The mask bit stays clear, since servers send unmasked
// frames.
TEST(Frame, ServerHeadersUseTheShortestLengthForm) {
  EXPECT_EQ(bytesOf(MakeFrameHeader(Opcode::Text, 0)), (std::vector<std::uint8_t>{0x81, 0}));
  EXPECT_EQ(bytesOf(MakeFrameHeader(Opcode::Pong, 125)), (std::vector<std::uint8_t>{0x8a, 125}));
  EXPECT_EQ(bytesOf(MakeFrameHeader(Opcode::Text, 126)),
            (std::vector<std::uint8_t>{0x81, 126, 0, 126}));
  EXPECT_EQ(bytesOf(MakeFrameHeader(Opcode::Text, 0xffff)),
            (std::vector<std::uint8_t>{0x81, 126, 0xff, 0xff}));
  EXPECT_EQ(bytesOf(MakeFrameHeader(Opcode::Close, 0x10000)),
            (std::vector<std::uint8_t>{0x88, 127, 0, 0, 0, 0, 0, 1, 0, 0}));
}

TEST(Frame, StartOfAGoodClientFrame) {
  // 0x81 is the final bit plus opcode 1, and 0x85 the mask bit plus length 5. The header is 2
  // bytes and a 4-byte mask, so 6; the extended lengths add 2 or 8, giving 8 and 14.
  FrameStart s = ReadFrameStart(0x81, 0x85, false);
  EXPECT_TRUE(s.violations.empty());
  EXPECT_TRUE(s.fin);
  EXPECT_EQ(s.opcode, Opcode::Text);
  EXPECT_EQ(ReadFrameStart(0x89, 0x80, false).opcode, Opcode::Ping);
  EXPECT_EQ(s.length7, 5);
  EXPECT_EQ(s.headerSize, 6u);
  EXPECT_EQ(ReadFrameStart(0x02, 0x80 | 126, false).headerSize, 8u);
  // The last argument says that a fragmented message is open, without which a continuation frame
  // is a violation.
  EXPECT_EQ(ReadFrameStart(0x80, 0x80 | 127, true).headerSize, 14u);
  EXPECT_TRUE(ReadFrameStart(0x00, 0x80 | 127, true).violations.empty());
  EXPECT_TRUE(ReadFrameStart(0x89, 0x80 | 125, true).violations.empty());  // ping between fragments
}

TEST(Frame, EachBrokenRuleIsNamedInOrder) {
  EXPECT_EQ(ReadFrameStart(0xc1, 0x80, false).violations, "reserved bits set");
  EXPECT_EQ(ReadFrameStart(0x89, 0x80 | 126, false).violations,
            "control frame longer than 125 bytes");
  EXPECT_EQ(ReadFrameStart(0x08, 0x80, false).violations, "fragmented control frame");
  EXPECT_EQ(ReadFrameStart(0x81, 0x80, true).violations, "data frame inside a fragmented message");
  EXPECT_EQ(ReadFrameStart(0x80, 0x80, false).violations, "continuation frame without a start");
  EXPECT_EQ(ReadFrameStart(0x83, 0x80, false).violations, "unknown opcode 3");
  EXPECT_EQ(ReadFrameStart(0x81, 0x05, false).violations, "unmasked client frame");
  // 0x7a sets the three reserved bits and opcode 10 without the final bit; 0x7f is length 127
  // without the mask bit. All four violations are joined in a fixed order.
  EXPECT_EQ(ReadFrameStart(0x7a, 0x7f, false).violations,
            "reserved bits set, control frame longer than 125 bytes, fragmented control frame, "
            "unmasked client frame");
}

TEST(Frame, ExtendedLengthsAndTheMask) {
  // 0xfe is the mask bit plus 126, so the next two bytes are the length, 0x0102 or 258, and the
  // mask follows them.
  const std::vector<std::uint8_t> short16{0x81, 0xfe, 0x01, 0x02, 9, 8, 7, 6};
  auto r = ReadFrameLength(ReadFrameStart(short16[0], short16[1], false), short16);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, 0x0102u);
  EXPECT_EQ(r->mask, (std::array<std::uint8_t, 4>{9, 8, 7, 6}));

  std::vector<std::uint8_t> long64{0x82, 0xff, 0x7f, 0xff, 0, 0, 0, 0, 0, 0x10, 1, 2, 3, 4};
  r = ReadFrameLength(ReadFrameStart(long64[0], long64[1], false), long64);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, 0x7fff000000000010u);
  EXPECT_EQ(r->mask, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));

  long64[2] = 0x80;  // the top bit may not be set
  EXPECT_FALSE(ReadFrameLength(ReadFrameStart(long64[0], long64[1], false), long64));
}

TEST(Frame, UnmaskingInPiecesMatchesUnmaskingAtOnce) {
  const std::array<std::uint8_t, 4> mask{0x37, 0xfa, 0x21, 0x3d};
  // The protocol's own example: "Hello" masked with this key.
  const std::string masked("\x7f\x9f\x4d\x51\x58", 5);
  std::string whole(5, '\0');
  Unmask(whole.data(), masked.data(), 5, mask, 0);
  EXPECT_EQ(whole, "Hello");
  std::string pieces(5, '\0');
  Unmask(pieces.data(), masked.data(), 3, mask, 0);
  // The last argument is the position within the payload: byte 3 uses mask[3] and byte 4 wraps to
  // mask[0]. Starting again at 0 would garble the second piece.
  Unmask(pieces.data() + 3, masked.data() + 3, 2, mask, 3);
  EXPECT_EQ(pieces, "Hello");
}

TEST(Frame, ClosePayloads) {
  // 1005 reports that no code came; sent as an actual code it is invalid, as the loop below
  // checks.
  CloseFrame none = ReadCloseFrame("");
  EXPECT_EQ(none.code, 1005);
  EXPECT_TRUE(none.violation.empty());

  CloseFrame normal = ReadCloseFrame(std::string("\x03\xe8", 2) + "bye");
  EXPECT_EQ(normal.code, 1000);
  EXPECT_EQ(normal.reason, "bye");
  EXPECT_TRUE(normal.violation.empty());
  EXPECT_TRUE(ReadCloseFrame(std::string("\x0f\xa0", 2)).violation.empty());  // 4000

  // Covers the edges of the accepted ranges, such as 999, 2999 and 5000, and reserved codes
  // between them. The code is packed high byte first.
  for (int code : {0, 999, 1004, 1005, 1006, 1014, 1015, 2999, 5000, 65535}) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    EXPECT_EQ(ReadCloseFrame(payload).violation, "invalid close code " + std::to_string(code));
  }
  // 0xc3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  EXPECT_EQ(ReadCloseFrame(std::string("\x03\xe8\xc3\x28", 4)).violation,
            "invalid UTF-8 in close reason");
}

TEST(Frame, ClosePayloadKeepsToTheControlFrameSize) {
  EXPECT_EQ(ClosePayload(1009, {}), std::string("\x03\xf1", 2));
  // The two code bytes count towards the limit, so the reason is cut to what remains.
  std::string payload = ClosePayload(1002, std::string(200, 'r'));
  EXPECT_EQ(payload.size(), MaxControlPayload);
  EXPECT_EQ(payload.substr(0, 2), std::string("\x03\xea", 2));
}

TEST(Frame, AcceptedClosesAreAnsweredWithTheirCodeAlone) {
  struct Case {
    std::string received;
    std::string answer;
  };
  const Case cases[] = {
      {std::string("\x03\xe8", 2) + "bye", std::string("\x03\xe8", 2)},
      {std::string("\x0f\xa0", 2), std::string("\x0f\xa0", 2)},
      {"", ""},   // no code: answered without one
      {"x", ""},  // one byte cannot hold a code
  };
  for (const auto& c : cases) {
    const CloseFrame frame = ReadCloseFrame(c.received);
    ASSERT_TRUE(frame.violation.empty()) << c.received.size();
    EXPECT_EQ(CloseAnswer(frame), c.answer) << c.received.size();
    // Reading the answer back must give the same code; an empty answer reads as 1005 again.
    EXPECT_EQ(ReadCloseFrame(c.answer).code, frame.code);
  }
}

// A code without a known name, like 4001, has no parentheses, and an empty reason leaves out the
// final colon.
TEST(Frame, CloseText) {
  EXPECT_EQ(CloseText(1000, {}), "websocket: close 1000 (normal closure)");
  EXPECT_EQ(CloseText(1005, {}), "websocket: close 1005 (no status)");
  EXPECT_EQ(CloseText(4001, "gone"), "websocket: close 4001: gone");
  EXPECT_EQ(CloseText(1001, "bye"), "websocket: close 1001 (going away): bye");
}

}  // namespace
}  // namespace platform::http::detail
