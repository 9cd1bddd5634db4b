#include <string>

#include <gtest/gtest.h>

#include "common/json_depth.hpp"

#include "shell/app.hpp"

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
      {"[[[]],[[]]]", 3, true},              // depth falls back between siblings
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_within(c.text, c.limit), c.within) << c.text << " within " << c.limit;
    EXPECT_EQ(value_within(nlohmann::json::parse(c.text), c.limit), c.within) << c.text << " within " << c.limit;
  }
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_FALSE(text_within(deep));
  EXPECT_TRUE(text_within(deep, 100'000));
}
