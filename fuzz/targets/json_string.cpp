// The JSON string writer in both escape modes, on any bytes (log lines carry peer text, and so
// do wire and relay payloads).
//
// Properties: the output is valid UTF-8 and a strict JSON string that reads back as the input
// with invalid bytes as U+FFFD; no control character, no U+2028/U+2029 and, in HTML mode, no
// < > & appear unescaped; inside an object, keys and values stay well formed. The first eight
// bytes, read as a double, go through the number writer: a finite value reads back exactly.
#include <algorithm>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <cstring>

#include "fuzz_support.h"
#include "platform/json/writer.h"

namespace json = platform::json;

namespace {

void checkString(std::string_view s, json::Escape escape) {
  std::string out;
  json::AppendString(out, s, escape);
  FUZZ_CHECK(fuzz::IsWellFormedUtf8(out));
  FUZZ_CHECK(out.size() >= 2 && out.front() == '"' && out.back() == '"');
  for (unsigned char c : out) FUZZ_CHECK(c >= 0x20);
  FUZZ_CHECK(out.find("\xe2\x80\xa8") == std::string::npos);
  FUZZ_CHECK(out.find("\xe2\x80\xa9") == std::string::npos);
  if (escape == json::Escape::Html) FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos);

  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out, ec);
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(v.is_string());
  const std::string expected = fuzz::ReplaceInvalidUtf8(s);
  FUZZ_CHECK(std::string_view(v.get_string()) == expected);
  if (escape == json::Escape::Plain) {
    // Log lines keep < > & as they are.
    auto count = [](std::string_view t) {
      return std::count_if(t.begin(), t.end(),
                           [](char c) { return c == '<' || c == '>' || c == '&'; });
    };
    FUZZ_CHECK(count(out) == count(s));
  }
}

void checkObject(std::string_view key, std::string_view value, json::Escape escape) {
  std::string out;
  json::Writer w(out, escape);
  w.BeginObject().Key(key).String(value).Key("n").Int(-1).EndObject();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out, ec);
  FUZZ_CHECK(!ec && v.is_object());
  const auto& object = v.get_object();
  const auto* got = object.if_contains(fuzz::ReplaceInvalidUtf8(key));
  FUZZ_CHECK(got != nullptr);
  if (fuzz::ReplaceInvalidUtf8(key) != "n") {
    FUZZ_CHECK(object.size() == 2);
    FUZZ_CHECK(got->is_string() &&
               std::string_view(got->get_string()) == fuzz::ReplaceInvalidUtf8(value));
  }
}

void checkDouble(double d) {
  std::string out;
  const bool written = json::AppendDouble(out, d);
  FUZZ_CHECK(written == std::isfinite(d));
  if (!written) {
    FUZZ_CHECK(out.empty());
    return;
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out, ec);
  FUZZ_CHECK(!ec && v.is_number());
  // Read back with a correctly rounded reader; Boost's may be off by an ulp.
  double back = 0;
  auto [end, rc] = std::from_chars(out.data(), out.data() + out.size(), back);
  FUZZ_CHECK(rc == std::errc() && end == out.data() + out.size());
  FUZZ_CHECK(back == d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkString(text, json::Escape::Html);
  checkString(text, json::Escape::Plain);
  const auto half = text.size() / 2;
  checkObject(text.substr(0, half), text.substr(half), json::Escape::Html);
  checkObject(text.substr(0, half), text.substr(half), json::Escape::Plain);
  if (size >= sizeof(double)) {
    double d = 0;
    std::memcpy(&d, data, sizeof d);
    checkDouble(d);
  }
  return 0;
}
