// The floating button: where it goes on one or two screens, what showing,
// hiding and a click do to the shared state and to the core page, and what
// the view draws with the image and without it.

#include "button/button.hpp"
#include "button/view.hpp"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/fake/fake_desktop.hpp"
#include "platform/input/input.hpp"
#include "shell/png.hpp"

namespace {

using namespace std::chrono_literals;
using config::ButtonFrame;
using desktop::Screen;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A 1440 x 900 screen whose top 25 points are a bar, and a 1920 x 1080 screen
// to its right with a 40-point panel at its bottom.
const Screen kLaptop{.frame = {0, 0, 1440, 900}, .work_area = {0, 25, 1440, 875}, .primary = true};
// Its work area ends at y 1040, so a button 28 points high can sit no lower than 1012.
const Screen kMonitor{.frame = {1440, 0, 1920, 1080}, .work_area = {1440, 0, 1920, 1040}};
// A second screen below the first.
const Screen kBelow{.frame = {0, 900, 1440, 900}, .work_area = {0, 900, 1440, 900}};
// Work areas smaller than the button.
const Screen kSliver{.frame = {0, 0, 1000, 800}, .work_area = {100, 200, 20, 10}, .primary = true};

// Coordinates grow downwards and x, y name the button's top-left corner, so the corner that picks
// the screen is x, y + 28.
TEST(ButtonPlacement, PutsTheButtonOnTheScreenOfItsBottomLeftCornerClampedIntoItsWorkArea) {
  struct Case {
    const char* behaviour;
    std::vector<Screen> screens;
    double x, y;
    ButtonFrame expected;
  };
  // Clamping on the laptop: x 1430 becomes 1440 - 28 = 1412 and y 10 becomes 25, the top of the
  // work area. Choosing between stacked screens: y 872 puts the corner at 900, which still counts
  // as the upper screen, while 873 puts it at 901, on the lower one, so the button jumps to y 900.
  // When no screen holds the corner, the first in the list is used, even if another is the primary
  // one. In the sliver, whose bottom is 210, the button ends there and starts at 210 - 28 = 182,
  // above the work area's top.
  const Case cases[] = {
      {"a point inside the work area is kept", {kLaptop}, 700, 400, {700, 400, 28}},
      {"past the right edge and under the bar it moves left and down", {kLaptop}, 1430, 10, {1412, 25, 28}},
      {"left of the screen it moves to x 0", {kLaptop}, -50, 500, {0, 500, 28}},
      {"below the work area it moves up", {kLaptop}, 100, 890, {100, 872, 28}},
      {"on the second screen it stays there", {kLaptop, kMonitor}, 2000, 500, {2000, 500, 28}},
      {"on the second screen it clamps into that screen's work area",
       {kLaptop, kMonitor},
       3350,
       1030,
       {3332, 1012, 28}},
      {"the left edge of a screen belongs to it", {kLaptop, kMonitor}, 1440, 100, {1440, 100, 28}},
      {"a corner left of the second screen's edge stays on the first",
       {kLaptop, kMonitor},
       1439,
       100,
       {1412, 100, 28}},
      {"the bottom-left corner decides, not the top-left one", {kLaptop, kBelow}, 50, 880, {50, 900, 28}},
      {"a corner on the line between stacked screens belongs to the upper one",
       {kLaptop, kBelow},
       50,
       872,
       {50, 872, 28}},
      {"a corner one point past that line belongs to the lower one", {kLaptop, kBelow}, 50, 873, {50, 900, 28}},
      {"a corner on no screen goes into the first screen's work area",
       {kLaptop, kMonitor},
       -500,
       3000,
       {0, 872, 28}},
      {"a corner on no screen with the second one first goes there",
       {kMonitor, kLaptop},
       9000,
       -400,
       {3332, 0, 28}},
      {"a work area smaller than the button keeps its left and bottom edges", {kSliver}, 500, 500, {100, 182, 28}},
  };
  for (const Case& c : cases) {
    auto frame = button::place(c.screens, c.x, c.y);
    ASSERT_TRUE(frame.has_value()) << c.behaviour;
    EXPECT_EQ(*frame, c.expected) << c.behaviour;
  }
}

TEST(ButtonPlacement, RefusesWhenThereAreNoScreens) {
  auto frame = button::place({}, 10, 10);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error(), "the desktop reports no screens");
}

// ---------------------------------------------------------------------------

