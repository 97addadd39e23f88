/*
 * Sends log records to one process-wide handler and keeps a plain line logger beside it. Log and
 * LogAttrs copy the installed handler, ask it whether the level is enabled and only then build a
 * record. Until SetDefault installs something else, that handler renders records as text and
 * prints them through the standard line logger. RouteStandardLogger turns the flow round, so that
 * printed lines become records for the installed handler. The handler slot and the line logger
 * have separate locks, and handlers run without the slot's lock held.
 */
#include "platform/log/log.h"

#include <cmath>
#include <ctime>
#include <shared_mutex>

#include "platform/json/writer.h"
#include "platform/text.h"

namespace platform::log {
namespace {

bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;  // C1 controls and the no-break space
  return cp != 0x2028 && cp != 0x2029 && cp != 0xFEFF;
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, n] = text::DecodeUtf8(s.substr(i));
    // The test for n == 0 also keeps the loop from standing still on a byte that does not decode.
    // A backslash alone does not force quotes; it is escaped only once something else has.
    if (n == 0 || cp == ' ' || cp == '=' || cp == '"' || !printable(cp)) return true;
    i += n;
  }
  return false;
}

void appendHexByte(std::string& out, unsigned b) {
  out.append("\\x");
  out.push_back(text::HexDigits[b >> 4]);
  out.push_back(text::HexDigits[b & 0xF]);
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, n] = text::DecodeUtf8(s.substr(i));
    if (n == 0) {
      // The cast matters where char is signed: byte 0xFF would otherwise widen to a huge unsigned
      // value and index far outside the digit table.
      appendHexByte(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (const auto escape = text::BackslashEscape(cp); !escape.empty()) {
      out.append(escape);
    } else if (printable(cp)) {
      out.append(s.substr(i, n));
    } else if (cp < 0x80) {
      appendHexByte(out, cp);
    } else {
      out.append("\\u");
      for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(text::HexDigits[(cp >> shift) & 0xF]);
      }
    }
    i += n;
  }
  out.push_back('"');
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out.append(s);
  }
}

void appendTextValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Empty:
      out.append("null");
      break;
    case Value::Kind::String:
    case Value::Kind::Error:
    case Value::Kind::Json:
      appendText(out, v.Str());
      break;
    case Value::Kind::Int:
      out.append(std::to_string(v.Int()));
      break;
    case Value::Kind::Uint:
      out.append(std::to_string(v.Uint()));
      break;
    case Value::Kind::Double:
      if (!platform::json::AppendDouble(out, v.Double())) {
        out.append(std::isnan(v.Double()) ? "NaN" : (v.Double() > 0 ? "+Inf" : "-Inf"));
      }
      break;
    case Value::Kind::Bool:
      out.append(v.Bool() ? "true" : "false");
      break;
    case Value::Kind::Duration:
      // The count is in nanoseconds: 1'500'000'000 is passed on as 1.5 and then gets its unit.
      platform::json::AppendDouble(out, static_cast<double>(v.Duration().count()) / 1e9);
      out.push_back('s');
      break;
    case Value::Kind::Time:
      AppendRfc3339(out, v.Time());
      break;
    // appendTextAttr unfolds groups before it asks for a value, so there is nothing to write here.
    case Value::Kind::Group:
      break;
  }
}

// " key=value" for each attribute; members of a group get the group's key and a dot in front.
void appendTextAttr(std::string& out, const Attr& a, const std::string& prefix) {
  if (a.value.kind() == Value::Kind::Group) {
    // A group "req" holding id=7 gives " req.id=7", and nested groups add one part each. A group
    // with an empty key adds nothing, so its members appear as if they stood outside it.
    const std::string inner = a.key.empty() ? prefix : prefix + a.key + ".";
    for (const auto& m : a.value.Attrs()) appendTextAttr(out, m, inner);
    return;
  }
  if (a.key.empty() && a.value.kind() == Value::Kind::Empty) return;
  out.push_back(' ');
  // Prefix and key are quoted as one piece: group "req" with key "a b" gives "req.a b" inside a
  // single pair of quotes.
  appendText(out, prefix + a.key);
  out.push_back('=');
  appendTextValue(out, a.value);
}

