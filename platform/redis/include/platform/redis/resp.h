// RESP2, the Redis wire protocol: command encoding and an incremental reply parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::redis {

struct Reply {
  enum class Type : std::uint8_t { Nil, Status, Error, Integer, Bulk, Array };

  Type type = Type::Nil;
  std::int64_t integer = 0;
  std::string text;             // Status, Error and Bulk
  std::vector<Reply> elements;  // Array
  // Bulk over RespLimits::skipBulkOver: its length; its bytes were read past, not kept.
  std::size_t skippedBytes = 0;

  bool IsError() const noexcept { return type == Type::Error; }
  bool IsNil() const noexcept { return type == Type::Nil; }
};

// What a peer may make the parser hold. A reply beyond them fails the stream.
struct RespLimits {
  std::size_t maxLine = 64 * 1024;                // status, error and header lines
  std::size_t maxBulk = 64 * 1024 * 1024;         // one bulk string
  std::size_t maxElements = 1024 * 1024;          // one array
  std::size_t maxDepth = 16;                      // nested arrays
  std::size_t maxReplyBytes = 128 * 1024 * 1024;  // memory held by one top-level reply
  // A longer bulk string is read past as it streams by and comes out empty, with its length
  // in Reply::skippedBytes; the stream stays usable. Checked before maxBulk.
  std::size_t skipBulkOver = std::numeric_limits<std::size_t>::max();
};

// "*<n>\r\n" followed by one bulk string per argument.
std::string EncodeCommand(std::initializer_list<std::string_view> args);
std::string EncodeCommand(std::span<const std::string_view> args);
std::string EncodeCommand(std::span<const std::string> args);

// Feeds bytes as they arrive, split anywhere; complete replies queue up in order. The first
// malformed byte or exceeded limit fails the parser for good: the stream can no longer be
// trusted to line replies up with their commands.
class RespParser {
 public:
  explicit RespParser(RespLimits limits = {}) : limits_(limits) {}

  Result<> Feed(std::string_view bytes);

  bool HasReply() const noexcept { return !ready_.empty(); }
  Reply TakeReply();  // precondition: HasReply()
  // Holds no reply, whole or begun.
  bool Idle() const noexcept {
    return ready_.empty() && stack_.empty() && state_ == State::Line && line_.empty();
  }

  bool Failed() const noexcept { return failed_; }

 private:
  enum class State : std::uint8_t { Line, Bulk, BulkEnd };
  struct Frame {
    Reply array;
    std::size_t remaining = 0;
  };

  Result<> fail(std::string what);
  Result<> onLine(std::string_view line);
  Result<> emit(Reply reply);
  Result<> account(std::size_t bytes);

  RespLimits limits_;
  State state_ = State::Line;
  std::string line_;
  Reply bulk_;
  std::size_t bulkRemaining_ = 0;
  std::size_t bulkEndSeen_ = 0;
  std::vector<Frame> stack_;
  std::size_t replyBytes_ = 0;
  std::deque<Reply> ready_;
  bool failed_ = false;
};

}  // namespace platform::redis
