// The load generator's bookkeeping: event texts, delivery records, histograms, token files and
// result blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <random>
#include <thread>

#include "events.h"
#include "platform/json/writer.h"
#include "stats.h"
#include "tool_process.h"

namespace load {
namespace {

// The frame the service sends for an event: the text as the JSON string body.
std::string clientFrame(std::int64_t type, const std::string& body) {
  std::string out;
  platform::json::Writer(out)
      .BeginObject()
      .Key("messageType")
      .Int(type)
      .Key("body")
      .String(body)
      .EndObject();
  return out;
}

TEST(EventText, SurvivesTheTripThroughAClientFrame) {
  // Asked for 0 or 10 bytes, the text comes out longer, because the sequence number and the time
  // are not cut. Above 30 bytes the size must be exact.
  for (std::size_t bytes : {0, 10, 200, 5000}) {
    const std::string text = EventMessage(123456, 987654321012345, bytes);
    EXPECT_GE(text.size(), bytes);
    if (bytes > 30) {
      EXPECT_EQ(text.size(), bytes);
    }
    std::uint64_t seq = 0;
    std::int64_t ns = 0;
    // ASSERT stops the test here, since comparing the zeros in seq and ns would say nothing more.
    ASSERT_TRUE(ParseEventFrame(clientFrame(2, text), seq, ns)) << text;
    EXPECT_EQ(seq, 123456u);
    EXPECT_EQ(ns, 987654321012345);
  }
}

TEST(EventText, OtherFramesAreNotEvents) {
  // Each frame misses one thing: the marker, both colons, the time, the closing colon, a numeric
  // or non-negative sequence number, the body, or the JSON itself.
  const std::string frames[] = {
      clientFrame(2, "hello"),  clientFrame(2, "L12"),
      clientFrame(2, "L12:"),   clientFrame(2, "L12:34"),
      clientFrame(2, "Lx:34:"), clientFrame(2, "L-1:34:"),
      R"({"messageType":2})",   "",
  };
  for (const auto& f : frames) {
    std::uint64_t seq = 0;
    std::int64_t ns = 0;
    EXPECT_FALSE(ParseEventFrame(f, seq, ns)) << f;
  }
}

TEST(EventBook, CountsEveryReceiptAndKeepsExactLatencies) {
  // Three events with room for four latencies each, so index 3 is the first one outside.
  EventBook book(3, 4);
  EXPECT_FALSE(book.Receive(3, 0, 10));  // outside the book
  // Five receipts of event 1 from two threads: four latencies fit, the fifth is only counted.
  std::thread other([&] {
    book.Receive(1, 1000, 1300);
    book.Receive(1, 1000, 1100);
  });
  book.Receive(1, 1000, 1200);
  // Joining here makes 1500 and 1400 the fourth and fifth receipts. Without it another latency
  // than 400 could be the one dropped.
  other.join();
  book.Receive(1, 1000, 1500);
  book.Receive(1, 1000, 1400);
  EXPECT_EQ(book.At(1).received.load(), 5u);
  // lastNs is the greatest arrival time, not the one stored last: 1500 was received before 1400.
  EXPECT_EQ(book.At(1).lastNs.load(), 1500);
  // The first four receipts (whatever their order) are kept; the fifth, 400 ns, is not.
  auto latencies = book.Latencies(1);
  // The slots fill in the order in which the threads got there, which differs from run to run.
  std::sort(latencies.begin(), latencies.end());
  EXPECT_EQ(latencies, (std::vector<std::int64_t>{100, 200, 300, 500}));
  EXPECT_EQ(book.At(0).received.load(), 0u);
  EXPECT_TRUE(book.Latencies(0).empty());
}

TEST(Quantiles, ExactValues) {
  std::vector<std::int64_t> values;
  // Pushed in descending order, so the result must not depend on the input being sorted. The 0.50
  // quantile of 100 values is the 50th smallest, 50.
  for (int i = 100; i >= 1; --i) values.push_back(i);
  EXPECT_EQ(Quantile(values, 0.50), 50);
  EXPECT_EQ(Quantile(values, 0.99), 99);
  EXPECT_EQ(Quantile(values, 1.0), 100);
  EXPECT_EQ(Quantile(values, 0.0), 1);
  std::vector<std::int64_t> none;
  EXPECT_EQ(Quantile(none, 0.5), 0);
}

TEST(Histogram, QuantilesWithinItsResolution) {
  Histogram h;
  EXPECT_EQ(h.Quantile(0.5), 0);
  // The fixed seed makes the run repeatable.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint64_t> dist(0, 2'000'000);
  std::vector<std::int64_t> exact;
  for (int i = 0; i < 20000; ++i) {
    const auto v = dist(rng);
    h.Record(v);
    exact.push_back(static_cast<std::int64_t>(v));
  }
  // Quantiles are read from a merged copy, so Merge is tested together with Record.
  Histogram merged;
  merged.Merge(h);
  for (double q : {0.5, 0.9, 0.99}) {
    const double want = Quantile(exact, q);
    // Buckets lose precision, so 2 percent is allowed: for an exact 1,000,000 the result may be
    // off by 20,001.
    EXPECT_NEAR(merged.Quantile(q), want, want * 0.02 + 1) << q;
  }
  EXPECT_EQ(merged.Count(), 20000u);
  // Unlike the quantiles, the maximum has no tolerance.
  EXPECT_EQ(static_cast<double>(merged.Max()), Quantile(exact, 1.0));
  Histogram small;
  for (std::uint64_t v : {3, 3, 3, 90}) small.Record(v);
  EXPECT_EQ(small.Quantile(0.5), 3);
  EXPECT_EQ(small.Quantile(1.0), 90);
  Histogram huge;
  huge.Record(UINT64_MAX);  // clamped into the last bucket, never out of bounds
  EXPECT_EQ(huge.Count(), 1u);
}

TEST(TokenFile, ReadsTokensAndFoodbanks) {
  tools::testing::TempDir dir;
  // The lines cover a comment, a blank line, a tab with surrounding spaces, and a token without a
  // food bank, which takes the default passed as second argument.
  const auto path = dir.Write("tokens", "# screens\nalpha 7\n\n  beta\t7  \ngamma 9\ndelta\n");
  auto file = ReadTokenFile(path.string(), 3);
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_EQ(file->tokens.size(), 4u);
  EXPECT_EQ(file->tokens[1].token, "beta");
  EXPECT_EQ(file->tokens[1].foodbank, 7);
  EXPECT_EQ(file->tokens[3].foodbank, 3);  // the default
  // Each food bank is listed once, in order of first appearance. foodbankIndex points into this
  // list: gamma has food bank 9, at index 1.
  EXPECT_EQ(file->foodbanks, (std::vector<std::int64_t>{7, 9, 3}));
  EXPECT_EQ(file->tokens[2].foodbankIndex, 1u);

  const std::pair<std::string, std::string> bad[] = {
      {"a 7\nb x\n", "line 2: food bank"},
      {"a 7 8\n", "line 1: expected TOKEN [FOODBANK]"},
      {"# nothing\n\n", "holds no token"},
  };
  for (const auto& [content, why] : bad) {
    auto p = dir.Write("bad", content);
    auto r = ReadTokenFile(p.string(), 0);
    ASSERT_FALSE(r) << content;
    EXPECT_NE(r.error().message.find(why), std::string::npos) << r.error().message;
  }
  EXPECT_FALSE(ReadTokenFile((dir.Path() / "missing").string(), 0));
}

std::string captured(const Report& r) {
  // Flushing first sends text that is already buffered to the real stdout; otherwise it would end
  // up in the capture.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  r.Print();
  return testing::internal::GetCapturedStdout();
}

TEST(Report, KeyValueLinesAndJson) {
  Report text("opened", false);
  text.Add("mode", std::string("hold")).AddInt("sessions_open", 5).Add("open_seconds", 1.23456);
  text.AddItem("event", {{"seq", std::int64_t{1}}, {"p99_ms", 2.5}});
  EXPECT_EQ(captured(text),
            "phase: opened\nmode: hold\nsessions_open: 5\nopen_seconds: 1.235\n"
            "event: seq=1 p99_ms=2.500\n\n");

  Report json("opened", true);
  json.Add("mode", std::string("hold")).AddInt("sessions_open", 5).Add("open_seconds", 1.23456);
  json.AddItem("event", {{"seq", std::int64_t{1}}});
  const std::string line = captured(json);
  ASSERT_EQ(line.back(), '\n');
  const auto v = boost::json::parse(line).as_object();
  EXPECT_EQ(v.at("phase").as_string(), "opened");
  EXPECT_EQ(v.at("sessions_open").as_int64(), 5);
  // The JSON value is rounded to three decimals just like the text form: 1.23456 becomes 1.235.
  EXPECT_DOUBLE_EQ(v.at("open_seconds").as_double(), 1.235);
  EXPECT_EQ(v.at("event").as_array().at(0).as_object().at("seq").as_int64(), 1);
}

TEST(ProcessSample, ReadsThisProcess) {
  auto self = SampleProcess(getpid());
  ASSERT_TRUE(self);
  EXPECT_GT(self->rssKiB, 0);
  EXPECT_GE(self->cpuSeconds, 0);
  // This number lies far above the highest process id Linux hands out, so no such process can
  // exist.
  EXPECT_FALSE(SampleProcess(0x7ffffff0));
}

}  // namespace
}  // namespace load
