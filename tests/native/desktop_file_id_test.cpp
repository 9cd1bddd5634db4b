// Which bundle ids from a page may be looked up as desktop files at all.

#include "desktop/glib/desktop_index.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

TEST(DesktopFileId, OnlyTextsThatCannotReachAnotherFolderAreLookedUp) {
  struct Case {
    std::string id;
    bool looked_up;
  };
  const Case cases[] = {
      {"org.xfce.mousepad", true},
      {"debian-xterm", true},
      {"firefox-esr", true},
      {"com.jetbrains.IntelliJ-IDEA_2024", true},
      {"org.gnome.Évolution", true},  // non-ASCII names are fine
      {"a.b", true},
      {"x.", true},  // a trailing dot is not a step up
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"../../etc/passwd", false},
      {"a..b", false},
      {"org.xfce..mousepad", false},
      {"applications/mousepad", false},
      {"/usr/share/applications/mousepad", false},
      {"a\\b", false},
      {"..\\evil", false},
      {"mouse\0pad"s, false},
      {"mousepad\0"s, false},
      {"mouse\npad", false},
      {"mouse\tpad", false},
      {"mouse\x7Fpad", false},
      {"mouse\xC2\x85pad", false},  // NEL, a C1 control
      {"mouse\xC3pad", false},      // a cut UTF-8 sequence
      {"\xFF\xFE", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop::glib::is_desktop_file_id(c.id), c.looked_up) << '"' << c.id << '"';
}

}  // namespace
