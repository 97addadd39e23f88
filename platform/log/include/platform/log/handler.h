// Handlers take records to their destinations; writers are the byte sinks that handlers end in.
#pragma once

#include <pthread.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/log/record.h"

namespace platform::log {

class Handler;
using HandlerPtr = std::shared_ptr<const Handler>;

// Handlers are immutable once built and may be called from any thread.
class Handler {
 public:
  virtual ~Handler() = default;

  // Whether a record of this level would be handled. Callers ask before building a record.
  virtual bool Enabled(const Context& ctx, Level level) const = 0;
  // Handles one record. The record is shared with other handlers: a handler that adds to it
  // works on its own copy.
  virtual Result<> Handle(const Context& ctx, const Record& record) const = 0;
  // A new handler that adds these attributes to every record.
  virtual HandlerPtr WithAttrs(std::vector<Attr> attrs) const = 0;
  // A new handler that puts the attributes of every record under a group of this name.
  virtual HandlerPtr WithGroup(std::string name) const = 0;
};

// A byte sink. Write takes one whole line and reports an error unless all of it was written.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<> Write(std::string_view data) = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

// Writes straight to a file descriptor, one write() per call (repeated only for the part a
// short write left); the descriptor is not owned.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<> Write(std::string_view data) override;

 private:
  int fd_;
};

WriterPtr Stdout();
WriterPtr Stderr();

struct JsonOptions {
  Level minLevel = Level::Info;
  bool addSource = false;  // write the caller location under "source"
};

// Writes each record as one JSON object on one line:
// {"time":...,"level":...,"source":{...},"msg":...,<attributes>}\n
// The line is encoded without a lock and written under a lock shared with the handlers
// derived from this one, so lines to one writer never interleave.
class JsonHandler final : public Handler {
 public:
  JsonHandler(WriterPtr out, JsonOptions options);

  bool Enabled(const Context& ctx, Level level) const override;
  Result<> Handle(const Context& ctx, const Record& record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string name) const override;

  // Appends the line Handle would write, line feed included.
  void Encode(std::string& out, const Record& record) const;

 private:
  // Writes are short: a waiter spins briefly before it sleeps (glibc's adaptive mutex),
  // which keeps two busy loggers from trading futex wake-ups on every line.
  class SinkLock {
   public:
    SinkLock();
    ~SinkLock();
    SinkLock(const SinkLock&) = delete;
    SinkLock& operator=(const SinkLock&) = delete;
    void lock();
    void unlock();

   private:
    pthread_mutex_t mu_;
  };
  struct Sink {
    WriterPtr out;
    SinkLock mu;
  };

  std::shared_ptr<Sink> sink_;
  JsonOptions options_;
  // Attributes from WithAttrs, encoded once, with the groups opened before them.
  std::string preformatted_;
  bool preformattedNeedsComma_ = true;  // the top level always has "msg" before
  std::vector<std::string> groups_;     // every WithGroup name, outermost first
  std::size_t openGroups_ = 0;          // how many of groups_ preformatted_ has opened
};

std::shared_ptr<JsonHandler> NewJsonHandler(WriterPtr out, JsonOptions options);

}  // namespace platform::log
