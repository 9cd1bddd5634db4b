#include <string>

#include <gtest/gtest.h>

#include "common/json_depth.hpp"

#include "shell/app.hpp"
#include "shell/message.hpp"

namespace {

// A reply that would throw in the GTK callback ends the program; bytes that are
// not UTF-8 must become U+FFFD instead.
TEST(PageJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(shell::page_json(shell::json{{"ok", "caf\xc3\xa9 \xff!"}}), "{\"ok\":\"caf\xc3\xa9 \xef\xbf\xbd!\"}");
  EXPECT_EQ(shell::page_json(shell::json("cut \xc3")), "\"cut \xef\xbf\xbd\"");
}

}  // namespace

TEST(JsonDepth, CountsNestingOutsideStringsAndWithoutRecursion) {
  using ortavo::json_depth::text_within;
  using ortavo::json_depth::value_within;
  struct Case {
    std::string text;
    std::size_t limit;
    bool within;
  } cases[] = {
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {R"(["[[[[", "\"[[[["])", 1, true},  // brackets inside strings, an escaped quote
      {"[[[]],[[]]]", 3, true},            // depth falls back between siblings
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_within(c.text, c.limit), c.within) << c.text << " within " << c.limit;
    EXPECT_EQ(value_within(nlohmann::json::parse(c.text), c.limit), c.within) << c.text << " within " << c.limit;
  }
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_FALSE(text_within(deep));
  EXPECT_TRUE(text_within(deep, 100'000));
}

namespace {

// JSON.stringify writes a lone surrogate as an escape; a strict parse would
// refuse the whole message for it.
TEST(PageMessage, LoneSurrogatesBecomeReplacementCharactersAndPairsStay) {
  struct Case {
    std::string text;  // the "text" argument as JSON.stringify writes it
    std::string read;  // what the command receives, UTF-8
  } cases[] = {
      {R"("cut \ud83d")", "cut \xef\xbf\xbd"},                      // a high surrogate at the end
      {R"("\ude00 tail")", "\xef\xbf\xbd tail"},                    // a low surrogate alone
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},                    // a pair is one emoji
      {R"("\uD83D\uDE00\uD83D")", "\xf0\x9f\x98\x80\xef\xbf\xbd"},  // a pair, then a lone one
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},                        // high surrogate, then no low one
      {R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, no escape
      {R"("caf\u00e9 \"q\"")", "caf\xc3\xa9 \"q\""},
  };
  for (const auto& c : cases) {
    auto msg = shell::read_message(R"({"cmd":"replace_selection","args":{"text":)" + c.text + "}}");
    ASSERT_TRUE(msg) << c.text << ": " << msg.error();
    EXPECT_EQ(msg->cmd, "replace_selection");
    EXPECT_EQ(msg->args["text"], c.read) << c.text;
  }
}

TEST(PageMessage, KeysHoldingLoneSurrogatesAreReadToo) {
  auto msg = shell::read_message(R"({"cmd":"diag_log","args":{"\ud800":"x"}})");
  ASSERT_TRUE(msg) << msg.error();
  EXPECT_TRUE(msg->args.contains("\xef\xbf\xbd"));
}

TEST(PageMessage, AMessageNestedBeyondTheBoundGetsTheArgumentErrorOfItsCommand) {
  const std::size_t levels = 100'000;
  for (std::string cmd : {"no_such_command", "replace_selection"}) {
    auto msg = shell::read_message(R"({"cmd":")" + cmd + R"(","args":)" + std::string(levels, '[') +
                                   std::string(levels, ']') + "}");
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error(), "invalid args `args` for command `" + cmd + "`: nested deeper than 256 levels");
  }
  // The bound counts the message itself: its args may nest 255 levels.
  const std::size_t fits = ortavo::json_depth::max_depth - 1;
  auto deep = shell::read_message(R"({"cmd":"x","args":)" + std::string(fits, '[') + std::string(fits, ']') + "}");
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_TRUE(ortavo::json_depth::value_within(deep->args, fits));
}

TEST(PageMessage, WhatIsNotACommandMessageIsInvalid) {
  for (std::string text :
       {"null", "", "[]", R"({"args":{}})", R"({"cmd":1})", R"({"cmd":"x",)", "{\"cmd\":\"x\"}\x01"}) {
    auto msg = shell::read_message(text);
    ASSERT_FALSE(msg) << text;
    EXPECT_EQ(msg.error(), "invalid message") << text;
  }
  auto bare = shell::read_message(R"({"cmd":"ax_trusted"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, nlohmann::json::object());
}

}  // namespace
