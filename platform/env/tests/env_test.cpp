/*
 * Checks the .env parser and the variable lookups, using the real process environment. Fixture
 * tests write a file into a temporary directory, load it and read the variables back, while the
 * ParseDotEnv tests work on text alone. Loading keeps variables that are already set, so a test
 * first clears its names with track, and TearDown unsets them again.
 */
#include "platform/env/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform::env {
namespace {

class DotEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running in parallel out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("dotenv-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    for (const auto& k : keys_) ::unsetenv(k.c_str());
  }
  // Replaces the same .env on each call. The temporary stream closes at the end of its statement,
  // so the text is on disk before the path is returned.
  std::string write(const std::string& text) {
    auto p = (dir_ / ".env").string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Calls getenv directly because Get would report a variable set to the empty string as unset.
  std::optional<std::string> var(const std::string& k) {
    keys_.push_back(k);
    const char* v = std::getenv(k.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  void track(std::initializer_list<const char*> ks) {
    for (auto k : ks) {
      keys_.emplace_back(k);
      ::unsetenv(k);
    }
  }

  std::filesystem::path dir_;
  std::vector<std::string> keys_;
};

TEST_F(DotEnv, Grammar) {
  track({"DE_PLAIN", "DE_EXPORTED", "DE_SQ", "DE_DQ", "DE_COMMENT", "DE_HASH", "DE_EMPTY",
         "DE_SPACED", "DE_EQ", "DE_NOEXPAND", "DE_MULTI"});
  ASSERT_TRUE(
      LoadDotEnv(write("# a comment\n"
                       "\n"
                       "DE_PLAIN=value\n"
                       "export DE_EXPORTED=yes\r\n"
                       "DE_SQ='single $HOME \\n'\n"
                       "DE_DQ=\"line\\nnext \\\"q\\\"\"\n"
                       "DE_COMMENT=abc # trailing\n"
                       "DE_HASH=a#b\n"
                       "DE_EMPTY=\n"
                       "  DE_SPACED  =  padded  \n"
                       "DE_EQ=a=b=c\n"
                       "DE_NOEXPAND=${DE_PLAIN}\n"
                       "DE_MULTI=\"one\ntwo\"\n")));
  EXPECT_EQ(var("DE_PLAIN"), "value");
  EXPECT_EQ(var("DE_EXPORTED"), "yes");
  // The file holds a backslash and an n here; single quotes keep both characters, while DE_DQ's
  // double quotes turn them into a newline.
  EXPECT_EQ(var("DE_SQ"), "single $HOME \\n");
  EXPECT_EQ(var("DE_DQ"), "line\nnext \"q\"");
  EXPECT_EQ(var("DE_COMMENT"), "abc");
  // A # opens a comment only at the value's start or after a blank.
  EXPECT_EQ(var("DE_HASH"), "a#b");
  EXPECT_EQ(var("DE_EMPTY"), "");
  EXPECT_EQ(var("DE_SPACED"), "padded");
  EXPECT_EQ(var("DE_EQ"), "a=b=c");
  EXPECT_EQ(var("DE_NOEXPAND"), "${DE_PLAIN}");
  EXPECT_EQ(var("DE_MULTI"), "one\ntwo");
}

TEST_F(DotEnv, NeverOverridesASetVariable) {
  // Must precede the setenv below, since track unsets the names it records.
  track({"DE_SET", "DE_NEW"});
  ::setenv("DE_SET", "from-env", 1);
  ASSERT_TRUE(LoadDotEnv(write("DE_SET=from-file\nDE_NEW=new\n")));
  EXPECT_EQ(var("DE_SET"), "from-env");
  EXPECT_EQ(var("DE_NEW"), "new");
}

TEST_F(DotEnv, MalformedOrMissingFileSetsNothing) {
  track({"DE_BEFORE", "DE_AFTER"});
  // Each text opens with a valid entry, so setting variables before the whole text has parsed
  // would leave DE_BEFORE behind.
  const char* bad[] = {
      "DE_BEFORE=1\nnot a pair\nDE_AFTER=2\n",
      "DE_BEFORE=1\nDE_AFTER=\"unterminated\n",
      "DE_BEFORE=1\n1BAD=2\n",
      "DE_BEFORE=1\nDE_AFTER='x' junk\n",
      "DE_BEFORE=1\n=novalue\n",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(LoadDotEnv(write(text))) << text;
    EXPECT_FALSE(var("DE_BEFORE")) << text;
    EXPECT_FALSE(var("DE_AFTER")) << text;
  }
  EXPECT_FALSE(LoadDotEnv((dir_ / "missing.env").string()));
  EXPECT_FALSE(LoadDotEnv(dir_.string()));  // a directory cannot be read as a file
}

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(ParseDotEnv, EntriesComeInFileOrderWithDuplicatesKept) {
  // When such entries are loaded, setenv without overwriting lets the first B, 2, win.
  EXPECT_EQ(ParseDotEnv("B=2\nA=1\nB=3"), (Entries{{"B", "2"}, {"A", "1"}, {"B", "3"}}));
  EXPECT_EQ(ParseDotEnv(""), Entries{});
  EXPECT_EQ(ParseDotEnv("# only a comment\n\n\r\n"), Entries{});
}

TEST(ParseDotEnv, QuotedValuesMaySpanLinesAndThenTheNextLineStarts) {
  // The value's consumed length runs past the comment to the line's end, so parsing resumes at B.
  EXPECT_EQ(ParseDotEnv("A='x\ny' # c\nB=\"1\\t2\\\\\"\nC=z"),
            (Entries{{"A", "x\ny"}, {"B", "1\t2\\"}, {"C", "z"}}));
  // An unknown escape is kept as it was written.
  EXPECT_EQ(ParseDotEnv("A=\"\\q\""), (Entries{{"A", "\\q"}}));
}

TEST(ParseDotEnv, OneBadLineRejectsTheWholeText) {
  // The prefix is stripped only when a blank follows it; a bare export stays and fails for lack of
  // an equals sign.
  EXPECT_FALSE(ParseDotEnv("A=1\nexport\n"));
  EXPECT_FALSE(ParseDotEnv("A=1\nB C=2\n"));
  EXPECT_FALSE(ParseDotEnv("A=\"open"));
  EXPECT_FALSE(ParseDotEnv("A=\"x\" y"));
}

TEST(Env, EmptyCountsAsUnset) {
  ::setenv("ENV_TEST_EMPTY", "", 1);
  ::setenv("ENV_TEST_SET", " x ", 1);
  ::unsetenv("ENV_TEST_UNSET");
  EXPECT_FALSE(Get("ENV_TEST_EMPTY"));
  EXPECT_FALSE(Get("ENV_TEST_UNSET"));
  // Get does not trim; surrounding blanks are part of the value.
  EXPECT_EQ(Get("ENV_TEST_SET"), " x ");
  EXPECT_EQ(GetOr("ENV_TEST_EMPTY", "dflt"), "dflt");
  EXPECT_EQ(GetOr("ENV_TEST_SET", "dflt"), " x ");
  ::unsetenv("ENV_TEST_EMPTY");
  ::unsetenv("ENV_TEST_SET");
}

}  // namespace
}  // namespace platform::env
