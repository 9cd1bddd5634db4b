/*
 * Checks how the selected text of the front application is found, placed on the screen and, where
 * nothing may be read, refused. Scenes are built from FakeApp element trees on a FakeDesktop with
 * its own clock and main thread, so waits cost simulated time. Look-ups on one element are called
 * directly, while whole reads and the preamble run on a worker, since they ask the main thread and
 * may wait for it. Tests on reading and refusing compare the captured log lines as well as the
 * answer, because several different causes end in the same empty answer.
 */
#include "platform/selection.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/fake/fake_desktop.hpp"
#include "desktop/shortcuts.hpp"
#include "diag/log.hpp"
#include "fake_scene.hpp"

namespace {

using namespace std::chrono_literals;
using desktop::Frame;
using desktop::MarkedSelection;
using desktop::TextRange;
using desktop::fake::Behaviour;
using desktop::fake::FakeApp;
using desktop::fake::FakeDesktop;
using desktop::fake::FakeElement;
using platform::Operation;
using platform::Rect;
using platform::Selection;
using test_support::editor;
using test_support::kEditorPid;
using test_support::kEditorWindow;
using test_support::kOtherPid;
using test_support::native;
using test_support::on_worker;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Passes a plain greater-than-zero check, so only a check for finite numbers turns a frame of this
// width away.
constexpr double kInf = std::numeric_limits<double>::infinity();

// --- one element's selection -------------------------------------------------

// What one element holds: 0 is the focused element, n its n-th ancestor.
struct Holds {
  // Meant to be 0 to 11. page compares it with its loop counter, so an entry with another number
  // is dropped without a word.
  int at = 0;
  std::optional<std::string> own{};  // its whole text selected; "" a caret
  // Handed to the element as they are, usable or not, and also when own is absent.
  std::optional<Frame> bounds{};
  // A second source of selected text with a frame of its own. Giving it other words and numbers
  // than own lets a test see from the answer which of the two was taken.
  std::optional<MarkedSelection> marked{};
};

// The focused element under a chain of eleven ancestors, none with text.
FakeApp page(const std::vector<Holds>& holds) {
  // Only the element list is replaced; the process, the window and the name of the focused element
  // stay as editor() set them.
  FakeApp app = editor();
  app.elements.clear();
  // Twelve elements, one ancestor more than the search may climb, so that the limit can be tried
  // from both sides: 10 is still found, 11 is not.
  for (int n = 0; n <= 11; ++n) {
    FakeElement e;
    // The first one has to be called "field", because the focus is given by name and page does not
    // set app.focused itself.
    e.name = n == 0 ? "field" : "ancestor " + std::to_string(n);
    // Parents are named before they are pushed, which works because the link is a name and not a
    // pointer. The empty name at 11 ends the chain.
    e.parent = n == 11 ? "" : "ancestor " + std::to_string(n + 1);
    for (const Holds& h : holds) {
      if (h.at != n) continue;
      if (h.own) {
        // An empty own stands for a caret, and a caret needs text to stand in: the element gets
        // twelve characters and a range of length 0 at offset 2.
        e.text = h.own->empty() ? "a caret here" : *h.own;
        const std::int64_t length = static_cast<std::int64_t>(platform::scalar_count(*h.own));
        e.selection = h.own->empty() ? TextRange{2, 0} : TextRange{0, length};
      }
      e.bounds = h.bounds;
      e.marked = h.marked;
    }
    app.elements.push_back(e);
  }
  return app;
}

// Each row is one chain of elements and the answer selection_on must give. The focused element is
// asked for its own text before its marked selection, an ancestor the other way round, and an
// empty text from either source sends the search on. A rectangle is given only if its numbers are
// finite and both sizes are above zero; without one the text still counts.
TEST(SelectionOn, SearchesTheElementThenUpToTenAncestorsAndTakesOnlyBoundsThatCount) {
  // The same numbers as a Frame going in and as a Rect coming out. marker_box differs from them in
  // all four, so the expected rectangle also shows whose bounds were used.
  const Frame box{100, 200, 80, 16};
  const Rect rect{100, 200, 80, 16};
  const Frame marker_box{5, 6, 7, 8};
  const MarkedSelection web{"web text", marker_box};
  struct Case {
    const char* what;
    std::vector<Holds> holds;
    std::optional<Selection> expected;
  };
  // Only the size has to be positive, not the position: the last row starts at x = -1920 and still
  // gives a rectangle.
  const Case cases[] = {
      {"the element's own selected text, with its bounds", {{0, "hello", box}}, Selection{"hello", rect}},
      {"its own text wins over its marked selection", {{0, "own", box, web}}, Selection{"own", rect}},
      {"a caret goes on to the marked selection, with the marker bounds",
       {{0, "", box, web}},
       Selection{"web text", Rect{5, 6, 7, 8}}},
      {"an empty marked selection counts as nothing, the climb goes on",
       {{0, "", box, MarkedSelection{"", marker_box}}, {1, "parent text", box}},
       Selection{"parent text", rect}},
      {"on an ancestor the marked selection comes first",
       {{3, "own", box, web}},
       Selection{"web text", Rect{5, 6, 7, 8}}},
      {"the tenth ancestor's selection is found", {{10, "far up", box}}, Selection{"far up", rect}},
      {"the eleventh ancestor's is not", {{11, "too far", box, web}}, std::nullopt},
      {"nothing selected anywhere", {{0, ""}, {2, ""}}, std::nullopt},
      {"text is taken in Unicode scalar values", {{0, "e\u0301🙂ß", box}}, Selection{"e\u0301🙂ß", rect}},
      {"missing bounds give no rectangle", {{0, "t", std::nullopt}}, Selection{"t", std::nullopt}},
      {"infinite bounds give none", {{0, "t", Frame{0, 0, kInf, 16}}}, Selection{"t", std::nullopt}},
      {"a position that is not a number gives none",
       {{0, "t", Frame{NAN, 0, 8, 16}}},
       Selection{"t", std::nullopt}},
      {"zero width gives none", {{0, "t", Frame{1, 2, 0, 16}}}, Selection{"t", std::nullopt}},
      {"zero height gives none", {{0, "t", Frame{1, 2, 8, 0}}}, Selection{"t", std::nullopt}},
      {"negative size gives none", {{0, "t", Frame{1, 2, -8, 16}}}, Selection{"t", std::nullopt}},
      {"marker bounds of zero size give none",
       {{0, "", {}, MarkedSelection{"m", Frame{1, 2, 0, 0}}}},
       Selection{"m", std::nullopt}},
      {"missing marker bounds give none",
       {{0, "", {}, MarkedSelection{"m", std::nullopt}}},
       Selection{"m", std::nullopt}},
      {"a selection at the screen's edge counts",
       {{0, "t", Frame{-1920, 0, 1, 1}}},
       Selection{"t", Rect{-1920, 0, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new desktop for each row, so no element of an earlier chain can be found.
    FakeDesktop fake;
    fake.add_app(page(c.holds));
    auto d = fake.desktop();
    // The handle comes from the same accessibility object that is asked afterwards, as
    // selection_on starts from a live element and not from a name.
    auto field = d.accessibility.focus_of(kEditorPid)->field;
    ASSERT_TRUE(field);
    EXPECT_EQ(platform::selection_on(d.accessibility, *field), c.expected);
  }
}

// --- the preamble -------------------------------------------------------------

TEST(Preamble, GivesUpWithEachOperationsOwnLine) {
  struct Case {
    const char* what;
    // Runs after the ordinary editor has been put in front and before the log is captured, so a
    // row changes only what makes the preamble give up.
    std::function<void(FakeDesktop&)> scene;
    // Patterns for the front app's bundle id. In the last row "com.example.*" misses and
    // "org.xfce.*" matches org.xfce.mousepad, so the search must go on after a first miss.
    std::vector<std::string> excluded;
    // The lines of read, copy, replace and undo.
    std::vector<std::vector<std::string>> lines;
  };
  const std::vector<std::string> none;
  const Case cases[] = {
      {"accessibility is off",
       [](FakeDesktop& f) { f.set_accessibility_on(false); },
       none,
       {native({"read: the desktop has not granted Accessibility to this build"}),
        native({"copy: the desktop has not granted Accessibility to this build"}),
        native({"not trusted, leaving the text on the clipboard"}),
        native({"undo: the desktop has not granted Accessibility to this build"})}},
      {"nothing is in front",
       [](FakeDesktop& f) { f.bring_to_front(0); },
       none,
       {native({"read: no app is in front"}), native({"copy: no app is in front"}),
        native({"no app in front, leaving the text on the clipboard"}), native({"undo: no app is in front"})}},
      {"the front app has no bundle id",
       [](FakeDesktop& f) {
         // Added under the pid that is already in front. An app without a bundle id gets the same
         // lines as no app at all, since there would be nothing to hold against the exclusion
         // list.
         FakeApp nameless = editor();
         nameless.bundle_id.clear();
         f.add_app(nameless);
       },
       none,
       {native({"read: no app is in front"}), native({"copy: no app is in front"}),
        native({"no app in front, leaving the text on the clipboard"}), native({"undo: no app is in front"})}},
      {"the main thread does not answer",
       [](FakeDesktop& f) { f.main().block(); },
       none,
       {native({"main thread did not answer in time", "read: no app is in front"}),
        native({"main thread did not answer in time", "copy: no app is in front"}),
        native({"main thread did not answer in time", "no app in front, leaving the text on the clipboard"}),
        native({"main thread did not answer in time", "undo: no app is in front"})}},
      {"ortavo itself is in front",
       [](FakeDesktop& f) { f.set_own_pid(kEditorPid); },
       none,
       {native({"read: ortavo itself is in front, so there is no selection of the user's to read"}),
        native({"copy: ortavo itself is in front, so no cmd+c is sent"}),
        native({"ortavo itself is in front, so the result stays on the clipboard"}),
        native({"undo: ortavo itself is in front, so no cmd+z is posted"})}},
      {"the front app is excluded",
       [](FakeDesktop&) {},
       {"com.example.*", "org.xfce.*"},
       {native({"ortavo stays quiet in org.xfce.mousepad"}), native({"ortavo stays quiet in org.xfce.mousepad"}),
        native({"ortavo stays quiet in org.xfce.mousepad"}), native({"ortavo stays quiet in org.xfce.mousepad"})}},
  };
  // Has to keep the order read, copy, replace, undo, because the same index picks the operation
  // here and its lines in the row.
  const Operation operations[] = {Operation::Read, Operation::Copy, Operation::Replace, Operation::Undo};
  for (const Case& c : cases) {
    for (std::size_t op = 0; op < 4; ++op) {
      SCOPED_TRACE(std::string(c.what) + ", operation " + std::to_string(op));
      FakeDesktop fake;
      fake.add_app(editor());
      fake.bring_to_front(kEditorPid);
      c.scene(fake);
      diag::Capture log;
      auto d = fake.desktop();
      // The outer optional says that the worker came to its end, the inner one is the preamble's
      // answer. With a single optional a worker that never finished would look like a refusal.
      std::optional<std::optional<platform::Front>> front;
      // Called from a worker because the preamble waits for the main thread, as the row with the
      // blocked main thread shows.
      on_worker(fake, [&] { front = platform::preamble(d, operations[op], c.excluded); });
      ASSERT_TRUE(front);
      EXPECT_FALSE(*front);
      // The full list is compared, so a line too many fails as much as a missing one.
      EXPECT_EQ(log.lines(), c.lines[op]);
    }
  }
}

TEST(Preamble, PassesAnIncludedFrontAppWithoutALine) {
  FakeDesktop fake;
  fake.add_app(editor());
  fake.bring_to_front(kEditorPid);
  diag::Capture log;
  auto d = fake.desktop();
  // None of these matches org.xfce.mousepad: a pattern without a star is no prefix, a longer id is
  // another id, and a star in front is not taken as a wildcard.
  const std::vector<std::string> excluded = {"org.xfce", "org.xfce.mousepad2", "*mousepad"};
  std::optional<platform::Front> front;
  on_worker(fake, [&] { front = platform::preamble(d, Operation::Read, excluded); });
  ASSERT_TRUE(front);
  EXPECT_EQ(front->pid, kEditorPid);
  EXPECT_EQ(front->app, (platform::AppInfo{"org.xfce.mousepad", "Mousepad"}));
  EXPECT_THAT(log.lines(), IsEmpty());
}

// --- the focus learnt at start -----------------------------------------------

TEST(LearnFrontFocus, AsksOnlyAnOrdinaryFrontAppAndNeverLogs) {
  struct Case {
    const char* what;
    // Gets the AppInfo too, because being a terminal is a mark on the information handed in and
    // not something set on the desktop.
    std::function<void(FakeDesktop&, platform::AppInfo&)> scene;
    std::vector<std::string> excluded;
    // The processes whose focus was asked for, in order. An empty list means that the app was left
    // alone, which matters as much here as the one look at the editor.
    std::vector<std::int32_t> looks;
  };
  const Case cases[] = {
      {"an editor", [](FakeDesktop&, platform::AppInfo&) {}, {}, {kEditorPid}},
      {"accessibility is off", [](FakeDesktop& f, platform::AppInfo&) { f.set_accessibility_on(false); }, {}, {}},
      {"ortavo itself", [](FakeDesktop& f, platform::AppInfo&) { f.set_own_pid(kEditorPid); }, {}, {}},
      {"a terminal", [](FakeDesktop&, platform::AppInfo& app) { app.terminal = true; }, {}, {}},
      {"an excluded app", [](FakeDesktop&, platform::AppInfo&) {}, {"org.xfce.*"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop fake;
    fake.add_app(editor());
    fake.bring_to_front(kEditorPid);
    platform::AppInfo app{"org.xfce.mousepad", "Mousepad"};
    c.scene(fake, app);
    diag::Capture log;
    auto d = fake.desktop();
    on_worker(fake, [&] { platform::learn_front_focus(d, kEditorPid, app, c.excluded); });
    EXPECT_EQ(fake.focus_looks(), c.looks);
    // Nobody asked for this look, so even the rows that stop early must stay silent, unlike the
    // preamble with the same conditions.
    EXPECT_THAT(log.lines(), IsEmpty());
  }
}

// --- reading ----------------------------------------------------------------

TEST(ReadSelection, AnswersNoneWithOneLineForEachWayOfFindingNothing) {
  struct Case {
    const char* what;
    std::function<void(FakeDesktop&)> scene;
    // Without the "native " in front, which the comparison below adds.
    std::string line;
  };
  // Two lines cover the six rows. Whatever keeps the front app from naming a focused element, be
  // it no focus, a hang or no tree, gives the first; a focused field without a usable selection
  // gives the second.
  const Case cases[] = {
      {"nothing has the focus", [](FakeDesktop& f) { f.focus(kEditorPid, ""); },
       "read: the app in front reports no focused element"},
      {"the front app hangs", [](FakeDesktop& f) { f.set_behaviour(kEditorPid, Behaviour{.hangs = true}); },
       "read: the app in front reports no focused element"},
      {"the front app has no tree",
       [](FakeDesktop& f) {
         // Takes the editor's place under the same pid, so the front app is there and has a bundle
         // id but offers no elements.
         FakeApp terminal = editor();
         terminal.accessible = false;
         f.add_app(terminal);
       },
       "read: the app in front reports no focused element"},
      // Another application's focused field is never taken for the front one's.
      {"only an app behind has a focused selection",
       [](FakeDesktop& f) {
         // The front app loses its focus, which leaves the field behind as the only selection on
         // the desktop. Reading it would send text from a window the user is not working in.
         f.focus(kEditorPid, "");
         f.add_app(editor(kOtherPid));
         f.set_focused_text(kOtherPid, "behind", TextRange{0, 6});
       },
       "read: the app in front reports no focused element"},
      {"a caret only",
       [](FakeDesktop& f) {
         f.set_focused_text(kEditorPid, "some text", TextRange{4, 0});
       },
       "read: a focused element, but nothing selected that the accessibility api exposes"},
      // A stand-in for an object would be sent as the text, and the paste
      // would put the answer over all the object holds.
      {"an embedded object the application did not spell out",
       [](FakeDesktop& f) {
         // The range covers all nine characters, the fifth of which is U+FFFC. One such character
         // is enough to turn the whole selection away, with the same line as a bare caret.
         f.set_focused_text(kEditorPid, "one \uFFFC two", TextRange{0, 9});
       },
       "read: a focused element, but nothing selected that the accessibility api exposes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop fake;
    fake.add_app(editor());
    fake.bring_to_front(kEditorPid);
    c.scene(fake);
    diag::Capture log;
    auto d = fake.desktop();
    std::optional<std::optional<platform::SelectionRead>> read;
    on_worker(fake, [&] { read = platform::read_selection(d, {}); });
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
    EXPECT_THAT(log.lines(), ElementsAre("native " + c.line));
    // Element handles taken on the way must have been let go again on the failing paths too; d is
    // still alive here and does not count as one.
    EXPECT_EQ(fake.live_elements(), 0u);
  }
}

// The range {5, 7} skips "say: " and leaves out the "!", which gives seven scalar values. Text,
// rectangle, app and source are all checked, since the source is what ties a later step to the
// same window and field.
TEST(ReadSelection, ReadsTheFrontAppsSelectionWithItsPlaceAndCountsScalarValues) {
  FakeDesktop fake;
  FakeApp front = editor();
  front.elements[0].bounds = Frame{300, 120, 64, 18};
  fake.add_app(front);
  // A second app with a focused, fully selected field, so that a read of the wrong process would
  // give a text and not just nothing.
  FakeApp behind = editor(kOtherPid);
  behind.bundle_id = "org.gnome.gedit";
  fake.add_app(behind);
  fake.set_focused_text(kOtherPid, "not this one", TextRange{0, 12});
  fake.bring_to_front(kEditorPid);
  // 7 scalar values, 12 bytes, 8 UTF-16 units.
  fake.set_focused_text(kEditorPid, "say: Grüße 🙂!", TextRange{5, 7});
  // Moves the clock away from its start, so a time stamp left at the starting value would not pass
  // for taken_at.
  fake.clock().advance(42s);
  const auto taken_at = fake.clock().steady_now();
  diag::Capture log;
  auto d = fake.desktop();
  std::optional<platform::SelectionRead> read;
  on_worker(fake, [&] { read = platform::read_selection(d, {}); });

  ASSERT_TRUE(read);
  EXPECT_EQ(read->selection, (Selection{"Grüße 🙂", Rect{300, 120, 64, 18}}));
  EXPECT_EQ(read->app, (platform::AppInfo{"org.xfce.mousepad", "Mousepad"}));
  EXPECT_EQ(read->source.pid, kEditorPid);
  EXPECT_EQ(read->source.way, platform::Source::Way::Accessibility);
  EXPECT_EQ(read->source.at, taken_at);
  // Asked for anew after the read. The handles differ as objects, so the comparisons below look at
  // what they point to.
  const auto focus = d.accessibility.focus_of(kEditorPid);
  ASSERT_TRUE(read->source.focus.window && read->source.focus.field);
  EXPECT_EQ(*read->source.focus.window, focus->window->element);
  EXPECT_EQ(*read->source.focus.field, *focus->field);
  EXPECT_THAT(log.lines(), ElementsAre("native read 7 characters through the accessibility api"));
}

// Office documents make each paragraph an element of its own; the toolkit
// puts a selection over several together.
TEST(ReadSelection, ASelectionOverSeveralElementsLiesFromItsFirstCharacterToItsLastAndNamesItsDocument) {
  FakeDesktop fake;
  FakeApp writer = editor();
  writer.bundle_id = "libreoffice-writer";
  // The focused paragraph alone has only "delta" selected; composed holds the joined text and both
  // ends of it. Offset 6 in "first" is the "c" of "charlie", offset 4 in "second" the last "a" of
  // "delta", and those are the characters that get a frame.
  writer.elements = {
      FakeElement{.name = "document", .role = "document text", .bounds = Frame{20, 100, 600, 400}},
      FakeElement{.name = "first",
                  .parent = "document",
                  .role = "paragraph",
                  .text = "alpha charlie",
                  .bounds = Frame{30, 200, 500, 18},
                  .character_bounds = {{6, Frame{90, 200, 8, 18}}}},
      FakeElement{.name = "second",
                  .parent = "document",
                  .role = "paragraph",
                  .text = "delta echo",
                  .selection = {0, 5},
                  .bounds = Frame{30, 220, 500, 18},
                  .character_bounds = {{4, Frame{70, 220, 8, 18}}},
                  .composed = FakeElement::Composed{"charlie\ndelta", "first", 6, "second", 4}},
  };
  writer.focused = "second";
  fake.add_app(writer);
  fake.bring_to_front(kEditorPid);
  auto d = fake.desktop();
  std::optional<platform::SelectionRead> read;
  on_worker(fake, [&] { read = platform::read_selection(d, {}); });

  // The height of 38 runs from the top of the first character at 200 to the bottom of the last at
  // 220 + 18 = 238.
  ASSERT_TRUE(read);
  // From "c" of the first paragraph to "a" of the second; between them the
  // line runs the focused paragraph's width.
  EXPECT_EQ(read->selection, (Selection{"charlie\ndelta", Rect{30, 200, 500, 38}}));
  ASSERT_TRUE(read->source.selection && read->source.selection->ends);
  EXPECT_EQ(read->source.selection->ends->first.offset, 6);
  // The direct parent of the focused paragraph is the element with the role "document text", and
  // it must be named although neither end of the selection lies in it directly.
  ASSERT_TRUE(read->source.focus.document);
  EXPECT_EQ(*read->source.focus.document, *d.accessibility.parent(*read->source.focus.field));
}

// After an undo LibreOffice can leave the paragraph it replaced marked focused
// beside the one that holds the selection.
TEST(ReadSelection, ReadsTheFocusedParagraphThatHoldsTheSelectionWhereAnotherStaysMarkedFocused) {
  FakeDesktop fake;
  FakeApp writer = editor();
  // Both paragraphs hold the same text and both count as focused, one through writer.focused and
  // one through also_focused. Only their selections tell them apart: five characters at 6 against
  // a caret at 3.
  writer.elements = {
      FakeElement{.name = "document", .role = "document text"},
      FakeElement{.name = "selected",
                  .parent = "document",
                  .role = "paragraph",
                  .text = "alpha bravo",
                  .selection = {6, 5}},
      FakeElement{.name = "stale",
                  .parent = "document",
                  .role = "paragraph",
                  .text = "alpha bravo",
                  .selection = {3, 0},
                  .also_focused = true},
  };
  writer.focused = "selected";
  fake.add_app(writer);
  fake.bring_to_front(kEditorPid);
  auto d = fake.desktop();
  // Guards the scene itself. If the plain look-up already gave the selected paragraph, the test
  // would pass without read_selection having had to choose.
  ASSERT_EQ(d.accessibility.focus_of(kEditorPid)->field,
            d.accessibility.focused_nodes(kEditorPid, {})->nodes.back().element)
      << "the look-up alone takes the stale paragraph";
  std::optional<platform::SelectionRead> read;
  on_worker(fake, [&] { read = platform::read_selection(d, {}); });
  ASSERT_TRUE(read);
  EXPECT_EQ(read->selection.text, "bravo");
  EXPECT_EQ(*d.accessibility.selected_text(*read->source.focus.field), "bravo")
      << "the source names that paragraph";
}

// While a shortcut is down X hands the keyboard to us, as it does while the
// toast the user clicked holds it; the editor shows its focused field again
// only a moment after the keys are up or the toast let go.
TEST(ReadSelection, LooksAgainWhileTheFrontAppTakesItsFocusBack) {
  struct Case {
    const char* what;
    // How long before the start of the read the keys or the toast let go. The waiting time is
    // counted from there and not from the call.
    std::chrono::milliseconds released_ago;
    // Simulated time from the start of the read until the field has the focus again; nullopt means
    // that it never comes back.
    std::optional<std::chrono::milliseconds> focus_back_after;
    bool reads;
    // The element that holds the focus until then, with "" for none.
    const char* focused_meanwhile = "";
    // Passes the release as read_selection's last argument and dates the shortcut's far back, so
    // that only the argument can be the reason to wait.
    bool by_the_toast = false;
  };
  const Case cases[] = {
      {"let go just now, the focus back 60 ms later", 0ms, 60ms, true},
      {"let go just now, the focus never back", 0ms, std::nullopt, false},
      {"let go a second ago: no waiting", 1s, 60ms, false},
      {"let go just now, a panel of the window focused until the field is, 60 ms later", 0ms, 60ms, true, "panel"},
      {"the toast gave it back just now, the focus back 60 ms later", 0ms, 60ms, true, "", true},
      {"the toast gave it back just now, the focus never back", 0ms, std::nullopt, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop fake;
    FakeApp app = editor();
    // An element without text. Its row shows that a focused element alone does not end the
    // waiting; it goes on until the text field is back.
    app.elements.push_back(FakeElement{.name = "panel", .role = "panel"});
    fake.add_app(app);
    fake.bring_to_front(kEditorPid);
    fake.set_focused_text(kEditorPid, "fix this", TextRange{0, 8});
    fake.focus(kEditorPid, c.focused_meanwhile);
    fake.clock().advance(10s);
    const auto released = fake.clock().steady_now() - c.released_ago;
    // A shortcut let go long ago when the toast is the one that let go.
    const auto key_up = c.by_the_toast ? released - 1h : released;
    // One key held and then none, both with the same time, leaves a release at key_up for the read
    // to find.
    desktop::set_shortcut_keys_held(1, key_up);
    desktop::set_shortcut_keys_held(0, key_up);
    diag::Capture log;
    auto d = fake.desktop();
    std::optional<std::optional<platform::SelectionRead>> read;
    const auto started = fake.clock().steady_now();
    std::chrono::steady_clock::duration took{};
    // Spawned rather than run to its end, because the test has to give the focus back while the
    // read is still waiting.
    fake.spawner().spawn("worker", [&] {
      read = platform::read_selection(d, {}, c.by_the_toast ? std::optional(released) : std::nullopt);
      took = fake.clock().steady_now() - started;
    });
    if (c.focus_back_after) {
      fake.run_for(*c.focus_back_after);
      fake.focus(kEditorPid, "field");
    }
    // Far longer than the wait may last, so the rows in which the focus never returns are finished
    // too before the result is looked at.
    fake.run_for(2s);
    // Later tests must not see a release of this one's.
    desktop::set_shortcut_keys_held(1, released - 10h);
    desktop::set_shortcut_keys_held(0, released - 10h);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->has_value(), c.reads);
    // Counted from the start of the read, which is never earlier than the release. A limit of 300
    // ms after the release therefore holds here as well, with 20 ms of play.
    EXPECT_LE(took, 300ms + 20ms) << "bounded from the release";
    if (c.reads) {
      EXPECT_EQ((*read)->selection.text, "fix this");
    } else {
      EXPECT_THAT(log.lines(), ElementsAre("native read: the app in front reports no focused element"));
    }
  }
}

// Qt marks the current page tab focused as well as the text field below it.
FakeApp qt_editor() {
  FakeApp app = editor();
  app.bundle_id = "featherpad";
  // No entry sets the main focus: editor() already names "field", and also_focused adds the tab
  // above it. A look-up that stops at the first focused element would end at the tab, which has no
  // text.
  app.elements = {
      FakeElement{.name = "tabs", .role = "page tab list"},
      FakeElement{.name = "tab", .parent = "tabs", .role = "page tab", .also_focused = true},
      FakeElement{.name = "field",
                  .parent = "tab",
                  .text = "alpha bravo",
                  .selection = {0, 5},
                  .bounds = Frame{10, 20, 40, 16}},
  };
  return app;
}

TEST(FieldAmong, TakesTheDeepestFocusedNodeWithTextElseTheFirst) {
  // Only the identity is compared, so the element needs nothing behind it. The flag has three
  // states: has text, has none, or nobody asked.
  const auto node = [](const char* name, std::optional<bool> text) {
    return desktop::FocusedNode{desktop::Element(name, nullptr), text};
  };
  struct Case {
    const char* what;
    std::vector<desktop::FocusedNode> nodes;
    std::optional<std::string> field;
  };
  // Nodes are listed from the outside in. The last one with text wins, even if a node without text
  // follows it; if none has text, the first node is the answer.
  const Case cases[] = {
      {"nothing focused", {}, std::nullopt},
      {"one node, not asked", {node("field", std::nullopt)}, "field"},
      {"a page tab above a text field", {node("tab", false), node("field", true)}, "field"},
      {"two with text: the deeper", {node("outer", true), node("inner", true)}, "inner"},
      {"none with text: the first", {node("tab", false), node("button", false)}, "tab"},
      {"a text field above a node without", {node("field", true), node("child", false)}, "field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto field = desktop::field_among(c.nodes);
    EXPECT_EQ(field ? std::optional(field->identity()) : std::nullopt, c.field);
  }
}

// The rule from field_among on the whole path: the tab is focused too, yet the text and the
// rectangle have to come from the field below it.
TEST(ReadSelection, InAQtEditorReadsTheTextFieldBelowTheFocusedPageTab) {
  FakeDesktop fake;
  fake.add_app(qt_editor());
  fake.bring_to_front(kEditorPid);
  diag::Capture log;
  std::optional<platform::SelectionRead> read;
  on_worker(fake, [&] { read = platform::read_selection(fake.desktop(), {}); });
  ASSERT_TRUE(read);
  EXPECT_EQ(read->selection.text, "alpha");
  EXPECT_EQ(read->selection.rect, (Rect{10, 20, 40, 16}));
  EXPECT_THAT(log.lines(), ElementsAre("native read 5 characters through the accessibility api"));
  EXPECT_EQ(fake.range_bounds_asked(), 0) << "the rectangle comes from single characters, at any length";
}

TEST(SelectionFrame, SpansTheFirstAndLastCharactersAndTheFieldsWidthOverSeveralLines) {
  const Frame field{100, 200, 400, 300};
  struct Case {
    const char* what;
    // Offset of a character to its frame. Only the characters that matter to a row are given.
    std::map<std::int64_t, Frame> characters;
    // Start and length, so the last character is at start + length - 1: 6 for {2, 5} and 90 for
    // {10, 81}.
    TextRange range;
    std::optional<Frame> frame;
  };
  // In the first row the frame runs from 120 to 152 + 8 = 160, hence the width of 40. With the two
  // ends on different lines the left edge and width are the field's, and the height is 232 + 16 -
  // 200 = 48. A caret or an end with an empty frame gives no frame.
  const Case cases[] = {
      {"one line", {{2, {120, 200, 8, 16}}, {6, {152, 200, 8, 16}}}, {2, 5}, Frame{120, 200, 40, 16}},
      {"one character", {{3, {128, 200, 8, 16}}}, {3, 1}, Frame{128, 200, 8, 16}},
      {"over three lines, the last one shorter",
       {{10, {300, 200, 8, 16}}, {90, {140, 232, 8, 16}}},
       {10, 81},
       Frame{100, 200, 400, 48}},
      {"a caret", {{4, {132, 200, 8, 16}}}, {4, 0}, std::nullopt},
      {"the last character without a frame", {{2, {120, 200, 8, 16}}, {6, {0, 0, 0, 0}}}, {2, 5}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop fake;
    FakeApp app = editor();
    // The text is 120 characters long so that offset 90 still lies inside it.
    app.elements = {FakeElement{
        .name = "field", .text = std::string(120, 'x'), .bounds = field, .character_bounds = c.characters}};
    fake.add_app(app);
    const auto focus = fake.desktop().accessibility.focus_of(kEditorPid);
    ASSERT_TRUE(focus && focus->field);
    const auto frame = platform::selection_frame(fake.desktop().accessibility, *focus->field, c.range);
    EXPECT_EQ(frame.has_value(), c.frame.has_value());
    if (frame && c.frame) {
      EXPECT_EQ(std::tie(frame->x, frame->y, frame->width, frame->height),
                std::tie(c.frame->x, c.frame->y, c.frame->width, c.frame->height));
    }
    EXPECT_EQ(fake.range_bounds_asked(), 0) << "the whole range costs time that grows with it";
  }
}

TEST(FocusAround, PairsTheAppsFocusedWindowWithTheGivenFieldAndKeepsTheFieldWhenTheAppHangs) {
  FakeDesktop fake;
  fake.add_app(editor());
  fake.add_app(editor(kOtherPid));
  auto d = fake.desktop();
  // Taken from the other app on purpose: the window must come from the pid and the field from the
  // argument, without one being checked against the other.
  auto field = d.accessibility.focus_of(kOtherPid)->field;

  auto focus = platform::Focus::around(d.accessibility, kEditorPid, field);
  ASSERT_TRUE(focus.window && focus.field);
  EXPECT_EQ(*focus.window, d.accessibility.focus_of(kEditorPid)->window->element);
  EXPECT_EQ(*focus.field, *field);

  // From here on the app no longer answers. The window is lost, but the field that was handed in
  // needs no question and stays.
  fake.set_behaviour(kEditorPid, Behaviour{.hangs = true});
  focus = platform::Focus::around(d.accessibility, kEditorPid, field);
  EXPECT_FALSE(focus.window);
  EXPECT_EQ(focus.field, field);
}

// --- shapes and small rules ---------------------------------------------------

TEST(SelectionAnswer, ItsJsonHasTheKeysInOrderAndNullForNoRectangle) {
  const platform::AppInfo app{"org.xfce.mousepad", "Mousepad"};
  // The dumped string is compared, which fixes the order of the keys too. Coordinates are
  // floating-point numbers, so 1 is written as 1.0.
  EXPECT_EQ(to_json(platform::SelectionAnswer{"hé", Rect{1, 2.5, 80, 16}, app, 7}).dump(),
            R"({"text":"hé","rect":{"x":1.0,"y":2.5,"width":80.0,"height":16.0},)"
            R"("app":{"bundleId":"org.xfce.mousepad","name":"Mousepad"},"sourceId":7})");
  // The largest unsigned 64-bit number. Going through a double or a signed integer would change
  // its digits.
  EXPECT_EQ(to_json(platform::SelectionAnswer{"t", std::nullopt, app, 18446744073709551615u}).dump(),
            R"({"text":"t","rect":null,"app":{"bundleId":"org.xfce.mousepad","name":"Mousepad"},)"
            R"("sourceId":18446744073709551615})");
}

// Both the bundle id and the title have to match, and both with their case: "com.google.chrome"
// and "google maps" each fail alone. The product name may stand anywhere in the title.
TEST(CanvasPage, IsABrowserOnTheListWithGoogleMapsOrEarthInItsTitle) {
  struct Case {
    const char* bundle_id;
    const char* title;
    bool canvas;
  };
  const Case cases[] = {
      {"com.google.Chrome", "Directions - Google Maps - Google Chrome", true},
      {"org.mozilla.firefox", "Google Earth", true},
      {"company.thebrowser.Browser", "x Google Maps y", true},
      {"firefox-esr", "Google Maps — Mozilla Firefox", true},
      {"chromium", "Google Earth - Chromium", true},
      {"org.gnome.Epiphany", "Directions - Google Maps", false},
      {"com.google.chrome", "Google Maps", false},
      {"com.google.Chrome", "directions - google maps", false},
      {"com.google.Chrome", "Inbox", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::canvas_page(c.bundle_id, c.title), c.canvas) << c.bundle_id << " / " << c.title;
}

// These words end the log line of a read, as in "read 7 characters through the accessibility api",
// so changing them changes the lines expected above.
TEST(Source, NamesItsWayInTheLogsWords) {
  EXPECT_EQ(platform::way_words(platform::Source::Way::Accessibility), "through the accessibility api");
  EXPECT_EQ(platform::way_words(platform::Source::Way::Pasteboard), "off the pasteboard");
}

}  // namespace
