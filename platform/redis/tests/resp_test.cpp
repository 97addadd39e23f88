/*
 * Checks, without a server, the wire parser, the command encoder, the key-to-slot hash and the
 * reading of cluster slot tables and redirects. Parser tests send strings through ParseChunks,
 * which feeds a fresh parser and turns its replies into text with Describe, so one table of cases
 * serves whole, split and byte-by-byte input. Tests of parser state, such as staying failed or
 * skipping a large string, drive a RespParser directly. Slot table tests build their Reply trees
 * by hand with Int, Bulk and Arr, so they do not depend on the parser.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "../src/slots.h"
#include "platform/redis/client.h"
#include "platform/redis/resp.h"

namespace platform::redis {
namespace {

// A compact text form of a reply, so expectations read like the wire.
std::string Describe(const Reply& r) {
  // Each text starts with the type byte of the wire, except that a null bulk and a null array both
  // read "nil". A skipped bulk string reads "$" like an empty one, so tests of skipping must look
  // at skippedBytes instead.
  switch (r.type) {
    case Reply::Type::Nil:
      return "nil";
    case Reply::Type::Status:
      return "+" + r.text;
    case Reply::Type::Error:
      return "-" + r.text;
    case Reply::Type::Integer:
      return ":" + std::to_string(r.integer);
    case Reply::Type::Bulk:
      return "$" + r.text;
    case Reply::Type::Array: {
      std::string s = "[";
      // Recurses, so a nested array reads like "[[:1,:2,[nil]],+x]".
      for (std::size_t i = 0; i < r.elements.size(); ++i)
        s += (i ? "," : "") + Describe(r.elements[i]);
      return s + "]";
    }
  }
  return "?";
}

// Feeds `chunks` in order; returns every reply, or "error" appended on failure.
std::vector<std::string> ParseChunks(const std::vector<std::string>& chunks,
                                     RespLimits limits = {}) {
  // One parser takes all the chunks, so a reply cut between two of them must be finished from the
  // state kept by the first.
  RespParser p(limits);
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    // The result is looked at only after the finished replies are taken out: a chunk may complete
    // a reply and then fail, and that reply must come before "error" in the list.
    auto r = p.Feed(c);
    while (p.HasReply()) out.push_back(Describe(p.TakeReply()));
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
      EXPECT_TRUE(p.Failed());
      out.push_back("error");
      return out;
    }
  }
  return out;
}

// Input that must parse without error, and the Describe text of each reply in it, in order.
struct ValidCase {
  std::string wire;
  std::vector<std::string> replies;
};

// The case with a NUL gives its lengths by hand, because a string built from a plain literal would
// end at the NUL: 4 bytes of header, 6 of body and 2 of line end make 12.
const std::vector<ValidCase> ValidCases = {
    {"+OK\r\n", {"+OK"}},
    {"+\r\n", {"+"}},
    {"-ERR unknown command 'FOO'\r\n", {"-ERR unknown command 'FOO'"}},
    {":0\r\n", {":0"}},
    {":-42\r\n", {":-42"}},
    {":9223372036854775807\r\n", {":9223372036854775807"}},
    {":-9223372036854775808\r\n", {":-9223372036854775808"}},
    {"$5\r\nhello\r\n", {"$hello"}},
    {"$0\r\n\r\n", {"$"}},
    {"$-1\r\n", {"nil"}},
    {"*-1\r\n", {"nil"}},
    {"*0\r\n", {"[]"}},
    {std::string("$6\r\na\r\nb\0c\r\n", 12), {std::string("$a\r\nb\0c", 7)}},  // binary-safe
    {"*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$4\r\nbody\r\n", {"[$message,$ch,$body]"}},
    {"*2\r\n*3\r\n:1\r\n:2\r\n*1\r\n$-1\r\n+x\r\n", {"[[:1,:2,[nil]],+x]"}},
    {"+PONG\r\n:3\r\n$1\r\na\r\n", {"+PONG", ":3", "$a"}},
};

TEST(RespParser, ParsesEachReplyType) {
  for (const auto& c : ValidCases) EXPECT_EQ(ParseChunks({c.wire}), c.replies) << c.wire;
}

TEST(RespParser, SurvivesASplitAtEveryByte) {
  // Every case on its own and all of them back to back, cut in two at every position and
  // also fed one byte at a time.
  std::vector<ValidCase> cases = ValidCases;
  // Joined into one stream, the cases also show that a reply ends exactly where the next one
  // starts; a byte too many or too few would spoil all that follow.
  ValidCase all;
  for (const auto& c : ValidCases) {
    all.wire += c.wire;
    all.replies.insert(all.replies.end(), c.replies.begin(), c.replies.end());
  }
  cases.push_back(all);
  for (const auto& c : cases) {
    // The cuts at 0 and at the full size feed an empty chunk, which must neither fail nor produce
    // a reply.
    for (std::size_t cut = 0; cut <= c.wire.size(); ++cut)
      EXPECT_EQ(ParseChunks({c.wire.substr(0, cut), c.wire.substr(cut)}), c.replies)
          << c.wire << " cut at " << cut;
    std::vector<std::string> bytes;
    for (char ch : c.wire) bytes.emplace_back(1, ch);
    EXPECT_EQ(ParseChunks(bytes), c.replies) << c.wire;
  }
}

// Input that must end in an error. Empty limits mean the parser's defaults; Small() is for cases
// that are well formed but too large.
struct MalformedCase {
  std::string name;
  std::string wire;
  RespLimits limits;
};

// Limits low enough to pass with short input: "$9" is over maxBulk, "*5" over maxElements, and
// four nested arrays are over maxDepth. Each such case should break just one limit, so that it
// proves that one.
RespLimits Small() {
  RespLimits l;
  l.maxLine = 16;
  l.maxBulk = 8;
  l.maxElements = 4;
  l.maxDepth = 3;
  l.maxReplyBytes = 4096;
  return l;
}

TEST(RespParser, RefusesMalformedInput) {
  const std::vector<MalformedCase> cases = {
      {"unknown type", "?what\r\n", {}},
      {"empty line", "\r\n", {}},
      {"LF without CR", "+OK\n", {}},
      {"CR inside a line", "+O\rK\r\n", {}},
      {"integer with letters", ":12a\r\n", {}},
      {"empty integer", ":\r\n", {}},
      {"integer with plus", ":+1\r\n", {}},
      {"integer overflow", ":9223372036854775808\r\n", {}},
      {"bulk length not a number", "$abc\r\n", {}},
      {"bulk length below -1", "$-2\r\n", {}},
      {"bulk longer than said", "$3\r\nabcd\r\n", {}},
      {"bulk without CRLF", "$3\r\nabcXY", {}},
      {"array length below -1", "*-5\r\n", {}},
      {"array length not a number", "*x\r\n", {}},
      {"bulk over the limit", "$9\r\n", Small()},
      {"huge bulk length", "$999999999999999\r\n", {}},
      {"array over the limit", "*5\r\n", Small()},
      {"huge array length", "*999999999999\r\n", {}},
      {"nesting too deep", "*1\r\n*1\r\n*1\r\n*1\r\n", Small()},
      {"line too long", "+" + std::string(40, 'x') + "\r\n", Small()},
      {"line too long without end", "+" + std::string(40, 'x'), Small()},
      {"reply bigger than the limit",
       [] {
         // Stays inside every other limit: 4 elements, 3 in each, 8-byte strings, depth 2. The
         // wire form is 4 + 4 * 46 = 188 bytes, yet it must exceed a limit of 600, so the count
         // has to cover more than the bytes received, such as the cost of each element.
         std::string s = "*4\r\n";
         for (int i = 0; i < 4; ++i)
           s += "*3\r\n$8\r\n12345678\r\n$8\r\n12345678\r\n$8\r\n12345678\r\n";
         return s;
       }(),
       [] {
         auto l = Small();
         l.maxReplyBytes = 600;
         return l;
       }()},
  };
  for (const auto& c : cases) {
    auto whole = ParseChunks({c.wire}, c.limits);
    ASSERT_FALSE(whole.empty()) << c.name;
    // Only the last entry is compared, since replies finished before the fault may stand ahead of
    // it.
    EXPECT_EQ(whole.back(), "error") << c.name;
    // Split anywhere, the verdict stays the same.
    for (std::size_t cut = 1; cut < c.wire.size(); ++cut) {
      auto split = ParseChunks({c.wire.substr(0, cut), c.wire.substr(cut)}, c.limits);
      ASSERT_FALSE(split.empty()) << c.name << " cut at " << cut;
      EXPECT_EQ(split.back(), "error") << c.name << " cut at " << cut;
    }
  }
}

TEST(RespParser, StaysFailedAfterAnError) {
  RespParser p;
  // One call both completes a reply and fails.
  EXPECT_FALSE(p.Feed("+OK\r\n!bad\r\n"));
  EXPECT_TRUE(p.HasReply());  // what came before the bad byte is kept
  EXPECT_EQ(Describe(p.TakeReply()), "+OK");
  // Valid input no longer helps: after an error the parser cannot know where a reply begins.
  EXPECT_FALSE(p.Feed("+OK\r\n"));
  EXPECT_FALSE(p.HasReply());
}

// A bulk string over the skip limit is read past in whatever chunks it arrives: it comes out
// empty with its length, holds no memory, and the replies after it parse as usual.
TEST(RespParser, SkipsBulkStringsOverTheSkipLimit) {
  RespLimits limits;
  limits.skipBulkOver = 10;
  // At 5000 bytes the big string is over both limits, so it would be refused if maxBulk were
  // checked first.
  limits.maxBulk = 20;  // the skip limit is checked first
  const std::string big(5000, 'x');
  const std::string stream = "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$" + std::to_string(big.size()) +
                             "\r\n" + big + "\r\n" + "$10\r\n0123456789\r\n";
  // The chunk sizes put the header, body and closing CRLF of the skipped string in separate calls,
  // at uneven borders, and in a single call.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    RespParser p(limits);
    for (std::size_t i = 0; i < stream.size(); i += chunk)
      ASSERT_TRUE(p.Feed(std::string_view(stream).substr(i, chunk))) << chunk;
    ASSERT_TRUE(p.HasReply());
    Reply message = p.TakeReply();
    ASSERT_EQ(message.elements.size(), 3u);
    EXPECT_EQ(message.elements[1].text, "ch");
    EXPECT_EQ(message.elements[1].skippedBytes, 0u);
    EXPECT_EQ(message.elements[2].type, Reply::Type::Bulk);
    EXPECT_EQ(message.elements[2].skippedBytes, big.size());
    EXPECT_TRUE(message.elements[2].text.empty());
    // Leaves room for a string's built-in buffer but catches one that reserved space for the 5000
    // bytes.
    EXPECT_LT(message.elements[2].text.capacity(), 64u);
    ASSERT_TRUE(p.HasReply());
    EXPECT_EQ(p.TakeReply().text, "0123456789");  // at the limit: kept
  }
  RespParser defaults;  // no skip limit: maxBulk alone decides
  limits.skipBulkOver = std::numeric_limits<std::size_t>::max();
  RespParser refusing(limits);
  // The header alone is enough for the refusal: 21 is over maxBulk of 20, and no body has been
  // sent. For the default parser, success means only that nothing is wrong so far.
  EXPECT_FALSE(refusing.Feed("$21\r\n"));
  EXPECT_TRUE(defaults.Feed("$21\r\n"));
}

TEST(Resp, EncodesCommandsAsBulkStringArrays) {
  EXPECT_EQ(EncodeCommand({"PING"}), "*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(EncodeCommand({"PUBLISH", "ch", ""}), "*3\r\n$7\r\nPUBLISH\r\n$2\r\nch\r\n$0\r\n\r\n");
  std::vector<std::string> args = {"SET", "k", std::string("a\r\n\0", 4)};
  EXPECT_EQ(EncodeCommand(args),
            std::string("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\na\r\n\0\r\n", 30));
  // What we encode, we parse back.
  RespParser p;
  ASSERT_TRUE(p.Feed(EncodeCommand(args)));
  EXPECT_EQ(Describe(p.TakeReply()), "[$SET,$k,$" + std::string("a\r\n\0", 4) + "]");
}

TEST(KeySlot, UsesCrc16AndHashTags) {
  // 0x31C3 is 12739, already below 16384, so the modulo leaves it unchanged.
  EXPECT_EQ(KeySlot("123456789"), 0x31C3 % 16384);  // the CRC16/XMODEM check value
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("{user1000}.followers"));
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("user1000"));
  EXPECT_NE(KeySlot("foo{}{bar}"), KeySlot("bar"));  // an empty tag means the whole key
  // The tag runs from the first "{" to the first "}" after it, which makes it "{bar".
  EXPECT_EQ(KeySlot("foo{{bar}}zap"), KeySlot("{bar"));
  EXPECT_EQ(KeySlot("foo{bar}{zap}"), KeySlot("bar"));
  EXPECT_LT(KeySlot(""), 16384);
}

Reply Int(std::int64_t v) {
  Reply r;
  r.type = Reply::Type::Integer;
  r.integer = v;
  return r;
}
Reply Bulk(std::string s) {
  Reply r;
  r.type = Reply::Type::Bulk;
  r.text = std::move(s);
  return r;
}
Reply Arr(std::vector<Reply> e) {
  Reply r;
  r.type = Reply::Type::Array;
  r.elements = std::move(e);
  return r;
}

TEST(ClusterSlots, ParsesRangesPrimariesAndReplicas) {
  // A range is first slot, last slot, primary, then replicas; a node is host, port and an optional
  // id, left out in the third range. That range lies inside the first one and must take slot 100
  // from it.
  auto reply = Arr({
      Arr({Int(0), Int(5460), Arr({Bulk("127.0.0.1"), Int(7000), Bulk("id0")}),
           Arr({Bulk("127.0.0.1"), Int(7003), Bulk("id3")})}),
      Arr({Int(5461), Int(16383), Arr({Bulk(""), Int(7001), Bulk("id1")})}),
      Arr({Int(100), Int(100), Arr({Bulk("::1"), Int(7002)})}),
  });
  auto map = detail::ParseClusterSlots(reply, "10.0.0.9");
  ASSERT_TRUE(map) << map.error().Text();
  ASSERT_NE(map->ForSlot(0), nullptr);
  EXPECT_EQ(map->ForSlot(0)->primary, "127.0.0.1:7000");
  EXPECT_EQ(map->ForSlot(0)->replicas, std::vector<std::string>{"127.0.0.1:7003"});
  EXPECT_EQ(map->ForSlot(16383)->primary, "10.0.0.9:7001");  // the queried node's own host
  EXPECT_EQ(map->ForSlot(100)->primary, "[::1]:7002");
  map->Move(16383, "127.0.0.1:7000");
  EXPECT_EQ(map->ForSlot(16383)->primary, "127.0.0.1:7000");
}

TEST(ClusterSlots, RefusesMalformedReplies) {
  // In order: not an array, no ranges, no node, first slot after last, last slot past 16383, port
  // above 65535, host not a string, and first slot not an integer.
  const std::vector<Reply> bad = {
      Int(1),
      Arr({}),
      Arr({Arr({Int(0), Int(10)})}),
      Arr({Arr({Int(10), Int(0), Arr({Bulk("h"), Int(1)})})}),
      Arr({Arr({Int(0), Int(16384), Arr({Bulk("h"), Int(1)})})}),
      Arr({Arr({Int(0), Int(1), Arr({Bulk("h"), Int(70000)})})}),
      Arr({Arr({Int(0), Int(1), Arr({Int(5), Int(1)})})}),
      Arr({Arr({Bulk("0"), Int(1), Arr({Bulk("h"), Int(1)})})}),
  };
  for (const auto& r : bad) EXPECT_FALSE(detail::ParseClusterSlots(r, "h")) << Describe(r);
}

// As many ranges as there are slots is the most a reply may hold; a later range wins where
// ranges overlap, even when every range covers the whole space.
TEST(ClusterSlots, TakesUpToOneRangePerSlotAndLetsLaterRangesWin) {
  auto node = [](int port) { return Arr({Bulk("h"), Int(port)}); };
  std::vector<Reply> perSlot;
  // Ports repeat as 1000, 1001, 1002, so the 16384 ranges must merge into 3 shards by primary.
  for (int s = 0; s < 16384; ++s) perSlot.push_back(Arr({Int(s), Int(s), node(1000 + s % 3)}));
  auto map = detail::ParseClusterSlots(Arr(perSlot), "h");
  ASSERT_TRUE(map) << map.error().Text();
  EXPECT_EQ(map->shards.size(), 3u);
  EXPECT_EQ(map->ForSlot(16383)->primary, "h:" + std::to_string(1000 + 16383 % 3));

  // Range 16385 is valid in itself; only the count is wrong.
  perSlot.push_back(Arr({Int(0), Int(0), node(1)}));
  auto tooMany = detail::ParseClusterSlots(Arr(perSlot), "h");
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().Text(), "redis: CLUSTER SLOTS reply has more than 16384 ranges");

  // Each range claims all slots, so the last one owns them: 16383 % 7 is 3, giving port 2003. The
  // other six primaries still count as shards. As 7 and 5 share no factor, each primary meets all
  // five replica ports many times, and they must not pile up.
  std::vector<Reply> whole;
  for (int i = 0; i < 16384; ++i)
    whole.push_back(Arr({Int(0), Int(16383), node(2000 + i % 7), node(3000 + i % 5)}));
  map = detail::ParseClusterSlots(Arr(whole), "h");
  ASSERT_TRUE(map) << map.error().Text();
  EXPECT_EQ(map->shards.size(), 7u);
  const int last = 2000 + 16383 % 7;
  for (int s : {0, 8191, 16383}) EXPECT_EQ(map->ForSlot(s)->primary, "h:" + std::to_string(last));
  EXPECT_EQ(map->ForSlot(0)->replicas.size(), 5u);  // each replica listed once
}

TEST(ClusterSlots, ParsesRedirects) {
  auto moved = detail::ParseRedirect("MOVED 3999 127.0.0.1:6381", "127.0.0.1:6379");
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->ask);
  EXPECT_EQ(moved->slot, 3999);
  EXPECT_EQ(moved->address, "127.0.0.1:6381");
  // An empty host is filled from the address that sent the redirect, while the port comes from the
  // redirect: 7000, not 7001.
  auto ask = detail::ParseRedirect("ASK 12 :7000", "10.1.2.3:7001");
  ASSERT_TRUE(ask);
  EXPECT_TRUE(ask->ask);
  EXPECT_EQ(ask->address, "10.1.2.3:7000");
  // In order: another error, no slot or address, slot not a number, slot past 16383, empty
  // address, and no address.
  for (const char* e :
       {"ERR wrong", "MOVED", "MOVED x 1.2.3.4:5", "MOVED 16384 h:1", "ASK 1 ", "MOVED 1"})
    EXPECT_FALSE(detail::ParseRedirect(e, "h:1")) << e;
}

}  // namespace
}  // namespace platform::redis