// The handler in place before any other is installed: plain text through the standard logger.
class textHandler final : public Handler {
 public:
  bool Enabled(const Context&, Level level) const override {
    return static_cast<int>(level) >= static_cast<int>(Level::Info);
  }

  Result<> Handle(const Context&, const Record& record) const override {
    std::string line;
    AppendLevelName(line, record.level);
    line.push_back(' ');
    line.append(record.message);
    line.append(preformatted_);
    for (const auto& a : record.attrs) appendTextAttr(line, a, groupPrefix_);
    Standard().Print(line);
    return {};
  }

  // Works on a copy, so loggers that share this handler don't see the new attributes. They are
  // rendered once here, under the groups open at this moment: a=1, then group g, then b=2 leaves "
  // a=1 g.b=2".
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    auto h = std::make_shared<textHandler>(*this);
    for (const auto& a : attrs) appendTextAttr(h->preformatted_, a, groupPrefix_);
    return h;
  }

  HandlerPtr WithGroup(std::string name) const override {
    auto h = std::make_shared<textHandler>(*this);
    if (!name.empty()) h->groupPrefix_ += name + ".";
    return h;
  }

 private:
  // Attributes already rendered, each with its leading blank, so Handle can append them straight
  // after the message.
  std::string preformatted_;
  // Open groups joined with a dot after each, such as "a.b."; empty when no group is open.
  std::string groupPrefix_;
};

const HandlerPtr& initialHandler() {
  // The same pointer is returned for the whole process. The bridge's comparison with Default()
  // depends on that identity.
  static const HandlerPtr* h = new HandlerPtr(std::make_shared<textHandler>());
  return *h;
}

// The installed handler. Readers copy it under a shared lock; it is replaced once or twice
// in a process's life. Never destroyed: records may be logged while statics are torn down.
struct Installed {
  std::shared_mutex mu;
  HandlerPtr handler;
};

Installed& installed() {
  static auto* s = new Installed{{}, initialHandler()};
  return *s;
}

// The standard logger's output once routed: each line becomes one record.
class standardBridge final : public Writer {
 public:
  explicit standardBridge(Level level) : level_(level) {}

  // Runs inside LineLogger::Print, which holds its lock during the call. Handing the line to the
  // text handler would enter Print again from within itself, so in that case the line goes
  // straight to Stderr().
  Result<> Write(std::string_view line) override {
    auto h = Default();
    // The text handler prints through the standard logger itself.
    if (h == initialHandler()) return Stderr()->Write(line);
    if (!h->Enabled(Context{}, level_)) return {};
    // Print ends its lines with a newline, which belongs to the stream and not to a record's
    // message.
    if (line.ends_with('\n')) line.remove_suffix(1);
    try {
      (void)h->Handle(Context{}, Record(Now(), level_, line));
    } catch (...) {
      // A log line is never worth an exception in the caller.
    }
    return {};
  }

 private:
  Level level_;
};

void appendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

// Returns a copy of the pointer, so the handler stays alive for the caller even if another thread
// replaces it meanwhile.
HandlerPtr Default() {
  auto& s = installed();
  std::shared_lock lock(s.mu);
  return s.handler;
}

// A null handler puts the initial one back, so callers of Default() can use the result without a
// null test.
void SetDefault(HandlerPtr handler) {
  if (!handler) handler = initialHandler();
  auto& s = installed();
  std::unique_lock lock(s.mu);
  // After the swap the parameter holds the old handler, which dies when the function returns. If
  // its destructor logs, it needs this same lock through Default().
  s.handler.swap(handler);
  lock.unlock();
  // The old handler, and whatever it owns, is released outside the lock.
}

bool Enabled(Level level, const Context& ctx) {
  return Default()->Enabled(ctx, level);
}

