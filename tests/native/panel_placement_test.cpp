// Where the toast panel goes: the screen under the pointer, the bottom corner
// of its work area, and the size the rendered box asks for within that area.

#include "panels/panels.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using desktop::Frame;
using desktop::Point;
using desktop::Screen;

// A 1440 x 900 screen with a 25-pixel bar at the top, and a 1920 x 1080 screen
// to its right whose work area has a 40-pixel panel at the bottom.
const Screen kLaptop{.frame = {0, 0, 1440, 900}, .work_area = {0, 25, 1440, 875}, .primary = true};
// Its left edge, x = 1440, is also the laptop screen's right edge, so a pointer at that x tests
// which of the two owns the border.
const Screen kMonitor{.frame = {1440, 0, 1920, 1080}, .work_area = {1440, 0, 1920, 1040}};
// At 400 wide it is 20 short of the usual 420, so the left and right corners coincide at x = 0.
const Screen kNarrow{.frame = {0, 0, 400, 700}, .work_area = {0, 0, 400, 700}, .primary = true};

// `height` is what the rendered box measures, with 0 standing for no box yet; `expected` is in the
// same desktop-wide coordinates as the screens.
struct Case {
  const char* behaviour;
  std::vector<Screen> screens;
  Point pointer;
  double height;
  bool rtl;
  Frame expected;
};

// The x comes from the work area's edge and the y from its bottom: on the laptop 0 + 1440 - 420 =
// 1020 and 25 + 875 - 88 = 812. On the second screen that is 1440 + 1920 - 420 = 2940 and 1040 -
// 88 = 952. A box of 120 becomes 160 high and starts at 740, while one of 900 would become 940 and
// is cut to 875. When no screen holds the pointer, list order decides and not the `primary` flag,
// as the bottom-edge case shows.
TEST(PanelPlacement, PlacesThePanelAtTheBottomCornerOfTheWorkAreaUnderThePointer) {
  const Case cases[] = {
      {"no box gives 420 x 88 at the bottom right", {kLaptop}, {700, 400}, 0, false, {1020, 812, 420, 88}},
      {"no box with rtl goes to the bottom left", {kLaptop}, {700, 400}, 0, true, {0, 812, 420, 88}},
      {"a box of exactly 48 still gives 88", {kLaptop}, {700, 400}, 48, false, {1020, 812, 420, 88}},
      {"a box taller than 48 adds 40", {kLaptop}, {700, 400}, 120, false, {1020, 740, 420, 160}},
      {"a box taller than the work area is cut to it", {kLaptop}, {700, 400}, 900, false, {1020, 25, 420, 875}},
      {"a work area narrower than 420 gives its own width", {kNarrow}, {10, 10}, 48, false, {0, 612, 400, 88}},
      {"a narrow work area with rtl gives the same frame", {kNarrow}, {10, 10}, 48, true, {0, 612, 400, 88}},
      {"the pointer on the second screen puts it there",
       {kLaptop, kMonitor},
       {2000, 500},
       0,
       false,
       {2940, 952, 420, 88}},
      {"rtl on the second screen touches its left edge",
       {kLaptop, kMonitor},
       {2000, 500},
       0,
       true,
       {1440, 952, 420, 88}},
      {"the right edge of one screen belongs to the next",
       {kLaptop, kMonitor},
       {1440, 10},
       0,
       false,
       {2940, 952, 420, 88}},
      {"the left and top edges belong to the screen", {kMonitor, kLaptop}, {0, 0}, 0, false, {1020, 812, 420, 88}},
      {"the bottom edge does not belong to the screen",
       {kMonitor, kLaptop},
       {10, 900},
       0,
       false,
       {2940, 952, 420, 88}},
      {"a pointer outside every screen picks the first",
       {kLaptop, kMonitor},
       {-5, 2000},
       0,
       false,
       {1020, 812, 420, 88}},
  };
  for (const Case& c : cases) {
    auto frame = panels::place(c.screens, c.pointer, c.height, c.rtl);
    // The frame is dereferenced next, so a refusal has to end the test here.
    ASSERT_TRUE(frame.has_value()) << c.behaviour;
    EXPECT_EQ(*frame, c.expected) << c.behaviour;
  }
}

// An empty list leaves no first screen to fall back on, so the caller gets an error text instead
// of a frame.
TEST(PanelPlacement, RefusesWhenThereAreNoScreens) {
  auto frame = panels::place({}, {0, 0}, 120, false);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error(), "the desktop reports no screens");
}

TEST(PanelPlacement, NamesTheLabelItDoesNotKnow) {
  EXPECT_EQ(panels::no_such_panel("settings"), "there is no panel called settings");
}

}  // namespace