// The window as the logic moves it.
struct PanelLog {
  std::vector<std::string> calls;
  // The callback the button logic handed to make_panel; a test calls it to play a click.
  std::function<void()> click;
  // Counts panels made, to show that one panel is reused from show to show.
  int made = 0;
};

// Writes each order into a log that belongs to the test, so the calls can be read without reaching
// the panel, whose ownership passes to the button logic.
class RecordingPanel final : public button::Panel {
public:
  explicit RecordingPanel(PanelLog& log) : log_(log) {}
  void order_front(const ButtonFrame& f) override {
    // The size is left out and the coordinates are cut to whole numbers, so a test that cares
    // about either must look at the stored frame.
    log_.calls.push_back("front " + std::to_string(int(f.x)) + "," + std::to_string(int(f.y)));
  }
  void order_out() override { log_.calls.push_back("out"); }

private:
  PanelLog& log_;
};

struct Sent {
  std::string event;
  std::string payload;
};

// Holds what lasts between calls to show and hide: the fake desktop, the shared state, the panel
// slot and the logs. The tests read the effects of a call from these.
class Button : public ::testing::Test {
protected:
  void SetUp() override { fake.set_screens({kLaptop, kMonitor}); }

  // Builds a new Env for each call, yet all of them refer to the same state and slot, which is why
  // a second show finds the first one's panel.
  button::Env env() {
    return button::Env{
        .desktop = fake.desktop(),
        .state = state,
        .slot = slot,
        .make_panel =
            [this](std::function<void()> on_click) {
              ++panel.made;
              panel.click = std::move(on_click);
              return std::make_unique<RecordingPanel>(panel);
            },
        .emit =
            [this](std::string_view event, nlohmann::ordered_json payload) {
              // Records the event before answering, so an event that does not reach the page is
              // still counted in sent.
              sent.push_back({std::string(event), payload.dump()});
              return reaches;
            },
    };
  }

  desktop::fake::FakeDesktop fake;
  std::shared_ptr<config::DesktopState> state = std::make_shared<config::DesktopState>();
  button::PanelSlot slot;
  PanelLog panel;
  std::vector<Sent> sent;
  // What emit answers; false plays a core page that cannot be reached.
  bool reaches = true;
};

TEST_F(Button, ShowingStoresTheFrameAsShownThenTheVisibility) {
  ASSERT_TRUE(button::show(env(), 1430, 10).has_value());
  EXPECT_THAT(panel.calls, ElementsAre("front 1412,25"));
  // The state must hold the clamped frame, not the 1430, 10 that was asked for, so that its
  // readers agree with what is on the screen.
  EXPECT_EQ(state->visible_button(), (ButtonFrame{1412, 25, 28}));
}

TEST_F(Button, TwoShowsMoveTheOnePanel) {
  ASSERT_TRUE(button::show(env(), 100, 100).has_value());
  ASSERT_TRUE(button::show(env(), 2000, 500).has_value());
  EXPECT_EQ(panel.made, 1);
  EXPECT_THAT(panel.calls, ElementsAre("front 100,100", "front 2000,500"));
  EXPECT_EQ(state->visible_button(), (ButtonFrame{2000, 500, 28}));
}

