/*
 * Turns the parts of a log record into text and builds the values that carry them. Levels, times,
 * ids and function signatures each have a formatter that works on its arguments alone, without
 * state shared between calls. The value factories tag their payload with a kind, which tells
 * readers how to take it.
 */
#include "platform/log/record.h"

#include <charconv>
#include <ctime>

#include "platform/text.h"

namespace platform::log {
namespace {

// Digits come out lowest first and are then emitted in reverse. The width is a minimum: 7 at width
// 2 gives 07, while 12345 at width 4 keeps its five digits. The value must not be negative.
void appendDigits(std::string& out, long v, int width) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 15);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  std::string s;
  s.reserve(2 * N);
  for (auto b : bytes) {
    s.push_back(text::HexDigits[b >> 4]);
    s.push_back(text::HexDigits[b & 0xF]);
  }
  return s;
}

}  // namespace

// Names the nearest standard level at or below the given one and adds the distance: two above
// Error is ERROR+2. Below Debug there is no lower name, so the distance turns negative, as in
// DEBUG-2.
void AppendLevelName(std::string& out, Level level) {
  const int l = static_cast<int>(level);
  const char* name;
  int base;
  if (l < static_cast<int>(Level::Info)) {
    name = "DEBUG";
    base = static_cast<int>(Level::Debug);
  } else if (l < static_cast<int>(Level::Warn)) {
    name = "INFO";
    base = static_cast<int>(Level::Info);
  } else if (l < static_cast<int>(Level::Error)) {
    name = "WARN";
    base = static_cast<int>(Level::Warn);
  } else {
    name = "ERROR";
    base = static_cast<int>(Level::Error);
  }
  out.append(name);
  const long diff = static_cast<long>(l) - base;
  if (diff != 0) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, diff);
    // to_chars writes a minus sign itself but never a plus.
    if (diff > 0) out.push_back('+');
    out.append(buf, end);
  }
}

std::string LevelName(Level level) {
  std::string s;
  AppendLevelName(s, level);
  return s;
}

Value Value::Err(std::string message) {
  Value v;
  v.kind_ = Kind::Error;
  v.str_ = std::move(message);
  return v;
}

// The text is stored as given, without a check that it is valid JSON.
Value Value::Json(std::string encoded) {
  Value v;
  v.kind_ = Kind::Json;
  v.str_ = std::move(encoded);
  return v;
}

Value Value::Group(std::vector<Attr> attrs) {
  Value v;
  v.kind_ = Kind::Group;
  // The list is const behind a shared pointer, so several values can refer to it without copying
  // the members.
  v.group_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}

// A value without a group yields a static empty list, so callers can loop without testing the
// kind. A group's list is only sure to live as long as some value still holds it.
const std::vector<Attr>& Value::Attrs() const noexcept {
  static const std::vector<Attr> none;
  return group_ ? *group_ : none;
}

TimePoint Now() noexcept {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void AppendRfc3339(std::string& out, TimePoint time) {
  const auto ns = time.time_since_epoch().count();
  // Floor division so that times before 1970 keep a fraction in [0, 1e9).
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // One nanosecond before 1970 divides to 0 seconds and -1; this turns it into -1 seconds and
  // 999'999'999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);

  appendDigits(out, tm.tm_year + 1900L, 4);
  out.push_back('-');
  appendDigits(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  appendDigits(out, tm.tm_mday, 2);
  out.push_back('T');
  appendDigits(out, tm.tm_hour, 2);
  out.push_back(':');
  appendDigits(out, tm.tm_min, 2);
  out.push_back(':');
  appendDigits(out, tm.tm_sec, 2);
  if (frac != 0) {
    char digits[9];
    // Filling from the right keeps leading zeros: 5'000'000 ns becomes 005000000 and, once
    // trimmed, .005. As frac is not zero, the trimming loop meets a digit to stop at.
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int n = 9;
    while (digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, n);
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // The sign goes out before the offset is made positive, as appendDigits takes no negatives. An
  // offset of -12600 seconds is 210 minutes and gives -03:30.
  out.push_back(offset < 0 ? '-' : '+');
  if (offset < 0) offset = -offset;
  const long minutes = offset / 60;
  appendDigits(out, minutes / 60, 2);
  out.push_back(':');
  appendDigits(out, minutes % 60, 2);
}

// Cuts "void ns::C::f(int) const" down to "ns::C::f". The result is a view into the argument and
// must not outlive it; a signature that doesn't fit the pattern comes back whole.
std::string_view QualifiedFunctionName(std::string_view signature) noexcept {
  std::string_view s = signature;
  if (s.ends_with(']')) {
    const auto with = s.rfind(" [with ");
    if (with != std::string_view::npos) s = s.substr(0, with);
  }
  // Qualifiers can be stacked, so passes repeat until one removes nothing: " const &" loses " &"
  // first and " const" in the next pass.
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::string_view q : {" const", " volatile", " noexcept", " &&", " &"}) {
      if (s.ends_with(q)) {
        s.remove_suffix(q.size());
        trimmed = true;
      }
    }
  }
  if (s.empty() || s.back() != ')') return signature;
  // The parameter list: the parenthesis that matches the last one.
  int depth = 0;
  std::size_t open = s.size();
  while (open > 0) {
    // Going backwards with a depth count passes over inner parentheses, so f(void (*)(int)) is cut
    // at the one right after f.
    const char c = s[--open];
    if (c == ')') {
      ++depth;
    } else if (c == '(' && --depth == 0) {
      break;
    }
  }
  if (depth != 0 || open == 0) return signature;
  const std::string_view head = s.substr(0, open);
  // The name follows the last blank that is outside template arguments and parentheses.
  int angle = 0, paren = 0;
  std::size_t start = 0;
  for (std::size_t j = head.size(); j > 0; --j) {
    const char c = head[j - 1];
    if (c == '>') {
      ++angle;
    } else if (c == '<') {
      --angle;
    } else if (c == ')') {
      ++paren;
    } else if (c == '(') {
      --paren;
    } else if (c == ' ' && angle == 0 && paren == 0) {
      // In "int ns::f<unsigned int>" the blank between the angle brackets is passed over and the
      // one after int is taken. Without such a blank, as for a constructor, start stays 0 and the
      // whole head is the name.
      start = j;
      break;
    }
  }
  const std::string_view name = head.substr(start);
  return name.empty() ? signature : name;
}

std::string TraceIdHex(const TraceId& id) {
  return hex(id);
}
std::string SpanIdHex(const SpanId& id) {
  return hex(id);
}

}  // namespace platform::log
