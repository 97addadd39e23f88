/*
 * Encodes commands as RESP arrays of bulk strings and decodes the reply stream piece by piece.
 * Feed accepts input cut at any byte and moves between reading a header line, a bulk body and the
 * CRLF after that body. Finished values go through emit, which places them in the innermost open
 * array or, at the top level, queues them for TakeReply. After a protocol error the place in the
 * stream is lost, so the parser refuses all further input.
 */
#include "platform/redis/resp.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace platform::redis {

namespace {

template <class Args>
std::string encode(const Args& args) {
  // An estimate that avoids regrowth: 16 bytes per argument cover the dollar sign, two CRLFs and a
  // length of up to 11 digits.
  std::size_t size = 16;
  for (const auto& a : args) size += std::string_view(a).size() + 16;
  std::string out;
  out.reserve(size);
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (const auto& a : args) {
    std::string_view arg(a);
    out += '$';
    out += std::to_string(arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
  }
  return out;
}

bool parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.front() == '+') return false;
  // The number must fill the whole string and fit 64 bits: "12x" stops before the end and is
  // refused.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string EncodeCommand(std::initializer_list<std::string_view> args) {
  return encode(std::span<const std::string_view>(args.begin(), args.size()));
}
std::string EncodeCommand(std::span<const std::string_view> args) {
  return encode(args);
}
std::string EncodeCommand(std::span<const std::string> args) {
  return encode(args);
}

// Call only when a reply is ready, since taking the front of an empty queue is undefined.
Reply RespParser::TakeReply() {
  Reply r = std::move(ready_.front());
  ready_.pop_front();
  return r;
}

Result<> RespParser::fail(std::string what) {
  failed_ = true;
  return Fail("redis: protocol error: " + what, ErrorKind::Protocol);
}

// Adds to the running total of one top-level reply, nested elements included. It is called before
// the memory is taken, and charges each element its own size so that many tiny ones count too.
Result<> RespParser::account(std::size_t bytes) {
  replyBytes_ += bytes;
  if (replyBytes_ > limits_.maxReplyBytes) return fail("reply larger than the limit");
  return {};
}

Result<> RespParser::Feed(std::string_view in) {
  if (failed_) return Fail("redis: protocol error: stream already failed", ErrorKind::Protocol);
  while (!in.empty()) {
    switch (state_) {
      case State::Line: {
        auto nl = in.find('\n');
        auto take = nl == std::string_view::npos ? in.size() : nl + 1;
        // Checked before appending, so a line that never ends cannot grow the buffer; the 2 leaves
        // room for CRLF.
        if (line_.size() + take > limits_.maxLine + 2) return fail("line too long");
        line_.append(in.data(), take);
        in.remove_prefix(take);
        if (nl == std::string_view::npos) break;
        // Three bytes are the type and CRLF, so onLine can rely on a first character.
        if (line_.size() < 3 || line_[line_.size() - 2] != '\r')
          return fail("line not ended by CRLF");
        std::string_view line(line_.data(), line_.size() - 2);
        if (line.find('\r') != std::string_view::npos) return fail("stray CR in line");
        auto r = onLine(line);
        // The view passed to onLine points into this buffer, so it is cleared only afterwards.
        line_.clear();
        if (!r) return r;
        break;
      }
      case State::Bulk: {
        auto take = std::min(bulkRemaining_, in.size());
        // A skipped body is counted off but not stored; the text stays empty and skippedBytes
        // tells its size.
        if (bulk_.skippedBytes == 0) bulk_.text.append(in.data(), take);
        in.remove_prefix(take);
        bulkRemaining_ -= take;
        if (bulkRemaining_ == 0) state_ = State::BulkEnd;
        break;
      }
      case State::BulkEnd: {
        // CR and LF may arrive in different calls, hence the counter kept in a member.
        char expected = bulkEndSeen_ == 0 ? '\r' : '\n';
        if (in.front() != expected) return fail("bulk string not ended by CRLF");
        in.remove_prefix(1);
        if (++bulkEndSeen_ == 2) {
          bulkEndSeen_ = 0;
          state_ = State::Line;
          auto r = emit(std::move(bulk_));
          // Without the reset, skippedBytes would carry over and the next body would be skipped as
          // well.
          bulk_ = Reply{};
          if (!r) return r;
        }
        break;
      }
    }
  }
  return {};
}

Result<> RespParser::onLine(std::string_view line) {
  char type = line.front();
  std::string_view body = line.substr(1);
  Reply reply;
  switch (type) {
    case '+':
    case '-': {
      if (auto r = account(sizeof(Reply) + body.size()); !r) return r;
      reply.type = type == '+' ? Reply::Type::Status : Reply::Type::Error;
      reply.text.assign(body);
      return emit(std::move(reply));
    }
    case ':': {
      if (!parseInt(body, reply.integer)) return fail("bad integer");
      if (auto r = account(sizeof(Reply)); !r) return r;
      reply.type = Reply::Type::Integer;
      return emit(std::move(reply));
    }
    case '$': {
      std::int64_t len = 0;
      if (!parseInt(body, len) || len < -1) return fail("bad bulk length");
      if (auto r = account(sizeof(Reply)); !r) return r;
      if (len == -1) return emit(Reply{});
      bulk_.type = Reply::Type::Bulk;
      // Tested before maxBulk, so a body over the skip size is read past instead of ending the
      // stream, and is not charged to the reply.
      if (static_cast<std::uint64_t>(len) > limits_.skipBulkOver) {
        bulk_.skippedBytes = static_cast<std::size_t>(len);
        bulkRemaining_ = bulk_.skippedBytes;
        state_ = State::Bulk;
        return {};
      }
      if (static_cast<std::uint64_t>(len) > limits_.maxBulk) return fail("bulk string too long");
      if (auto r = account(static_cast<std::size_t>(len)); !r) return r;
      // At most 1 MiB is reserved up front, so a header announcing a huge body does not claim that
      // memory before the bytes arrive.
      bulk_.text.reserve(std::min<std::size_t>(static_cast<std::size_t>(len), 1024 * 1024));
      bulkRemaining_ = static_cast<std::size_t>(len);
      state_ = bulkRemaining_ == 0 ? State::BulkEnd : State::Bulk;
      return {};
    }
    case '*': {
      std::int64_t count = 0;
      if (!parseInt(body, count) || count < -1) return fail("bad array length");
      if (auto r = account(sizeof(Reply)); !r) return r;
      if (count == -1) return emit(Reply{});
      if (static_cast<std::uint64_t>(count) > limits_.maxElements) return fail("array too long");
      reply.type = Reply::Type::Array;
      // An empty array is complete at once; as a frame it would wait for an element that never
      // comes.
      if (count == 0) return emit(std::move(reply));
      if (stack_.size() >= limits_.maxDepth) return fail("arrays nested too deeply");
      reply.elements.reserve(std::min<std::size_t>(static_cast<std::size_t>(count), 64));
      stack_.push_back(Frame{std::move(reply), static_cast<std::size_t>(count)});
      return {};
    }
    default:
      return fail("unknown reply type");
  }
}

// Each value that completes its array turns that array into the next value to place. For an array
// of one array holding 5, the 5 closes the inner one, which closes the outer one, and only then is
// a reply queued.
Result<> RespParser::emit(Reply reply) {
  while (!stack_.empty()) {
    auto& top = stack_.back();
    top.array.elements.push_back(std::move(reply));
    if (--top.remaining > 0) return {};
    reply = std::move(top.array);
    stack_.pop_back();
  }
  ready_.push_back(std::move(reply));
  replyBytes_ = 0;
  return {};
}

}  // namespace platform::redis