TEST_F(Button, AClickHidesTheButtonSendsOneEmptyClickAndKeepsTheFrame) {
  ASSERT_TRUE(button::show(env(), 300, 200).has_value());
  panel.click();
  EXPECT_THAT(panel.calls, ElementsAre("front 300,200", "out"));
  // Visibility and frame are separate: hiding clears the flag, and button_frame still gives the
  // last place.
  EXPECT_FALSE(state->button_visible.load());
  EXPECT_EQ(state->button_frame(), (ButtonFrame{300, 200, 28}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "ortavo://button-click");
  EXPECT_EQ(sent[0].payload, "{}");
}

TEST_F(Button, AClickThatCannotReachTheCorePageStillHidesTheButton) {
  reaches = false;
  ASSERT_TRUE(button::show(env(), 300, 200).has_value());
  panel.click();
  EXPECT_FALSE(state->button_visible.load());
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Button, HidingKeepsTheFrameAndTheNextShowUsesTheSamePanel) {
  ASSERT_TRUE(button::show(env(), 300, 200).has_value());
  ASSERT_TRUE(button::hide(env()).has_value());
  EXPECT_FALSE(state->button_visible.load());
  EXPECT_EQ(state->button_frame(), (ButtonFrame{300, 200, 28}));
  ASSERT_TRUE(button::show(env(), 400, 200).has_value());
  EXPECT_EQ(panel.made, 1);
  EXPECT_THAT(panel.calls, ElementsAre("front 300,200", "out", "front 400,200"));
  // Only a click is announced to the page; hiding the button from code sends nothing.
  EXPECT_THAT(sent, IsEmpty());
}

TEST_F(Button, HidingAButtonNeverShownIsNoErrorAndMakesNoPanel) {
  ASSERT_TRUE(button::hide(env()).has_value());
  EXPECT_EQ(panel.made, 0);
  EXPECT_FALSE(state->button_visible.load());
}

TEST_F(Button, OffTheMainThreadOrWithoutScreensNothingChanges) {
  // A shown button is the state that each refused call below must leave as it is, in the shared
  // state and in the panel log alike.
  ASSERT_TRUE(button::show(env(), 300, 200).has_value());
  struct Case {
    const char* behaviour;
    std::function<std::expected<void, std::string>()> call;
    std::string error;
  };
  const Case cases[] = {
      {"show off the main thread",
       [&] { return std::async(std::launch::async, [&] { return button::show(env(), 10, 10); }).get(); },
       "the floating button may only be moved on the main thread"},
      {"hide off the main thread",
       [&] { return std::async(std::launch::async, [&] { return button::hide(env()); }).get(); },
       "the floating button may only be moved on the main thread"},
      {"show without screens",
       [&] {
         // The screens stay removed for whatever runs afterwards in this test, so a case that
         // needs them has to come before this one.
         fake.set_screens({});
         return button::show(env(), 10, 10);
       },
       "the desktop reports no screens"},
  };
  for (const Case& c : cases) {
    auto done = c.call();
    ASSERT_FALSE(done.has_value()) << c.behaviour;
    EXPECT_EQ(done.error(), c.error) << c.behaviour;
    EXPECT_EQ(state->visible_button(), (ButtonFrame{300, 200, 28})) << c.behaviour;
    // The log still has the single first entry, so a refused call gave the panel no order at all.
    EXPECT_THAT(panel.calls, ElementsAre("front 300,200")) << c.behaviour;
  }
}

// The gesture worker waits without limit until something wakes it; showing
// the button must, or the watch on the front application never starts.
TEST_F(Button, AShownButtonIsDismissedWhenAnotherApplicationComesToTheFront) {
  fake.add_app({.pid = 100, .bundle_id = "org.xfce.mousepad", .window = 11});
  fake.add_app({.pid = 200, .bundle_id = "firefox-esr", .window = 22});
  // The first application is in front before the input logic starts, so that bringing the second
  // one forward later is a change.
  fake.bring_to_front(100);
  state->set_config({.floating_button = true, .button_delay_ms = 0, .double_copy = false, .excluded = {}});
  std::vector<std::string> events;
  std::mutex mutex;
  platform::input::start(
      fake.desktop(),
      [&](std::string_view event, nlohmann::ordered_json payload) {
        // The events may arrive on the gesture worker's thread, so the list is locked here and
        // again where it is read at the end.
        std::lock_guard lock(mutex);
        events.push_back(std::string(event) + " " + payload.dump());
        return true;
      },
      state, "app.ortavo.Ortavo");
  fake.settle();
  // A press at x 10 and a release at x 300 make a drag; the gesture is reported at the point of
  // release, 300, 10.
  fake.feed({.kind = desktop::InputKind::ButtonPress, .position = {10, 10}, .button = 1, .clicks = 1});
  fake.feed({.kind = desktop::InputKind::ButtonRelease, .position = {300, 10}, .button = 1, .clicks = 1});
  fake.run_for(50ms);
  // The button must be visible before the other application comes forward, since the dismissal
  // under test is that of a shown button.
  ASSERT_TRUE(button::show(env(), 300, 20).has_value());
  fake.settle();
  fake.bring_to_front(200);
  // Gives the watch on the front application time to notice the change.
  fake.run_for(600ms);
  std::lock_guard lock(mutex);
  // The whole list is compared, so a repeated dismissal or a second gesture would fail too.
  EXPECT_THAT(events, ElementsAre("ortavo://selection-gesture {\"x\":300.0,\"y\":10.0}",
                                  "ortavo://dismiss {\"reason\":\"app\"}"));
}

// ---------------------------------------------------------------------------

struct Rgba {
  int r, g, b, a;
};

// The button drawn at 28 x 28 on a transparent surface, read back pixel by pixel.
class Drawn {
public:
  // A new cairo image surface starts fully transparent, so pixels the drawing leaves alone read
  // back with alpha 0.
  explicit Drawn(GdkPixbuf* image)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(button::kSize), int(button::kSize))) {
    cairo_t* cr = cairo_create(surface_);
    button::draw(cr, button::kSize, button::kSize, image);
    cairo_destroy(cr);
    // Cairo requires a flush before the pixel memory is read directly; without it pending drawing
    // might be missing from what at returns.
    cairo_surface_flush(surface_);
  }
  ~Drawn() { cairo_surface_destroy(surface_); }
  // The destructor releases the surface, so a copy would release it a second time.
  Drawn(const Drawn&) = delete;
  Drawn& operator=(const Drawn&) = delete;

  // Premultiplied, as cairo keeps it; exact for opaque pixels.
  Rgba at(int x, int y) const {
    // Rows are stepped by the stride, in bytes, because cairo may pad a row beyond its width times
    // four.
    const unsigned char* row =
        cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    const std::uint32_t p = reinterpret_cast<const std::uint32_t*>(row)[x];
    // ARGB32 pixels are 32-bit numbers in the machine's own byte order with alpha in the top eight
    // bits, so shifting the number works on either byte order, where reading single bytes would
    // not.
    return {int(p >> 16 & 0xff), int(p >> 8 & 0xff), int(p & 0xff), int(p >> 24)};
  }

