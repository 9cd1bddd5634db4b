#include <string>

#include <gtest/gtest.h>

#include "shell/app.hpp"

namespace {

// A reply that would throw in the GTK callback ends the program; bytes that are
// not UTF-8 must become U+FFFD instead.
TEST(PageJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(shell::page_json(shell::json{{"ok", "caf\xc3\xa9 \xff!"}}), "{\"ok\":\"caf\xc3\xa9 \xef\xbf\xbd!\"}");
  EXPECT_EQ(shell::page_json(shell::json("cut \xc3")), "\"cut \xef\xbf\xbd\"");
}

}  // namespace
