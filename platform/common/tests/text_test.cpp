/*
 * Pins down the text helpers with tables of inputs and expected results, which each test walks in
 * a loop. The rows lean towards boundaries: the first and last value of a range, the bytes just
 * outside it, empty input and input cut short. Expected bytes are written as escapes, so they can
 * be compared exactly. The UTF-8 rules are exercised three ways, through decoding, through
 * validation with repair, and through JSON quoting, and the three must agree on which bytes are
 * bad.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::text {
namespace {

// U+FFFD encoded in UTF-8, which is what ToValidUtf8 writes for each bad byte.
const std::string Replacement = "\xef\xbf\xbd";

std::string times(int n, const std::string& s) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The valid rows sit at the edges of each length: 0x80 and 0x7ff for two bytes, 0x800 and 0xffff
// for three, 0x10000 and 0x10ffff for four. The rows just beyond those edges must be rejected.
TEST(Utf8, DecodesTheFirstSequenceOrRejectsIt) {
  struct Case {
    std::string in;
    char32_t codePoint;
    std::size_t length;  // 0: invalid
  };
  // Inputs holding a NUL are built with an explicit length, because the constructor from a plain
  // literal would stop at the NUL.
  const Case cases[] = {
      {"A", 'A', 1},
      {std::string("\0x", 2), 0, 1},
      {"\x7f", 0x7f, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xc3\xa9rest", 0xe9, 2},
      {"\xdf\xbf", 0x7ff, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xd7ff, 3},
      {"\xee\x80\x80", 0xe000, 3},
      {"\xef\xbf\xbf", 0xffff, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf0\x9f\x98\x80", 0x1f600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"", 0, 0},
      {"\x80", 0, 0},  // continuation byte first
      {"\xbf", 0, 0},
      {"\xc0\x80", 0, 0},          // overlong NUL
      {"\xc1\xbf", 0, 0},          // overlong two bytes
      {"\xe0\x9f\xbf", 0, 0},      // overlong three bytes
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong four bytes
      {"\xed\xa0\x80", 0, 0},      // first surrogate
      {"\xed\xbf\xbf", 0, 0},      // last surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xf8\x88\x80\x80\x80", 0, 0},
      {"\xfe", 0, 0},
      {"\xff", 0, 0},
      {"\xc3", 0, 0},  // truncated
      {"\xe2\x82", 0, 0},
      {"\xf0\x9f\x98", 0, 0},
      {"\xc3\x28", 0, 0},  // bad continuation
      {"\xe2\x28\xa1", 0, 0},
      {"\xe2\x82\x28", 0, 0},
      {"\xf0\x9f\x98\x28", 0, 0},
      {"\xf0\x9f\x28\x80", 0, 0},
  };
  for (const auto& c : cases) {
    const auto seq = DecodeUtf8(c.in);
    EXPECT_EQ(seq.length, c.length) << testing::PrintToString(c.in);
    // A rejected sequence has no meaningful code point, so only its length is checked.
    if (c.length != 0) {
      EXPECT_EQ(seq.codePoint, c.codePoint) << testing::PrintToString(c.in);
    }
  }
}

TEST(Utf8, ValidatesWholeTextsAndReplacesEachBadByte) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  };
  // The literal "a\xff" is split from "b" because a hex escape takes every hex digit that follows,
  // and 'b' is one. The surrogate \xed\xa0\x80 needs three replacements: once the lead byte is
  // dropped, the other two are continuation bytes with nothing before them.
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {std::string("nul\0", 4), true, std::string("nul\0", 4)},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {Replacement, true, Replacement},
      {"\xff", false, Replacement},
      {"a\xff"
       "b",
       false, "a" + Replacement + "b"},
      {"\xc3", false, Replacement},
      {"\xc0\xaf", false, times(2, Replacement)},
      {"\xed\xa0\x80", false, times(3, Replacement)},
      {"\xf4\x90\x80\x80", false, times(4, Replacement)},
      {"\xe2\x82", false, times(2, Replacement)},
      // Only the bad bytes go; the valid sequence after them stays.
      {"\xe2\xe2\x82\xac", false, Replacement + "\xe2\x82\xac"},
      {"a\xe2\x82\xac\xe2", false, "a\xe2\x82\xac" + Replacement},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.in), c.valid) << testing::PrintToString(c.in);
    const std::string repaired = ToValidUtf8(c.in);
    EXPECT_EQ(repaired, c.repaired) << testing::PrintToString(c.in);
    // Repair must produce text that the validator accepts, so repairing it a second time would
    // change nothing.
    EXPECT_TRUE(IsValidUtf8(repaired)) << testing::PrintToString(c.in);
  }
}

TEST(PercentDecode, DecodesEscapesOrRejectsTheText) {
  // "%2541" shows that decoding happens once: the '%' it produces does not start a new escape. In
  // "%%41" the second '%' is read as a digit and fails, and "% 41" and "%-1" show that blanks and
  // signs, which a general number parser might take, are refused. One bad escape rejects the whole
  // text, even after a good one, as in "ok%41%x1".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a%20b", "a b"},
      {"%41%6a%6A", "Ajj"},
      {"a+b", "a+b"},
      {"%25", "%"},
      {"%2541", "%41"},
      {"%00", std::string("\0", 1)},
      {"%ff%FF", "\xff\xff"},
      {"%E2%82%AC", "\xe2\x82\xac"},
      {"%", std::nullopt},
      {"a%", std::nullopt},
      {"%4", std::nullopt},
      {"a%2", std::nullopt},
      {"%g0", std::nullopt},
      {"%0g", std::nullopt},
      {"%%41", std::nullopt},
      {"% 41", std::nullopt},
      {"%-1", std::nullopt},
      {"ok%41%x1", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PercentDecode(in), want) << in;
}

TEST(HexValue, DigitsOfEitherCaseAndNothingElse) {
  // '/' and ':' are the neighbours of the digits, '@' and '`' come just before the letters, and
  // 'g' and 'G' just after 'f' and 'F'. '\xff' is negative where char is signed.
  const std::pair<char, int> cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'g', -1},
      {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\0', -1}, {'\xff', -1},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(HexValue(c), want) << c;
  EXPECT_EQ(HexDigits.size(), 16u);
  // Round trip: the digit written for a value must read back as that value.
  for (int v = 0; v < 16; ++v) EXPECT_EQ(HexValue(HexDigits[v]), v);
}

TEST(CaseFolding, OnlyAsciiLettersFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The last row holds the UTF-8 bytes of an accented capital and its small letter; they differ in
  // case but are not ASCII, so they must stay unequal.
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"UPGRADE", "upgrade", true},
      {"Z", "z", true},
      {"", "", true},
      {"a", "", false},
      {"abc", "abd", false},
      {"upgrade", "upgrade ", false},
      {"@", "`", false},  // one bit apart, like a letter and its other case
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Checked with the arguments swapped too, since the comparison must not depend on their order.
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }

  // "@[`{" holds the four bytes that border A-Z and a-z, so a range that is off by one would
  // change them.
  const std::pair<std::string, std::string> lower[] = {
      {"", ""},
      {"MiXeD-123", "mixed-123"},
      {"@[`{", "@[`{"},
      {"\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},
  };
  for (const auto& [in, want] : lower) EXPECT_EQ(AsciiLower(in), want) << in;

  const std::pair<std::string, std::string> upper[] = {
      {"", ""},
      {"MiXeD-123", "MIXED-123"},
      {"@[`{", "@[`{"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9T\xc3\xa9"},
  };
  for (const auto& [in, want] : upper) EXPECT_EQ(AsciiUpper(in), want) << in;
}

TEST(Trim, BlanksAndAsciiSpace) {
  struct Case {
    std::string in;
    std::string blanks;
    std::string space;
  };
  // Trimming stops at the first byte outside the set: in " \r x \n " TrimBlanks removes the outer
  // spaces and then halts at \r and \n, leaving the blanks inside. The bytes \xc2\xa0 are a
  // no-break space in UTF-8, which neither function removes.
  const Case cases[] = {
      {"", "", ""},
      {" \t ", "", ""},
      {"a", "a", "a"},
      {" \t a b \t ", "a b", "a b"},
      {"\ta", "a", "a"},
      {"x\n", "x\n", "x"},
      {"\r\n x \v\f", "\r\n x \v\f", "x"},
      {" \r x \n ", "\r x \n", "x"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimBlanks(c.in), c.blanks) << testing::PrintToString(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.space) << testing::PrintToString(c.in);
  }
  // A chosen set: what a .env line sheds, CR included, and nothing else.
  EXPECT_EQ(Trim(" \t\rv a\r\t ", " \t\r"), "v a");
  // The newline is not in the set, so it also shields whatever lies behind it; an empty set trims
  // nothing.
  EXPECT_EQ(Trim("\nv\n", " \t\r"), "\nv\n");
  EXPECT_EQ(Trim("xxx", "x"), "");
  EXPECT_EQ(Trim("abc", ""), "abc");
}

TEST(Split, KeepsEmptyPieces) {
  struct Case {
    std::string in;
    char separator;
    std::vector<std::string_view> pieces;
  };
  // ",a,,"  has three separators and so four pieces, and empty input still gives one empty piece.
  const Case cases[] = {
      {"a,b,c", ',', {"a", "b", "c"}},  {"", ',', {""}},       {",", ',', {"", ""}},
      {",a,,", ',', {"", "a", "", ""}}, {"abc", ',', {"abc"}}, {"k=v;p,q", ';', {"k=v", "p,q"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.in, c.separator), c.pieces) << c.in;
}

TEST(BackslashEscape, OnlyTheFiveShortForms) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"},
      {'a', ""},     {'\b', ""},     {'\f', ""},    {'/', ""},     {'\'', ""},
      {0, ""},       {0x2028, ""},   {0x10a, ""},  // 0x10a: '\n' in its low byte
  };
  // The cast prints the number, as C++20 deletes the stream operator of a narrow stream for
  // char32_t.
  for (const auto& [c, want] : cases) EXPECT_EQ(BackslashEscape(c), want) << std::uint32_t{c};
}

std::string json(std::string_view s, JsonEscape e) {
  std::string out;
  AppendJsonString(out, s, e);
  return out;
}

TEST(JsonString, EscapesPerMode) {
  struct Case {
    std::string in;
    std::string html;
    std::string plain;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"<b>&", R"("\u003cb\u003e\u0026")", R"("<b>&")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")", R"("say \"hi\"\\")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")", R"("a\nb\rc\td")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")",
       R"("\u0001\u001f\u0008\u000c")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")", R"("nul\u0000x")"},
      {"\u2028\u2029", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"a\u2028b", R"("a\u2028b")", R"("a\u2028b")"},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\"",
       "\"caf\u00e9 \u20ac \U0001F600\""},
      {"\x7f/'", "\"\x7f/'\"", "\"\x7f/'\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json(c.in, JsonEscape::Html), c.html) << c.in;
    EXPECT_EQ(json(c.in, JsonEscape::Plain), c.plain) << c.in;
  }
}

TEST(JsonString, InvalidUtf8BecomesReplacementPerByte) {
  // In "\xe2\x82<" the truncated sequence must not swallow the '<': the two bad bytes are replaced
  // one by one, and '<' is then escaped or kept as the mode says.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // truncated 2-byte sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82<", R"("\ufffd\ufffd\u003c")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD passes as it is
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(json(in, JsonEscape::Html), want);
  EXPECT_EQ(json("\xe2\x82<", JsonEscape::Plain), R"("\ufffd\ufffd<")");
}

// The output string is extended, not cleared, so a caller can build a larger document piece by
// piece and change the mode between strings.
TEST(JsonString, AppendsAfterWhatIsThere) {
  std::string out = "[";
  AppendJsonString(out, "a", JsonEscape::Html);
  out += ',';
  AppendJsonString(out, "b\n", JsonEscape::Plain);
  EXPECT_EQ(out, R"(["a","b\n")");
}

}  // namespace
}  // namespace platform::text