private:
  cairo_surface_t* surface_;
};

// Accepts each channel within 2 of 37, 99, 235, so red may be 35 to 39, which leaves room for
// rounding. Requiring alpha 255 rules out blended edge pixels, whose premultiplied values would be
// darker.
bool is_mark_blue(Rgba p) {
  return p.a == 255 && std::abs(p.r - 37) <= 2 && std::abs(p.g - 99) <= 2 && std::abs(p.b - 235) <= 2;
}

TEST(ButtonDrawing, TheEmbeddedImageDecodesAndFillsTheRoundedSquare) {
  GdkPixbuf* image = shell::embedded_png(button::kImageAsset);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image), 128);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 128);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
  Drawn drawn(image);
  // The drawing was finished in the constructor and the surface has its own pixels, so the image
  // can be released before they are read.
  g_object_unref(image);
  EXPECT_EQ(drawn.at(0, 0).a, 0) << "the corner is cut away";
  EXPECT_EQ(drawn.at(27, 27).a, 0) << "the corner is cut away";
  EXPECT_EQ(drawn.at(3, 14).a, 255) << "the image reaches the edges";
  // The same pixel is blue when the mark is drawn, as the next test shows, so this tells the two
  // drawings apart.
  EXPECT_FALSE(is_mark_blue(drawn.at(3, 14))) << "the image, not the mark";
}

TEST(ButtonDrawing, BytesThatAreNoPngDrawTheMarkInstead) {
  // The second string is just the eight-byte PNG signature with no image after it, so a decoder
  // that checked only the start would wrongly accept it.
  for (std::string_view bytes : {std::string_view("not a png at all"), std::string_view("\x89PNG\r\n\x1a\n", 8)})
    EXPECT_EQ(shell::decode_png(bytes), nullptr) << bytes;
  // A null image, which is what a failed decode returns, is what makes draw fall back to the mark.
  Drawn drawn(nullptr);
  EXPECT_EQ(drawn.at(0, 0).a, 0) << "outside the disc";
  EXPECT_EQ(drawn.at(0, 14).a, 0) << "the disc is inset by a point";
  EXPECT_TRUE(is_mark_blue(drawn.at(3, 14))) << "the disc";
  // The centre pixel lies in the hole of the letter, so it shows the disc's blue and not the
  // letter's white.
  EXPECT_TRUE(is_mark_blue(drawn.at(14, 14))) << "inside the O";
  int white = 0;
  for (int x = 0; x < 28; ++x)
    for (int y = 0; y < 28; ++y)
      if (auto p = drawn.at(x, y); p.a == 255 && p.r == 255 && p.g == 255 && p.b == 255) ++white;
  // Only pure white, opaque pixels are counted, and blended edge pixels are not. The low bound
  // leaves room for differences in how the letter is rendered.
  EXPECT_GT(white, 10) << "the letter is drawn in white";
}

}  // namespace
