// A client frame header and a close payload, read by the pure framing functions.
//
// Properties: the first two bytes are refused exactly when they break a framing rule, checked
// here bit by bit; the header size and length agree with the bytes; a header the server would
// write for the frame reads back to the same opcode and length; unmasking twice gives the
// bytes back and does not depend on where the payload is split; a close payload is accepted
// only with a valid code and a UTF-8 reason, and what the server echoes reads back the same.
#include <array>
#include <vector>

#include "frame.h"
#include "fuzz_support.h"

namespace detail = platform::http::detail;

namespace {

bool breaksARule(std::uint8_t b0, std::uint8_t b1, bool fragmented) {
  const bool fin = b0 & 0x80;
  const unsigned opcode = b0 & 0x0f;
  const unsigned length7 = b1 & 0x7f;
  if (b0 & 0x70) return true;     // no extension was agreed
  if (!(b1 & 0x80)) return true;  // clients mask every frame
  if (opcode >= 8) {
    if (opcode > 10) return true;  // reserved control opcodes
    return !fin || length7 > 125;  // control frames: whole and short
  }
  if (opcode >= 3) return true;                   // reserved data opcodes
  return opcode == 0 ? !fragmented : fragmented;  // continuation only inside a message
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t flags = in.Byte();
  const bool fragmented = flags & 1;
  const std::string_view rest = in.Rest();
  std::vector<std::uint8_t> header(rest.begin(), rest.end());
  header.resize(std::max<std::size_t>(header.size(), 14));  // room for the longest header

  const detail::FrameStart start = detail::ReadFrameStart(header[0], header[1], fragmented);
  FUZZ_CHECK(start.violations.empty() != breaksARule(header[0], header[1], fragmented));
  FUZZ_CHECK(start.fin == ((header[0] & 0x80) != 0));
  FUZZ_CHECK(static_cast<unsigned>(start.opcode) == (header[0] & 0x0fu));
  const std::size_t expectedSize = (header[1] & 0x7f) == 126   ? 8
                                   : (header[1] & 0x7f) == 127 ? 14
                                                               : 6;
  FUZZ_CHECK(start.headerSize == expectedSize);

  auto length = detail::ReadFrameLength(start, header);
  if (!length) {
    FUZZ_CHECK(start.length7 == 127 && (header[2] & 0x80));
  } else {
    if (start.length7 < 126) FUZZ_CHECK(length->length == start.length7);
    if (start.length7 == 126) FUZZ_CHECK(length->length == header[2] * 256u + header[3]);
    for (std::size_t i = 0; i < 4; ++i) {
      FUZZ_CHECK(length->mask[i] == header[start.headerSize - 4 + i]);
    }

    // What the server would write for this frame, masked as a client would, reads back.
    const auto written = detail::MakeFrameHeader(start.opcode, length->length);
    std::vector<std::uint8_t> echoed(written.bytes.begin(), written.bytes.begin() + written.size);
    echoed[1] |= 0x80;
    echoed.insert(echoed.end(), length->mask.begin(), length->mask.end());
    const auto again = detail::ReadFrameStart(echoed[0], echoed[1], false);
    FUZZ_CHECK(again.headerSize == echoed.size());
    FUZZ_CHECK(again.fin && again.opcode == start.opcode);
    auto back = detail::ReadFrameLength(again, echoed);
    FUZZ_CHECK(back && back->length == length->length && back->mask == length->mask);

    // The rest of the input as the payload.
    const std::string_view payload =
        rest.size() > start.headerSize ? rest.substr(start.headerSize) : std::string_view();
    std::string once(payload.size(), '\0');
    detail::Unmask(once.data(), payload.data(), payload.size(), length->mask, 0);
    std::string split(payload.size(), '\0');
    const std::size_t cut = payload.empty() ? 0 : flags % (payload.size() + 1);
    detail::Unmask(split.data(), payload.data(), cut, length->mask, 0);
    detail::Unmask(split.data() + cut, payload.data() + cut, payload.size() - cut, length->mask,
                   cut);
    FUZZ_CHECK(once == split);
    std::string twice(payload.size(), '\0');
    detail::Unmask(twice.data(), once.data(), once.size(), length->mask, 0);
    FUZZ_CHECK(twice == payload);

    // The unmasked payload as a close frame's.
    const detail::CloseFrame close = detail::ReadCloseFrame(once);
    if (once.size() < 2) {
      FUZZ_CHECK(close.code == 1005 && close.violation.empty());
    } else {
      const int code =
          static_cast<std::uint8_t>(once[0]) * 256 + static_cast<std::uint8_t>(once[1]);
      FUZZ_CHECK(close.code == code);
      const bool codeOk = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
                          (code >= 3000 && code <= 4999);
      const bool reasonOk = fuzz::IsWellFormedUtf8(std::string_view(once).substr(2));
      FUZZ_CHECK(close.violation.empty() == (codeOk && reasonOk));
      if (close.violation.empty()) {
        FUZZ_CHECK(close.reason == std::string_view(once).substr(2));
        const std::string echo = detail::ClosePayload(close.code, close.reason);
        FUZZ_CHECK(echo.size() <= detail::MaxControlPayload);
        const detail::CloseFrame read = detail::ReadCloseFrame(echo);
        FUZZ_CHECK(read.code == close.code);
        FUZZ_CHECK(close.reason.substr(0, read.reason.size()) == read.reason);
        const std::string text = detail::CloseText(close.code, close.reason);
        FUZZ_CHECK(text.starts_with("websocket: close " + std::to_string(code)));
      }
    }
  }
  return 0;
}
