// A display's inbound text message: the client message decoder, then the download-progress
// reader on its body, as the session handles them; and the encoder of outbound messages.
//
// Properties: a progress is a number within 0..100; a decoded message encodes to strict JSON
// that decodes to the same type and body (invalid UTF-8 as U+FFFD); the encoder's output for
// any type and bytes is strict JSON with the HTML-sensitive characters escaped.
#include <algorithm>
#include <boost/json/parse.hpp>
#include <cstring>

#include "fuzz_support.h"
#include "client_message.h"

namespace {

void checkEncoding(std::int64_t type, std::string_view body) {
  const std::string encoded = slideshow::EncodeWSMessage(type, body);
  FUZZ_CHECK(fuzz::IsWellFormedUtf8(encoded));
  FUZZ_CHECK(encoded.find_first_of("<>&") == std::string::npos);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(encoded, ec);  // strict JSON, valid UTF-8
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(v.is_object() && v.as_object().size() == 2);
  const auto* t = v.as_object().if_contains("messageType");
  const auto* b = v.as_object().if_contains("body");
  FUZZ_CHECK(t != nullptr && t->is_int64() && t->get_int64() == type);
  FUZZ_CHECK(b != nullptr && b->is_string());
  FUZZ_CHECK(std::string_view(b->get_string()) == fuzz::ReplaceInvalidUtf8(body));

  auto back = slideshow::DecodeWSMessage(encoded);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->MType == type);
  FUZZ_CHECK(back->Body == fuzz::ReplaceInvalidUtf8(body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto message = slideshow::DecodeWSMessage(text);
  if (message) {
    checkEncoding(message->MType, message->Body);
    auto progress = slideshow::parseDownloadProgress(message->Body);
    if (progress) FUZZ_CHECK(*progress >= 0.0 && *progress <= 100.0);
  } else {
    FUZZ_CHECK(!message.error().Text().empty());
  }

  // The same bytes as a body, the first eight as the type.
  std::int64_t type = 0;
  if (size > 0) std::memcpy(&type, data, std::min<std::size_t>(size, sizeof type));
  checkEncoding(type, text);

  // A body is read for its progress whatever the message was.
  auto progress = slideshow::parseDownloadProgress(text);
  if (progress) FUZZ_CHECK(*progress >= 0.0 && *progress <= 100.0);
  return 0;
}
