/*
 * Turns log records into single JSON lines and hands each one to a byte sink. Handle encodes the
 * line into a local string, then holds the shared sink's lock for the write alone. WithAttrs and
 * WithGroup return changed copies on the same sink: attributes are encoded once into
 * preformatted_, while group names wait in groups_ until something is written under them.
 * openGroups_ counts the names preformatted_ has already opened; Encode opens the others when
 * needed and closes all that are open. FdWriter is the sink for file descriptors, including the
 * standard streams.
 */
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/json/writer.h"
#include "platform/log/handler.h"
#include "platform/text.h"

namespace platform::log {
namespace {

// Log lines keep < > & as they are.
void appendString(std::string& out, std::string_view s) {
  text::AppendJsonString(out, s, text::JsonEscape::Plain);
}

void appendKey(std::string& out, std::string_view key) {
  appendString(out, key);
  out.push_back(':');
}

template <class T>
void appendInteger(std::string& out, T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void appendDouble(std::string& out, double v) {
  // A failed AppendDouble adds nothing, so the replacement string can directly follow the key
  // already written.
  if (platform::json::AppendDouble(out, v)) return;
  // JSON has no form for these; the record still carries a trace of the value.
  const char* what = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  std::string text = "!ERROR:json: unsupported value: ";
  text += what;
  appendString(out, text);
}

// Whether the attribute puts anything on the line: an empty key without a value does not,
// nor does a group none of whose members do.
bool writesSomething(const Attr& a) {
  if (a.value.kind() == Value::Kind::Group) {
    for (const auto& m : a.value.Attrs())
      if (writesSomething(m)) return true;
    return false;
  }
  return !(a.key.empty() && a.value.kind() == Value::Kind::Empty);
}

bool anyWritten(const std::vector<Attr>& attrs) {
  for (const auto& a : attrs)
    if (writesSomething(a)) return true;
  return false;
}

void appendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Empty:
      out.append("null");
      break;
    case Value::Kind::String:
    case Value::Kind::Error:
      appendString(out, v.Str());
      break;
    case Value::Kind::Int:
      appendInteger(out, v.Int());
      break;
    case Value::Kind::Uint:
      appendInteger(out, v.Uint());
      break;
    case Value::Kind::Double:
      appendDouble(out, v.Double());
      break;
    case Value::Kind::Bool:
      out.append(v.Bool() ? "true" : "false");
      break;
    case Value::Kind::Duration:
      // Written as a bare count of nanoseconds: 1.5 ms gives 1500000.
      appendInteger(out, v.Duration().count());
      break;
    case Value::Kind::Time:
      out.push_back('"');
      AppendRfc3339(out, v.Time());
      out.push_back('"');
      break;
    case Value::Kind::Json:
      // Empty text would leave a key without a value and break the line. Other text goes out
      // unchecked, so it must be one complete JSON value without line feeds.
      out.append(v.Str().empty() ? std::string_view("null") : std::string_view(v.Str()));
      break;
    case Value::Kind::Group:
      break;  // handled by appendAttr
  }
}

// needComma belongs to the object being filled and tells whether a member already stands before
// this one. If it is true, a group "g" with the member n=1 appends ,"g":{"n":1} and leaves it
// true.
void appendAttr(std::string& out, const Attr& a, bool& needComma) {
  if (a.value.kind() == Value::Kind::Group) {
    // Must come before the comma and key are written, as they are not taken back.
    if (!writesSomething(a)) return;
    if (a.key.empty()) {
      // The members join the enclosing object, so they share its comma flag instead of starting a
      // new one.
      for (const auto& m : a.value.Attrs()) appendAttr(out, m, needComma);
      return;
    }
    if (needComma) out.push_back(',');
    appendKey(out, a.key);
    out.push_back('{');
    bool inner = false;
    for (const auto& m : a.value.Attrs()) appendAttr(out, m, inner);
    out.push_back('}');
    needComma = true;
    return;
  }
  if (a.key.empty() && a.value.kind() == Value::Kind::Empty) return;
  if (needComma) out.push_back(',');
  appendKey(out, a.key);
  appendValue(out, a.value);
  needComma = true;
}

void appendSource(std::string& out, const std::source_location& loc) {
  const std::string_view function =
      loc.function_name() ? QualifiedFunctionName(loc.function_name()) : std::string_view();
  const std::string_view file = loc.file_name() ? loc.file_name() : "";
  const auto line = loc.line();
  if (function.empty() && file.empty() && line == 0) return;
  // The comma needs no test, since "level" stands before the source on every line.
  out.append(",\"source\":{");
  bool needComma = false;
  if (!function.empty()) {
    appendKey(out, "function");
    appendString(out, function);
    needComma = true;
  }
  if (!file.empty()) {
    if (needComma) out.push_back(',');
    appendKey(out, "file");
    appendString(out, file);
    needComma = true;
  }
  if (line != 0) {
    if (needComma) out.push_back(',');
    appendKey(out, "line");
    appendInteger(out, line);
  }
  out.push_back('}');
}

}  // namespace

