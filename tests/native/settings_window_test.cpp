// Where the settings window opens: its designed size where it fits, cut to the
// work area under the pointer less a margin, and centred there, frame and all.

#include "run/settings_window.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/fake/fake_desktop.hpp"
#include "desktop/fake/fake_window_hints.hpp"

namespace {

using desktop::Frame;
using desktop::Insets;
using desktop::Point;
using desktop::Screen;
using run::SettingsPlace;

// The size inside the frame. With the frame below, it comes to 764 by 848 outside.
constexpr double kWidth = 760, kHeight = 820;
// A title bar of 24 and borders of 2 and 4.
constexpr Insets kFrame{.left = 2, .right = 2, .top = 24, .bottom = 4};

// Too short for the designed window, as 848 outside does not go into 768.
const Screen kSmall{.frame = {0, 0, 1366, 768}, .work_area = {0, 0, 1366, 768}, .primary = true};
// A bar of 27 at the top and a dock of 64 at the left.
const Screen kSmallWithPanels{.frame = {0, 0, 1366, 768}, .work_area = {64, 27, 1302, 741}, .primary = true};
// Lies to the right of the small screen and is not primary, so both fit in one list without
// overlap.
const Screen kLarge{.frame = {1366, 0, 1920, 1080}, .work_area = {1366, 0, 1920, 1080}};
// 800 less 24 on both sides leaves 752, under the 764 wanted, so here the width gives way and the
// height stays.
const Screen kNarrow{.frame = {0, 0, 800, 1280}, .work_area = {0, 0, 800, 1280}, .primary = true};

// The cut applies to the outer size, and the frame comes off afterwards. With panels the work area
// is 741 high: 741 - 48 = 693 outside, 693 - 28 = 665 inside, and x is 64 + (1302 - 764) / 2 =
// 333.
TEST(SettingsWindow, OpensCentredInTheWorkAreaUnderThePointerAndNeverLargerThanItLessTheMargin) {
  struct Case {
    const char* behaviour;
    std::vector<Screen> screens;
    std::optional<Point> pointer;
    // The outer rectangle with the frame, then the width and height left inside it.
    SettingsPlace expected;
  };
  const Case cases[] = {
      {"a 768 screen cuts the height, the frame 24 from top and bottom",
       {kSmall},
       Point{10, 10},
       {{301, 24, 764, 720}, 760, 692}},
      {"panels move the centre into the work area",
       {kSmallWithPanels},
       Point{10, 10},
       {{333, 51, 764, 693}, 760, 665}},
      {"where it fits it keeps its designed size", {kLarge}, Point{1400, 10}, {{1944, 116, 764, 848}, 760, 820}},
      {"the pointer's screen, not the primary",
       {kSmall, kLarge},
       Point{2000, 500},
       {{1944, 116, 764, 848}, 760, 820}},
      {"a pointer outside every screen picks the primary",
       {kSmall, kLarge},
       Point{-10, -10},
       {{301, 24, 764, 720}, 760, 692}},
      {"no pointer picks the primary", {kSmall, kLarge}, std::nullopt, {{301, 24, 764, 720}, 760, 692}},
      {"a narrow screen cuts the width", {kNarrow}, Point{10, 10}, {{24, 216, 752, 848}, 748, 820}},
  };
  for (const Case& c : cases) {
    auto place = run::settings_place(c.screens, c.pointer, kFrame, kWidth, kHeight);
    ASSERT_TRUE(place.has_value()) << c.behaviour;
    EXPECT_EQ(*place, c.expected) << c.behaviour;
    // (-1, -1) lies on none of these screens, so a case without a pointer is checked against the
    // primary one.
    const Frame& area = desktop::screen_under(c.screens, c.pointer.value_or(Point{-1, -1}))->work_area;
    EXPECT_GE(place->outer.x - area.x, run::kSettingsMarginPx) << c.behaviour;
    EXPECT_LE(place->outer.x + place->outer.width, area.x + area.width - run::kSettingsMarginPx) << c.behaviour;
  }
}

// With no work area to measure there is nothing to centre in, and the caller gets an empty result.
TEST(SettingsWindow, HasNoPlaceWithoutScreens) {
  EXPECT_FALSE(run::settings_place({}, Point{0, 0}, kFrame, kWidth, kHeight).has_value());
}

TEST(SettingsWindow, TakesTheFrameTheWindowManagerNamesAndAsksForItWhileItNamesNone) {
  desktop::fake::FakeDesktop fake;
  fake.set_screens({kSmall, kLarge});
  fake.set_pointer({2000, 500});
  auto& hints = fake.window_hints();
  // Never dereferenced: the double only compares it.
  auto* const window = reinterpret_cast<GtkWindow*>(0x1000);

  // No extents are set yet, so this call has to ask for them once and place the window by the
  // guess meanwhile.
  auto guessed = run::settings_place(fake.desktop(), window, kWidth, kHeight);
  ASSERT_TRUE(guessed.has_value());
  EXPECT_EQ(hints.extents_asked, std::vector<GtkWindow*>{window});
  EXPECT_EQ(*guessed, run::settings_place({kLarge}, Point{2000, 500}, run::kFrameGuess, kWidth, kHeight));

  // From here the real frame is known: the second call uses it and the count of requests stays at
  // one.
  hints.extents = kFrame;
  auto known = run::settings_place(fake.desktop(), window, kWidth, kHeight);
  EXPECT_EQ(hints.extents_asked.size(), 1u) << "asked again once it was told";
  EXPECT_EQ(known, (SettingsPlace{{1944, 116, 764, 848}, 760, 820}));
}

}  // namespace