void Log(const Context& ctx, Level level, std::string_view msg, std::initializer_list<Attr> attrs,
         std::source_location loc) {
  auto h = Default();
  if (!h->Enabled(ctx, level)) return;
  try {
    Record r(Now(), level, msg, loc);
    // The elements of an initializer_list are const and have to be copied; LogAttrs owns its
    // vector and can move it.
    r.attrs.assign(attrs.begin(), attrs.end());
    (void)h->Handle(ctx, r);
  } catch (...) {
    // A log line is never worth an exception in the caller.
  }
}

void LogAttrs(const Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs,
              std::optional<std::source_location> loc) {
  auto h = Default();
  if (!h->Enabled(ctx, level)) return;
  try {
    Record r(Now(), level, msg, loc);
    r.attrs = std::move(attrs);
    (void)h->Handle(ctx, r);
  } catch (...) {
  }
}

LineLogger::LineLogger(WriterPtr out, std::string prefix, int flags)
    : out_(std::move(out)), prefix_(std::move(prefix)), flags_(flags) {}

void LineLogger::Print(std::string_view text) {
  std::lock_guard lock(mu_);
  buffer_.clear();
  buffer_.append(prefix_);
  // Microseconds alone also brings the time of day, since a fraction without its seconds would
  // mean nothing.
  if (flags_ & (Date | Time | Microseconds)) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    if (flags_ & UTC) {
      gmtime_r(&t, &tm);
    } else {
      localtime_r(&t, &tm);
    }
    if (flags_ & Date) {
      buffer_.append(std::to_string(tm.tm_year + 1900));
      buffer_.push_back('/');
      appendTwo(buffer_, tm.tm_mon + 1);
      buffer_.push_back('/');
      appendTwo(buffer_, tm.tm_mday);
      buffer_.push_back(' ');
    }
    if (flags_ & (Time | Microseconds)) {
      appendTwo(buffer_, tm.tm_hour);
      buffer_.push_back(':');
      appendTwo(buffer_, tm.tm_min);
      buffer_.push_back(':');
      appendTwo(buffer_, tm.tm_sec);
      if (flags_ & Microseconds) {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
            1'000'000;
        std::string digits = std::to_string(us);
        buffer_.push_back('.');
        // The remainder is below 1'000'000, so it has at most six digits and the subtraction can't
        // wrap for times after 1970. 1234 becomes 001234.
        buffer_.append(6 - digits.size(), '0');
        buffer_.append(digits);
      }
      buffer_.push_back(' ');
    }
  }
  buffer_.append(text);
  // An empty text still ends its line, so Print("") writes the prefix and a newline.
  if (text.empty() || text.back() != '\n') buffer_.push_back('\n');
  if (out_) (void)out_->Write(buffer_);
  // The buffer is reused from call to call. clear() would keep the capacity, so after one very
  // long line the memory is given back by swapping with an empty string.
  if (buffer_.capacity() > 64 * 1024) std::string().swap(buffer_);
}

void LineLogger::SetOutput(WriterPtr out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

WriterPtr LineLogger::Output() const {
  std::lock_guard lock(mu_);
  return out_;
}

void LineLogger::SetFlags(int flags) {
  std::lock_guard lock(mu_);
  flags_ = flags;
}

int LineLogger::Flags() const {
  std::lock_guard lock(mu_);
  return flags_;
}

void LineLogger::SetPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}

LineLogger& Standard() {
  static auto* logger = new LineLogger(Stderr());
  return *logger;
}

// Flags are cleared because the bridge stamps each record with its own time; a date left on would
// end up inside the message. The prefix is not touched and does become part of it.
void RouteStandardLogger(Level level) {
  Standard().SetOutput(std::make_shared<standardBridge>(level));
  Standard().SetFlags(0);
}

void ResetStandardLogger() {
  Standard().SetOutput(Stderr());
  Standard().SetFlags(LineLogger::StdFlags);
  Standard().SetPrefix("");
}

}  // namespace platform::log