Result<> FdWriter::Write(std::string_view data) {
  // After a short write the loop goes on with the remainder: if 60 of 100 bytes went out, the next
  // call gets the last 40. An error can therefore come after part of the line is written.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("write: ") + std::strerror(errno), ErrorKind::Io);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

WriterPtr Stdout() {
  // Initialised once even when threads race to the first call; later callers share this writer.
  static const WriterPtr w = std::make_shared<FdWriter>(STDOUT_FILENO);
  return w;
}

WriterPtr Stderr() {
  static const WriterPtr w = std::make_shared<FdWriter>(STDERR_FILENO);
  return w;
}

JsonHandler::SinkLock::SinkLock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mu_, &attr);
  // The attributes matter only during pthread_mutex_init, so they can be destroyed while the mutex
  // stays in use.
  pthread_mutexattr_destroy(&attr);
}

JsonHandler::SinkLock::~SinkLock() {
  pthread_mutex_destroy(&mu_);
}
// The lower-case names lock and unlock are what std::lock_guard calls, so it can hold this type.
void JsonHandler::SinkLock::lock() {
  pthread_mutex_lock(&mu_);
}
void JsonHandler::SinkLock::unlock() {
  pthread_mutex_unlock(&mu_);
}

// The lock is created here with the sink. Copies made by WithAttrs and WithGroup share it, but a
// second handler constructed on the same writer gets its own.
JsonHandler::JsonHandler(WriterPtr out, JsonOptions options)
    : sink_(std::make_shared<Sink>()), options_(options) {
  sink_->out = std::move(out);
}

std::shared_ptr<JsonHandler> NewJsonHandler(WriterPtr out, JsonOptions options) {
  return std::make_shared<JsonHandler>(std::move(out), options);
}

bool JsonHandler::Enabled(const Context&, Level level) const {
  return static_cast<int>(level) >= static_cast<int>(options_.minLevel);
}

void JsonHandler::Encode(std::string& out, const Record& record) const {
  out.append("{\"time\":\"");
  AppendRfc3339(out, record.time);
  out.append("\",\"level\":\"");
  AppendLevelName(out, record.level);
  out.push_back('"');
  if (options_.addSource && record.source) appendSource(out, *record.source);
  out.append(",\"msg\":");
  appendString(out, record.message);

  // After WithGroup("a"), WithAttrs with x=1 and WithGroup("b"), this text is ,"a":{"x":1 with one
  // group open. A record with y=2 then opens "b" and the loop below closes both, giving
  // ,"a":{"x":1,"b":{"y":2}} before the record's own brace.
  out.append(preformatted_);
  bool needComma = preformattedNeedsComma_;
  std::size_t open = openGroups_;
  if (anyWritten(record.attrs)) {
    // Groups from WithGroup are opened only when something goes into them.
    for (std::size_t i = openGroups_; i < groups_.size(); ++i) {
      if (needComma) out.push_back(',');
      appendKey(out, groups_[i]);
      out.push_back('{');
      needComma = false;
      ++open;
    }
    for (const auto& a : record.attrs) appendAttr(out, a, needComma);
  }
  // Runs for records without attributes too, because preformatted_ may have left groups open.
  for (std::size_t i = 0; i < open; ++i) out.push_back('}');
  out.append("}\n");
}

Result<> JsonHandler::Handle(const Context&, const Record& record) const {
  // Encoded without the lock; only the write is serialised.
  std::string line;
  line.reserve(256);
  Encode(line, record);
  std::lock_guard lock(sink_->mu);
  return sink_->out->Write(line);
}

HandlerPtr JsonHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<JsonHandler>(*this);
  std::string encoded;
  // Encoded apart and without a leading comma, so that the result can be tested for emptiness
  // before any group is opened for it.
  bool needComma = false;
  for (const auto& a : attrs) appendAttr(encoded, a, needComma);
  // The pending groups stay unopened here; opening them would put an empty {} on lines that have
  // nothing to go inside.
  if (encoded.empty()) return h;
  for (std::size_t i = openGroups_; i < groups_.size(); ++i) {
    if (h->preformattedNeedsComma_) h->preformatted_.push_back(',');
    appendKey(h->preformatted_, groups_[i]);
    h->preformatted_.push_back('{');
    h->preformattedNeedsComma_ = false;
  }
  // The braces stay open in preformatted_, so later attributes land in the innermost group.
  h->openGroups_ = groups_.size();
  if (h->preformattedNeedsComma_) h->preformatted_.push_back(',');
  h->preformatted_.append(encoded);
  h->preformattedNeedsComma_ = true;
  return h;
}

HandlerPtr JsonHandler::WithGroup(std::string name) const {
  auto h = std::make_shared<JsonHandler>(*this);
  // The name applies to attributes added from now on; those already in preformatted_ stay outside
  // the group. An empty name opens no level.
  if (!name.empty()) h->groups_.push_back(std::move(name));
  return h;
}

}  // namespace platform::log
