/*
 * Drives copying, replacing and undoing a selection against a simulated desktop that runs on
 * virtual time. A Scene puts an editor in front and "mine" on the clipboard; a test reads a Source
 * from the selection, disturbs focus, window, clipboard, menus or held keys, and lets a worker
 * perform the operation while the test advances the clock. Outcome, field text, posted keys,
 * clipboard and log lines are then compared. The Source ties the steps together: replace and undo
 * act only where it still fits what is in front. The slot for a pending clipboard restore outlives
 * a Scene, which therefore empties it at both ends.
 */
#include "platform/edit.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/selection_commands.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "diag/log.hpp"
#include "fake_scene.hpp"
#include "platform/places.hpp"

namespace {

using namespace std::chrono_literals;
using desktop::ClipboardItem;
using desktop::KeyBinding;
using desktop::Modifiers;
using desktop::TextRange;
using desktop::fake::Behaviour;
using desktop::fake::FakeApp;
using desktop::fake::FakeDesktop;
using desktop::fake::FakeElement;
using platform::Level;
using platform::Place;
using platform::ReplaceOutcome;
using platform::Source;
using test_support::kEditorPid;
using test_support::kOtherPid;
using test_support::native;
using test_support::text_item;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

const std::vector<std::string> kNoExclusions;

// An editor with "teh cat" in its focused field, "teh" selected, and a second field.
FakeApp editor(std::int32_t pid = kEditorPid, std::string bundle_id = "org.xfce.mousepad") {
  FakeApp app = test_support::editor(pid);
  app.bundle_id = std::move(bundle_id);
  // Adding the pid gives editors of different processes different windows, while a second editor
  // built for the same pid gets the same window again. Tests rely on this when they swap an app
  // for a changed one.
  app.window += static_cast<std::uint64_t>(pid);
  // A range is start and length: {0, 3} is "teh", {4, 3} is "cat", and {7, 0} is a caret after the
  // last letter.
  app.elements = {FakeElement{.name = "field", .text = "teh cat", .selection = {0, 3}},
                  FakeElement{.name = "search", .text = ""}};
  return app;
}

// Passed as the step that makes a panel give up the keyboard, for the tests in which no panel has
// it.
platform::KeyHolder nobody_holds() { return platform::KeyHolder::Nobody; }

// One desktop with the editor in front, "mine" on the user's clipboard and an
// empty pending slot, which it leaves empty again.
struct Scene {
  // The pending slot is emptied first, so that a restore left over from an earlier test cannot act
  // on this clipboard. The second editor waits in the background for tests that switch apps.
  Scene() {
    platform::reset_pending_for_tests();
    fake.add_app(editor());
    fake.add_app(editor(kOtherPid, "org.gnome.gedit"));
    fake.bring_to_front(kEditorPid);
    fake.someone_copies({text_item("mine")});
  }
  ~Scene() { platform::reset_pending_for_tests(); }

  // Runs `body` on a worker thread while `run` of virtual time passes.
  void on_worker(std::function<void()> body, std::chrono::milliseconds run = 3s) {
    test_support::on_worker(fake, std::move(body), run);
  }

  // Needs a readable selection in front, since the answer is used without a check for none. It
  // runs 10 ms of virtual time, which tests that count milliseconds must include.
  Source read_source() {
    std::optional<Source> source;
    on_worker([&] { source = platform::read_selection(fake.desktop(), kNoExclusions)->source; }, 10ms);
    EXPECT_TRUE(source);
    return *source;
  }

  // None stands for a copy that brought no text. The time given has to cover the waits for the
  // shortcut, the menu item and a late copy, and the default of 3 s does.
  std::optional<platform::CopyRead> copy(std::chrono::milliseconds run = 3s) {
    std::optional<platform::CopyRead> read;
    on_worker([&] { read = platform::copy_selection(fake.desktop(), nobody_holds, kNoExclusions); }, run);
    return read;
  }

  // Pastes "the". A run of 100 ms ends after the key press but before the clipboard is put back,
  // so a test can look at or disturb the state in between.
  ReplaceOutcome replace(const std::optional<Source>& source, std::chrono::milliseconds run = 1s,
                         const std::vector<std::string>& excluded = kNoExclusions) {
    ReplaceOutcome outcome{};
    on_worker(
        [&] { outcome = platform::replace_selection(fake.desktop(), nobody_holds, "the", source, excluded); },
        run);
    return outcome;
  }

  // A paste into `source` with `meanwhile` done 20 ms in, during its settle.
  ReplaceOutcome replace_with_during_settle(const Source& source, const std::function<void()>& meanwhile) {
    ReplaceOutcome outcome{};
    // Spawned directly because the test has to act while the operation is under way. After 20 ms
    // the text is on the clipboard and the key press is still to come; the full second afterwards
    // lets the paste and the clipboard's return finish.
    fake.spawner().spawn("worker", [&] {
      outcome = platform::replace_selection(fake.desktop(), nobody_holds, "the", source, kNoExclusions);
    });
    fake.run_for(20ms);
    meanwhile();
    fake.run_for(1s);
    return outcome;
  }

  FakeDesktop fake;
};

// --- replace ------------------------------------------------------------------

TEST(Edit, APastePutsTheTextOverTheSelectionAndTheUsersClipboardBack300MsLater) {
  Scene s;
  const Source source = s.read_source();
  // Started after the source has been read, so that the exact list of lines below covers the paste
  // alone.
  diag::Capture log;
  // 100 ms is enough for the paste and too short for the restore, which is why the clipboard still
  // holds the pasted text below; another 300 ms brings "mine" back.
  EXPECT_EQ(s.replace(source, 100ms), ReplaceOutcome::Pasted);
  EXPECT_EQ(s.fake.focused_text(kEditorPid), "the cat");
  EXPECT_THAT(
      log.lines(),
      ElementsAre(native("paste: same field as this run's text came from, read through the accessibility api"),
                  native("pasted 3 characters")));
  ASSERT_EQ(s.fake.posted_keys().size(), 1u);
  EXPECT_EQ(s.fake.posted_keys()[0].letter, U'v');
  EXPECT_EQ(s.fake.clipboard_items(), std::vector{desktop::own_text_item("the")}) << "not before 300 ms";
  s.fake.run_for(300ms);
  EXPECT_EQ(s.fake.clipboard_items(), std::vector{text_item("mine")});
}

// Web content keeps its selection on a container above the focused element,
// or as a document range: the check must look where the read found it.
FakeApp editor_with_selection_on_parent(TextRange selection, std::optional<std::string> marked = std::nullopt) {
  // The focused field holds only a caret at its end, while its parent holds the selection. A paste
  // lands at that caret and makes "teh cat" into "teh catthe", which is how the tests can tell
  // that it happened.
  FakeApp app = editor();
  FakeElement document{.name = "document", .role = "document web", .text = "teh cat", .selection = selection};
  // With a marked selection the parent has no text of its own, so the range is of no use and the
  // marked words are all there is to compare.
  if (marked) {
    document.text.reset();
    document.marked = desktop::MarkedSelection{*marked};
  }
  app.elements = {FakeElement{.name = "field", .parent = "document", .text = "teh cat", .selection = {7, 0}},
                  document};
  return app;
}

// A replacement is allowed only if the selection is still the one the source describes, checked
// before the text is written and again after the settle. Refusal means the text stays on the
// clipboard and no key is pressed, so the user can paste by hand.
TEST(Edit, APasteGoesOverTheSelectionOnlyWhileItIsTheOneTheTextWasReadFrom) {
  struct Case {
    const char* what;
    std::function<void(FakeDesktop&)> before;  // the scene at the read
    std::function<void(FakeDesktop&)> meanwhile;
    // True runs the change in the middle of the paste, false runs it between the read and the
    // paste. The two are caught by different checks and leave different log lines.
    bool during_settle;
    ReplaceOutcome outcome;
    std::string text_after;
    std::string line;
  };
  // Keeps the field's text and moves only the selected range, so a refusal can be due to nothing
  // but the range.
  const auto select = [](TextRange range) {
    return [range](FakeDesktop& f) { f.set_focused_text(kEditorPid, f.focused_text(kEditorPid), range); };
  };
  const auto nothing = [](FakeDesktop&) {};
  const std::string elsewhere =
      "paste: the selection in the field is not the one this run's text came from (read through the accessibility "
      "api), leaving it on the clipboard";
  // Range and content both count: {0, 3} over "ten cat" is refused although the numbers match.
  // Where an ancestor holds the selection, the comparison has to look at the ancestor, because the
  // focused field shows the same caret in both scenes. Marked selections have no numbers, so "teh"
  // against "cat" decides.
  const Case cases[] = {
      {"the same selection", nothing, nothing, false, ReplaceOutcome::Pasted, "the cat",
       "paste: same field as this run's text came from, read through the accessibility api"},
      {"another range selected", nothing, select({4, 3}), false, ReplaceOutcome::Copied, "teh cat", elsewhere},
      {"the same range over other text", nothing,
       [](FakeDesktop& f) {
         f.set_focused_text(kEditorPid, "ten cat", {0, 3});
       },
       false, ReplaceOutcome::Copied, "ten cat", elsewhere},
      {"a caret after typing at the end", nothing,
       [](FakeDesktop& f) {
         f.set_focused_text(kEditorPid, "teh cat sat", {11, 0});
       },
       false, ReplaceOutcome::Copied, "teh cat sat", elsewhere},
      {"another range selected during the settle", nothing, select({4, 3}), true, ReplaceOutcome::Copied,
       "teh cat", "paste: the selection in the field moved during the settle, so the text stays on the clipboard"},
      {"the same selection, held by an ancestor",
       [](FakeDesktop& f) {
         f.add_app(editor_with_selection_on_parent({0, 3}));
       },
       nothing, false, ReplaceOutcome::Pasted, "teh catthe", "pasted 3 characters"},
      {"another range of the ancestor",
       [](FakeDesktop& f) {
         f.add_app(editor_with_selection_on_parent({0, 3}));
       },
       [](FakeDesktop& f) {
         f.add_app(editor_with_selection_on_parent({4, 3}));
       },
       false, ReplaceOutcome::Copied, "teh cat", elsewhere},
      {"the same marked selection", [](FakeDesktop& f) { f.add_app(editor_with_selection_on_parent({}, "teh")); },
       nothing, false, ReplaceOutcome::Pasted, "teh catthe", "pasted 3 characters"},
      {"another marked selection", [](FakeDesktop& f) { f.add_app(editor_with_selection_on_parent({}, "teh")); },
       [](FakeDesktop& f) { f.add_app(editor_with_selection_on_parent({}, "cat")); }, false,
       ReplaceOutcome::Copied, "teh cat", elsewhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    // The changed app has to be in place before the read, so that the source records where the
    // selection was found.
    c.before(s.fake);
    const Source source = s.read_source();
    diag::Capture log;
    ReplaceOutcome outcome{};
    if (c.during_settle) {
      outcome = s.replace_with_during_settle(source, [&] { c.meanwhile(s.fake); });
    } else {
      c.meanwhile(s.fake);
      outcome = s.replace(source);
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(s.fake.focused_text(kEditorPid), c.text_after);
    EXPECT_THAT(log.lines(), Contains(native(c.line)));
    if (c.outcome == ReplaceOutcome::Copied) {
      EXPECT_THAT(s.fake.posted_keys(), IsEmpty());
      EXPECT_EQ(s.fake.clipboard_items(), std::vector{desktop::own_text_item("the")}) << "left for the user";
    }
  }
}

// The source comes from the clipboard and carries no range to compare. With "cat" selected instead
// of "teh" the paste still goes ahead and gives "teh the".
TEST(Edit, ATextCopiedOffTheClipboardIsPastedOverWhateverIsSelectedInTheSameField) {
  // The copy road sees no selection, so only the field can be checked.
  Scene s;
  auto read = s.copy();
  ASSERT_TRUE(read);
  s.fake.set_focused_text(kEditorPid, "teh cat", {4, 3});
  EXPECT_EQ(s.replace(read->source), ReplaceOutcome::Pasted);
  EXPECT_EQ(s.fake.focused_text(kEditorPid), "teh the");
}

// The restore is still waiting when the user copies something new. It must notice that the
// clipboard no longer holds the pasted text and give up; the extra second takes the clock well
// past the 300 ms at which it would act.
TEST(Edit, AUserCopyDuringTheRestoreDelayStays) {
  Scene s;
  EXPECT_EQ(s.replace(s.read_source(), 100ms), ReplaceOutcome::Pasted);
  s.fake.someone_copies({text_item("newer")});
  s.fake.run_for(1s);
  EXPECT_EQ(s.fake.clipboard_items(), std::vector{text_item("newer")});
}

// The copy lands after the text was written and before the key press, so pressing the key at once
// would paste the user's copy. The text is written a second time and pasted once, and what comes
// back afterwards is the newer copy, not "mine".
TEST(Edit, AUserCopyDuringTheSettleIsNotPastedAndComesBackAfterTheTextIsWrittenAgain) {
  Scene s;
  const Source source = s.read_source();
  diag::Capture log;
  const auto outcome = s.replace_with_during_settle(
      source, [&] { s.fake.someone_copies({text_item("copied during the settle")}); });
  EXPECT_EQ(outcome, ReplaceOutcome::Pasted);
  EXPECT_EQ(s.fake.pasted(), std::vector<std::string>{"the"});
  EXPECT_THAT(log.lines(),
              Contains(native("paste: the clipboard changed during the settle, writing the text again")));
  EXPECT_EQ(s.fake.clipboard_items(), std::vector{text_item("copied during the settle")});
}

// The hook puts a copy between keeping the clipboard and overwriting it. The kept content is out
// of date at that moment, and without another reading the restore would bring back "mine" and lose
// the newer copy.
TEST(Edit, AUserCopyBetweenTheSnapshotAndThePastesWriteIsWhatComesBack) {
  Scene s;
  const Source source = s.read_source();
  s.fake.someone_copies_right_after_next_snapshot({text_item("copied in between")});
  diag::Capture log;
  EXPECT_EQ(s.replace(source, 100ms), ReplaceOutcome::Pasted);
  EXPECT_EQ(s.fake.pasted(), std::vector<std::string>{"the"});
  EXPECT_THAT(log.lines(), Contains(native("the clipboard changed while it was being kept, reading it again")));
  s.fake.run_for(1s);
  EXPECT_EQ(s.fake.clipboard_items(), std::vector{text_item("copied in between")});
}

TEST(Edit, EveryRefusedPasteLeavesTheTextOnTheClipboardAndPostsNothing) {
  // An empty scene function changes nothing, and without a source the call gets none. The
  // exclusion row uses a pattern, "org.xfce.*", which covers the editor's id by its beginning.
  struct Case {
    const char* what;
    std::function<void(FakeDesktop&)> scene;
    bool with_source;
    std::vector<std::string> excluded;
    std::string line;
  };
  const Case cases[] = {
      {"no source", {}, false, {}, "this run cannot say where its text came from, leaving it on the clipboard"},
      {"another app in front",
       [](FakeDesktop& f) { f.bring_to_front(kOtherPid); },
       true,
       {},
       "paste: the app is not the one this run's text came from (read through the accessibility api), leaving it "
       "on the clipboard"},
      {"another field has the focus",
       [](FakeDesktop& f) { f.focus(kEditorPid, "search"); },
       true,
       {},
       "paste: the field is not the one this run's text came from (read through the accessibility api), leaving "
       "it on the clipboard"},
      {"the Paste item is disabled",
       [](FakeDesktop& f) { f.set_menu_item_enabled(kEditorPid, "Paste", false); },
       true,
       {},
       "nothing in front can take a paste, leaving it on the clipboard"},
      {"the front app is excluded", {}, true, {"org.xfce.*"}, "ortavo stays quiet in org.xfce.mousepad"},
      {"accessibility is off",
       [](FakeDesktop& f) { f.set_accessibility_on(false); },
       true,
       {},
       "not trusted, leaving the text on the clipboard"},
      {"ortavo itself is in front",
       [](FakeDesktop& f) { f.set_own_pid(kEditorPid); },
       true,
       {},
       "ortavo itself is in front, so the result stays on the clipboard"},
      {"the key press cannot be posted",
       [](FakeDesktop& f) { f.refuse_posts(true); },
       true,
       {},
       "paste: no cmd+v could be posted, so the text stays on the clipboard"},
      {"another field takes the focus while the user still holds Control",
       [](FakeDesktop& f) {
         // Control is down until 100 ms and the focus moves at 50 ms, so the place was right when
         // the wait began and is wrong when it ends. Only a comparison after the wait catches
         // this.
         f.hold(Modifiers{.control = true}, 100ms);
         f.clock().after(50ms, [&f] { f.focus(kEditorPid, "search"); });
       },
       true,
       {},
       "paste: the field moved while waiting, leaving the text on the clipboard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    const Source source = s.read_source();
    if (c.scene) c.scene(s.fake);
    diag::Capture log;
    EXPECT_EQ(s.replace(c.with_source ? std::optional(source) : std::nullopt, 100ms, c.excluded),
              ReplaceOutcome::Copied);
    EXPECT_THAT(log.lines(), Contains(native(c.line)));
    EXPECT_THAT(log.lines(), Not(Contains(native("pasted 3 characters"))));
    EXPECT_THAT(s.fake.pasted(), IsEmpty());
    // Runs past the moment at which a successful paste would restore the clipboard. After a
    // refusal nothing may be scheduled, or the text left for the user would vanish.
    s.fake.run_for(1s);
    EXPECT_EQ(s.fake.clipboard_items(), std::vector{desktop::own_text_item("the")}) << "nothing is put back";
    EXPECT_FALSE(platform::pending_snapshot());
  }
}

// A modifier that stays down would turn the posted shortcut into another one: with Shift held,
// Control+V becomes Control+Shift+V. The operation waits up to 1500 ms for the keys, then releases
// them itself, posts the shortcut and presses them again, as the user still has them down.
TEST(Edit, AModifierTheUserStillHoldsIsLetGoAroundTheShortcutAndHeldAgainAfter) {
  const std::string held_line = native("modifiers still held after 1500 ms");
  struct Case {
    const char* what;
    Modifiers held;
  };
  const Case cases[] = {
      {"Shift", {.shift = true}},
      {"Alt", {.alt = true}},
      {"Super", {.super = true}},
      {"Control and Shift", {.shift = true, .control = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    const Source source = s.read_source();
    // Held without an end, so the wait runs out. The 2 s given to the paste cover the 1500 ms, the
    // settle and the clipboard's return.
    s.fake.hold(c.held);
    diag::Capture log;
    EXPECT_EQ(s.replace(source, 2s), ReplaceOutcome::Pasted);
    EXPECT_EQ(s.fake.focused_text(kEditorPid), "the cat") << "the paste landed";
    EXPECT_THAT(log.lines(), Contains(held_line));
    ASSERT_EQ(s.fake.posted_keys().size(), 1u);
    // An empty set means that nothing besides the shortcut's own keys was down at the moment of
    // the press.
    EXPECT_EQ(s.fake.posted_keys()[0].also_held, Modifiers{});
    EXPECT_EQ(s.fake.held(), c.held) << "the user's key is down again";

    bool undone = false;
    s.on_worker(
        [&] { undone = platform::undo_in_front_app(s.fake.desktop(), nobody_holds, source, kNoExclusions); });
    EXPECT_TRUE(undone);
    EXPECT_EQ(s.fake.focused_text(kEditorPid), "teh cat") << "the undo landed";
    // The undo has restored the selection along with the text, so a copy finds "teh" again. That
    // runs the third shortcut under the same held key.
    auto read = s.copy();
    ASSERT_TRUE(read) << "the copy landed";
    EXPECT_EQ(read->text, "teh");
    EXPECT_EQ(s.fake.held(), c.held);
  }
}

// Each slow type may take 500 ms before it is given up, 2.5 s for five of them, and the paste
// still has to follow within the 4 s. Types that never arrived are left out, so what comes back is
// the plain text alone.
TEST(Edit, APasteOverASlowClipboardOwnerLandsAndPutsBackWhatTheOwnerGave) {
  Scene s;
  const Source source = s.read_source();
  // Five types of 500 ms each: longer than any wait on the main thread may take.
  ClipboardItem board = text_item("mine");
  std::vector<std::string> slow;
  for (int i = 0; i < 5; ++i) {
    slow.push_back("application/x-slow-" + std::to_string(i));
    board.entries.push_back({slow.back(), desktop::bytes_of("late")});
  }
  s.fake.someone_copies({board});
  s.fake.clipboard_owner_stalls_on(slow);
  diag::Capture log;
  EXPECT_EQ(s.replace(source, 4s), ReplaceOutcome::Pasted);
  EXPECT_EQ(s.fake.focused_text(kEditorPid), "the cat");
  EXPECT_EQ(s.fake.clipboard_items(), std::vector{text_item("mine")});
  EXPECT_THAT(log.lines(), Contains(native("the clipboard snapshot leaves out application/x-slow-4: its owner did "
                                           "not answer within 500 ms")));
}

// The hook puts the user's copy in the gap between the check that the clipboard is unchanged and
// the write that restores it. The text read stays valid, but the restore has to give way to the
// newer copy.
TEST(Edit, ACopyNeverPutsTheUsersClipboardBackOverACopyMadeRightAfterItsCheck) {
  Scene s;
  s.fake.someone_copies_right_after_next_check({text_item("copied in between")});
  auto read = s.copy();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "teh");
  EXPECT_EQ(s.fake.clipboard_items(), std::vector{text_item("copied in between")});
}

TEST(Edit, AFocusMovedDuringTheSettleKeepsTheTextOnTheClipboardWithoutAKeyPress) {
  Scene s;
  const Source source = s.read_source();
  diag::Capture log;
  // The check inside shows the order: the text is on the clipboard before the settle begins. The
  // focus then moves to the second field, which the check after the settle has to notice.
  const auto outcome = s.replace_with_during_settle(source, [&] {
    EXPECT_EQ(s.fake.clipboard_items(), std::vector{desktop::own_text_item("the")}) << "written before the settle";
    s.fake.focus(kEditorPid, "search");
  });
  EXPECT_EQ(outcome, ReplaceOutcome::Copied);
  EXPECT_THAT(log.lines(),
              Contains(native("paste: the field moved during the settle, so the text stays on the clipboard")));
  EXPECT_THAT(s.fake.posted_keys(), IsEmpty());
  EXPECT_EQ(s.fake.clipboard_items(), std::vector{desktop::own_text_item("the")});
  EXPECT_FALSE(platform::pending_snapshot());
}

// The clipboard still holds "mine" because the write was refused. Pressing Control+V now would put
// the user's own copy over the selection, so no key may be posted and the field must keep its
// text.
TEST(Edit, AClipboardThatRefusesTheWriteNeverPastesTheUsersOwnClipboard) {
  Scene s;
  const Source source = s.read_source();
  s.fake.clipboard_refuses(true);
  EXPECT_EQ(s.replace(source), ReplaceOutcome::Copied);
  EXPECT_THAT(s.fake.posted_keys(), IsEmpty());
  EXPECT_EQ(s.fake.focused_text(kEditorPid), "teh cat");
}

// A source taken by copying knows no field, so even a request to match the selection is answered
// at the level of the window, and at the level of the app if the window is missing too. The second
// value of a Place tells which level decided.
TEST(Edit, ATextCopiedOffTheClipboardComparesWindowsAndWithoutOneThePidAlone) {
  Scene s;
  auto read = s.copy();
  ASSERT_TRUE(read);
  s.fake.focus(kEditorPid, "search");
  auto d = s.fake.desktop();
  const auto same = [&](const Source& source, std::int32_t pid) {
    return platform::same_place_as(d.accessibility, source, pid, platform::Match::Selection);
  };
  EXPECT_EQ(same(read->source, kEditorPid), (Place{true, Level::Window})) << "another field of the same window";
  // Changes a copy of the source, because the original with its window is needed again for the
  // last comparison.
  Source windowless = read->source;
  windowless.focus.window.reset();
  EXPECT_EQ(same(windowless, kEditorPid), (Place{true, Level::App}));
  EXPECT_EQ(same(windowless, kOtherPid), (Place{false, Level::App}));
  // Pid and app stay the same and only the window differs, so a comparison by app would wrongly
  // accept it.
  s.fake.set_window(kEditorPid, 0x99, "other.txt - Mousepad");
  EXPECT_EQ(same(read->source, kEditorPid), (Place{false, Level::Window}));
}

// --- copy ---------------------------------------------------------------------

TEST(Edit, CopyReadsWhatTheShortcutOrTheMenuItemCopiedAndPutsTheUsersClipboardBack) {
  // The lines are compared whole and in order, so each row also fixes which roads were tried. The
  // last two members have defaults so that rows may leave them out. Log lines say cmd+c where the
  // desktop sees Control+C.
  struct Case {
    const char* what;
    Behaviour behaviour;
    bool with_menu;
    std::optional<std::string> text;
    std::vector<std::string> lines;
    bool restored = true;  // false: the application's own late copy is the last word
    std::function<void(FakeDesktop&)> scene{};
  };
  const std::string waited =
      "copy: the pasteboard did not change within 300 ms of cmd+c, trying the copy menu item";
  // The shortcut gets 300 ms, then the menu item is pressed. A delay of 400 ms falls into the
  // second wait, so the text is read, and the menu's own copy lands about 300 ms later as the last
  // word. With 700 ms and no menu the copy comes too late to be read and is undone. With 700 ms
  // and a menu, copies land near 700 and 1000 ms; the second counts as somebody else's and is left
  // alone.
  const Case cases[] = {
      {"the shortcut copies", {}, true, "teh", {"copy: got 3 characters"}},
      {"the app ignores the shortcut, its menu item copies",
       {.ignores_posted_keys = true},
       true,
       "teh",
       {waited, "copy: got 3 characters"}},
      {"the app copies 400 ms late: read during the second wait",
       {.copy_delay = 400ms},
       true,
       "teh",
       {waited, "copy: got 3 characters"},
       false},
      {"no menu item and no reaction",
       {.ignores_posted_keys = true},
       false,
       std::nullopt,
       {waited, "copy: the app has no menu item with the cmd+c shortcut",
        "copy: nothing arrived in time, watching for a late copy",
        "copy: nothing ever landed, so the clipboard was never touched"}},
      {"a disabled Copy item",
       {.ignores_posted_keys = true},
       true,
       std::nullopt,
       {waited, "copy: the copy menu item would not take a press",
        "copy: nothing arrived in time, watching for a late copy",
        "copy: nothing ever landed, so the clipboard was never touched"},
       true,
       [](FakeDesktop& f) { f.set_menu_item_enabled(kEditorPid, "Copy", false); }},
      {"no menu item, a copy 700 ms late: not read, put back after the watch",
       {.copy_delay = 700ms},
       false,
       std::nullopt,
       {waited, "copy: the app has no menu item with the cmd+c shortcut",
        "copy: nothing arrived in time, watching for a late copy",
        "copy: putting the clipboard back after a late copy"}},
      {"a copy 700 ms late after both waits, then the menu's own",
       {.copy_delay = 700ms},
       true,
       std::nullopt,
       {waited, "copy: the pasteboard did not change after the menu press either",
        "copy: nothing arrived in time, watching for a late copy",
        "copy: somebody copied after the late one, leaving the clipboard alone"},
       false},
      {"an image only",
       {.copies_text = false, .copy_extras = {{"image/png", desktop::Bytes(4, 1)}}},
       true,
       std::nullopt,
       {"copy: the pasteboard changed but carries no plain text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    FakeApp app = editor();
    app.behaviour = c.behaviour;
    if (!c.with_menu) app.menus.clear();
    // Adding an app under a pid already in use puts the changed one in the editor's place, still
    // in front.
    s.fake.add_app(app);
    if (c.scene) c.scene(s.fake);
    diag::Capture log;
    auto read = s.copy();
    ASSERT_EQ(read.has_value(), c.text.has_value());
    if (read) {
      EXPECT_EQ(read->text, *c.text);
      EXPECT_EQ(read->source.way, Source::Way::Pasteboard);
      EXPECT_EQ(read->source.pid, kEditorPid);
    }
    std::vector<std::string> expected;
    for (const auto& line : c.lines) expected.push_back(native(line));
    EXPECT_EQ(log.lines(), expected);
    // Gives delayed copies and the restore time to land before the clipboard is judged.
    s.fake.run_for(2s);
    if (c.restored) {
      EXPECT_EQ(s.fake.clipboard_items(), std::vector{text_item("mine")});
    }
  }
}

// The restore changes the clipboard while the copy is waiting for a change. Taken for the app's
// answer, it would hand "mine" to the caller as if it had been selected. The delays spread over
// the restore's 300 ms, up to one millisecond before it.
TEST(Edit, ACopySoonAfterAPasteNeverTakesThePastesRestoreForTheApplicationsCopy) {
  // After the paste nothing is selected: the Control+C copies nothing, and
  // what the restore brings back is the user's clipboard, not a selection.
  for (const auto after_paste : {0ms, 50ms, 120ms, 200ms, 299ms}) {
    SCOPED_TRACE(after_paste.count());
    Scene s;
    // Runs only as long as the settle, so the clock stands at the paste itself and the delays in
    // the loop count from there.
    EXPECT_EQ(s.replace(s.read_source(), platform::kPasteSettle), ReplaceOutcome::Pasted);
    ASSERT_EQ(s.fake.pasted(), std::vector<std::string>{"the"}) << "the paste is done by now";
    s.fake.run_for(after_paste);
    diag::Capture log;
    EXPECT_FALSE(s.copy());
    EXPECT_THAT(log.lines(), Contains(native("copy: nothing arrived in time, watching for a late copy")));
    EXPECT_EQ(s.fake.focused_text(kEditorPid), "the cat");
    EXPECT_EQ(s.fake.clipboard_items(), std::vector{text_item("mine")});
  }
}

TEST(Edit, ACopyPostsNoControlCWhereTheAppsOwnMenuShowsItsCopyIsNotThere) {
  // Emacs: Control+C is a prefix key, so a Control+C left pending eats the
  // user's next key; its Copy, Paste and Undo carry no shortcut on the bus.
  using desktop::fake::FakeMenu;
  using desktop::fake::FakeMenuItem;
  // Leaves the letter's case to the caller, since menus write the same binding as "C" or as "c".
  const auto control = [](std::string key, bool shift = false) {
    return KeyBinding{std::move(key), Modifiers{.shift = shift, .control = true}};
  };
  const FakeMenu emacs_edit{"Edit",
                            {{"Undo", true, {}}, {"Cut", true, {}}, {"Copy", true, {}}, {"Paste", true, {}}}};
  struct Case {
    const char* what;
    std::vector<desktop::fake::FakeMenu> menus;
    bool posted;
  };
  // The shortcut is withheld only if the menus have an item called Copy and none so called is on
  // Control+C; "copy" in lower case counts as well. Another command on Control+C, such as
  // Interrupt, does not help. Where the menus say nothing, because they are in another language or
  // absent, the key is posted.
  const Case cases[] = {
      {"Copy, Paste and Undo without shortcuts, as Emacs shows them", {emacs_edit}, false},
      {"Copy on Control+Shift+C, Control+C on another item",
       {{"Edit", {{"Copy", true, control("C", true)}, {"Interrupt", true, control("c")}}}},
       false},
      {"Copy on Control+C", {desktop::fake::edit_menu()}, true},
      {"a Copy without a shortcut, and another Copy on Control+C",
       {emacs_edit, {"Selection", {{"copy", true, control("c")}}}},
       true},
      {"a menu in another language tells nothing", {{"Bearbeiten", {{"Kopieren", true, {}}}}}, true},
      {"no menu bar at all", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    FakeApp app = editor(kEditorPid, "emacs");
    app.menus = c.menus;
    s.fake.add_app(app);
    diag::Capture log;
    s.copy();
    std::vector<char32_t> letters;
    // A shortcut without a letter is recorded as 0, so it would show up as a difference instead of
    // being passed over.
    for (const auto& shortcut : s.fake.posted_keys()) letters.push_back(shortcut.letter.value_or(0));
    EXPECT_EQ(letters, c.posted ? std::vector<char32_t>{U'c'} : std::vector<char32_t>{});
    // The single expected line also shows that the operation ends there, without pressing the menu
    // item or watching for a late copy.
    if (!c.posted) {
      EXPECT_EQ(log.lines(),
                std::vector{native("copy: the app's own copy item is not on cmd+c, so no cmd+c is sent")});
      s.fake.run_for(2s);
      EXPECT_EQ(s.fake.clipboard_items(), std::vector{text_item("mine")});
    }
  }
}

// Control is released at 100 ms, but the other editor is in front from 50 ms on. The front app has
// to be asked for again after the wait, or the copy would be taken from the wrong program.
TEST(Edit, ACopyWaitsForTheUsersModifiersAndSendsNothingWhenAnotherAppCameForward) {
  Scene s;
  s.fake.hold(Modifiers{.control = true}, 100ms);
  s.fake.clock().after(50ms, [&] { s.fake.bring_to_front(kOtherPid); });
  diag::Capture log;
  EXPECT_FALSE(s.copy());
  EXPECT_THAT(log.lines(), ElementsAre(native("copy: another app came forward while waiting, sending no cmd+c")));
  EXPECT_THAT(s.fake.posted_keys(), IsEmpty());
}

// --- undo ---------------------------------------------------------------------

struct UndoScene : Scene {
  // Reads at once, pastes after `wait`; answers the id of the read pasted over.
  // The read is at 0, the paste 50 ms after the wait, and the clock then stands
  // 1,010 ms after the wait.
  std::uint64_t read_and_paste(std::chrono::milliseconds wait = 0ms) {
    std::uint64_t id = 0;
    // Registers the source and keeps only its id, which is what the command functions take. The id
    // later names both the paste and its undo.
    on_worker([&] { id = sources.mint(platform::read_selection(fake.desktop(), kNoExclusions)->source); }, 10ms);
    fake.run_for(wait);
    ReplaceOutcome outcome{};
    on_worker(
        [&] {
          outcome = commands::replace_and_record(fake.desktop(), nobody_holds, sources, "the", id, kNoExclusions);
        },
        1s);
    EXPECT_EQ(outcome, ReplaceOutcome::Pasted);
    return id;
  }

  // False covers each kind of refusal; tests tell them apart by the log lines and the number of
  // posted keys.
  bool undo(std::uint64_t id) {
    bool undone = false;
    on_worker(
        [&] { undone = commands::undo_last_paste(fake.desktop(), nobody_holds, sources, id, kNoExclusions); }, 1s);
    return undone;
  }

  // As a member of the derived type it is built after the Scene, so the desktop's clock it refers
  // to already exists.
  commands::SelectionSource sources{fake.clock()};
};

// The paste leaves the clock at 1,010 ms and another 117,990 ms make 119 s, inside the limit of
// 120 s. The first undo uses up the record, so the second finds nothing.
TEST(Undo, UndoesTheLastPasteOnceWithinItsTime) {
  UndoScene s;
  const auto id = s.read_and_paste();
  s.fake.run_for(117990ms);  // 119 s after the read
  EXPECT_TRUE(s.undo(id));
  EXPECT_EQ(s.fake.focused_text(kEditorPid), "teh cat");
  EXPECT_FALSE(s.undo(id)) << "the same paste cannot be undone twice";
}

// Age counts from the read, not from the paste: 1,010 + 118,990 ms is exactly 120 s and still
// allowed, one more millisecond is not. In the third row the paste is 20,950 ms old, but the read
// lies 121 s back, so it is refused.
TEST(Undo, TheGatesAnswerFalseWithoutTouchingTheFrontApp) {
  struct Case {
    const char* what;
    std::chrono::milliseconds before_paste;
    std::chrono::milliseconds after_paste;
    // Added to the valid id. The unsigned value made from -1 wraps around, so that row asks for
    // the id just below the valid one.
    std::uint64_t id_offset;
    bool undone;
  };
  const Case cases[] = {
      {"exactly 120 s after the read", 0ms, 118990ms, 0, true},
      {"a millisecond later", 0ms, 118991ms, 0, false},
      {"a paste 21 s old over a read 121 s old", 100s, 19990ms, 0, false},
      {"the id of another read", 0ms, 0ms, 1, false},
      {"no id", 0ms, 0ms, static_cast<std::uint64_t>(-1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UndoScene s;
    const auto id = s.read_and_paste(c.before_paste);
    s.fake.run_for(c.after_paste);
    // Counted beforehand because the paste has already posted a key of its own; an undo may add
    // one, a refusal none.
    const auto posted = s.fake.posted_keys().size();
    EXPECT_EQ(s.undo(id + c.id_offset), c.undone);
    EXPECT_EQ(s.fake.posted_keys().size(), posted + (c.undone ? 1 : 0));
  }
}

// The record is used up by an undo that was posted, not by an attempt. Another app in front and a
// refused key press both answer false, and after each the same id still works.
TEST(Undo, AnUndoThatDidNotHappenKeepsThePasteForAnotherTry) {
  UndoScene s;
  const auto id = s.read_and_paste();
  s.fake.bring_to_front(kOtherPid);
  diag::Capture log;
  EXPECT_FALSE(s.undo(id));
  EXPECT_THAT(log.lines(), ElementsAre(native("undo: the app is not the one Ortavo just pasted into")));
  s.fake.bring_to_front(kEditorPid);
  s.fake.refuse_posts(true);
  EXPECT_FALSE(s.undo(id)) << "a key press that never happened is no undo";
  s.fake.refuse_posts(false);
  EXPECT_TRUE(s.undo(id));
  EXPECT_EQ(s.fake.focused_text(kEditorPid), "teh cat");
}

// Office documents make each paragraph an element of its own: a paste over a
// selection across two paragraphs joins them into one, which may be a new element.
TEST(Undo, AfterAPasteJoinedParagraphsItGoesToTheSameDocumentAndNoOther) {
  struct Case {
    const char* what;
    std::string focused_after;
    bool undone;
  };
  const Case cases[] = {
      {"the joined paragraph of the same document", "joined", true},
      {"a paragraph of another document", "elsewhere", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UndoScene s;
    FakeApp writer = editor();
    // The paste goes over "delta" in the paragraph called "second", then the focus moves. Neither
    // candidate is the element pasted into; what sets them apart is the document above them, so
    // the undo has to compare that ancestor.
    writer.elements = {
        FakeElement{.name = "document", .role = "document text"},
        FakeElement{.name = "other document", .role = "document text"},
        FakeElement{.name = "second",
                    .parent = "document",
                    .role = "paragraph",
                    .text = "delta echo",
                    .selection = {0, 5}},
        FakeElement{.name = "joined", .parent = "document", .role = "paragraph", .text = "", .selection = {0, 0}},
        FakeElement{
            .name = "elsewhere", .parent = "other document", .role = "paragraph", .text = "", .selection = {0, 0}},
    };
    writer.focused = "second";
    s.fake.add_app(writer);
    const auto id = s.read_and_paste();
    s.fake.focus(kEditorPid, c.focused_after);
    diag::Capture log;
    EXPECT_EQ(s.undo(id), c.undone);
    if (!c.undone) {
      EXPECT_THAT(log.lines(), ElementsAre(native("undo: the field is not the one Ortavo just pasted into")));
    }
  }
}

// After the toast gives the keyboard back, the application takes a moment to
// focus its field again; until then a panel of its window has the focus.
TEST(Undo, WaitsForTheApplicationToFocusItsFieldAgainBeforeComparingPlaces) {
  // The wait lasts 300 ms, which 120 ms meets and 400 ms misses. In the last row the field never
  // returns, and the undo must answer false instead of waiting on.
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> field_back_after;
    bool undone;
  };
  const Case cases[] = {
      {"the field back 120 ms later", 120ms, true},
      {"the field not back within 300 ms", 400ms, false},
      {"a panel keeps the focus", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UndoScene s;
    FakeApp app = editor();
    app.elements.push_back(FakeElement{.name = "panel", .role = "panel"});
    s.fake.add_app(app);
    const auto id = s.read_and_paste();
    s.fake.focus(kEditorPid, "panel");
    bool undone = false;
    // Started without waiting for its end, so the test can hand the focus back while the undo is
    // looking for the field.
    s.fake.spawner().spawn("worker", [&] {
      undone = commands::undo_last_paste(s.fake.desktop(), nobody_holds, s.sources, id, kNoExclusions);
    });
    if (c.field_back_after) {
      s.fake.run_for(*c.field_back_after);
      s.fake.focus(kEditorPid, "field");
    }
    s.fake.run_for(1s);
    EXPECT_EQ(undone, c.undone);
  }
}

// --- the toast with the keyboard ------------------------------------------------

TEST(Edit, AToastHoldingTheKeyboardGivesItBackBeforeAnyOperationAsksWhoIsInFront) {
  // On X11 the panel the user clicked into is the active window, so the
  // program itself is in front until the panel lets go.
  constexpr std::int32_t kOwnPid = 900;
  struct Case {
    const char* what;
    // True means the operation did its work, which lets one check serve all three in spite of
    // their different results.
    std::function<bool(Scene&, const platform::KeyRelease&, const Source&)> operation;
  };
  const Case cases[] = {
      {"copy",
       [](Scene& s, const platform::KeyRelease& release, const Source&) {
         return platform::copy_selection(s.fake.desktop(), release, kNoExclusions).has_value();
       }},
      {"replace",
       [](Scene& s, const platform::KeyRelease& release, const Source& source) {
         return platform::replace_selection(s.fake.desktop(), release, "the", source, kNoExclusions) ==
                ReplaceOutcome::Pasted;
       }},
      {"undo",
       [](Scene& s, const platform::KeyRelease& release, const Source& source) {
         return platform::undo_in_front_app(s.fake.desktop(), release, source, kNoExclusions);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    const Source source = s.read_source();
    // The program itself takes the front, as it does while its panel has the keyboard. Its app is
    // an editor with a selection too, so an operation that skipped the release would find a
    // plausible target in the wrong place.
    s.fake.add_app(editor(kOwnPid, "app.ortavo.Ortavo"));
    s.fake.set_own_pid(kOwnPid);
    s.fake.bring_to_front(kOwnPid);
    FakeDesktop& fake = s.fake;
    // Letting go is what brings the editor forward. An operation that asked for the front app
    // before calling this would see Ortavo itself and stop; one that calls it first finds the
    // editor and posts its single key.
    const platform::KeyRelease toast_lets_go = [&fake] {
      fake.bring_to_front(kEditorPid);
      return platform::KeyHolder::Nobody;
    };
    bool done = false;
    s.on_worker([&] { done = c.operation(s, toast_lets_go, source); });
    EXPECT_TRUE(done);
    EXPECT_EQ(s.fake.posted_keys().size(), 1u);
  }
}

// --- exclusions ----------------------------------------------------------------

TEST(Edit, AnExcludedFrontAppGetsNoKeyPressFromAnyOperation) {
  Scene s;
  const std::vector<std::string> excluded = {"org.xfce.mousepad"};
  const Source source = s.read_source();
  // The source is valid and its field is still in front, so the list is the only reason to refuse.
  // Each operation has to consult it for itself.
  s.on_worker([&] {
    auto d = s.fake.desktop();
    EXPECT_FALSE(platform::copy_selection(d, nobody_holds, excluded));
    EXPECT_EQ(platform::replace_selection(d, nobody_holds, "the", source, excluded), ReplaceOutcome::Copied);
    EXPECT_FALSE(platform::undo_in_front_app(d, nobody_holds, source, excluded));
  });
  EXPECT_THAT(s.fake.posted_keys(), IsEmpty());
}

TEST(Edit, ATerminalIsLeftAloneWhateverTheListSaysKnownByItsCategoryOrTheRoleOfItsScreen) {
  // A terminal takes Control+C, V and Z as signals to the program in it.
  struct Case {
    const char* what;
    bool category;     // its desktop entry is a TerminalEmulator
    const char* role;  // the focused element's role
    std::vector<std::string> excluded;
    platform::Exclusion front;  // what the core page is told before a run
  };
  // A list in which the user kept other entries but dropped the one for this terminal. It must not
  // open the terminal up again.
  const std::vector<std::string> built_in_removed = {"debian-xterm", "emacs", "org.keepassxc.KeePassXC"};
  // The early check of the front app knows a terminal by its category only and answers None when
  // just the focused element's role gives it away. The operations look at the role as well and
  // refuse in all four rows.
  const Case cases[] = {
      {"category, empty list", true, "text", {}, platform::Exclusion::Terminal},
      {"category, its built-in removed", true, "text", built_in_removed, platform::Exclusion::Terminal},
      {"role, empty list", false, "terminal", {}, platform::Exclusion::None},
      {"role, its built-in removed", false, "terminal", built_in_removed, platform::Exclusion::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    // Read from the ordinary editor first, because the terminal that takes over its pid would not
    // allow a reading.
    const Source source = s.read_source();
    FakeApp terminal = editor(kEditorPid, "lxterminal");
    terminal.terminal = c.category;
    terminal.elements[0].role = c.role;
    terminal.elements[0].text = "$ sleep 300 # this are a test";
    terminal.elements[0].selection = {2, 26};
    s.fake.add_app(terminal);
    diag::Capture log;
    std::optional<platform::SelectionRead> read;
    std::optional<platform::CopyRead> copied;
    // These three start at values that no row expects, so a worker that did not finish would fail
    // the checks instead of passing by accident.
    ReplaceOutcome replaced = ReplaceOutcome::Pasted;
    bool undone = true;
    platform::Exclusion front = platform::Exclusion::Listed;
    s.on_worker([&] {
      auto d = s.fake.desktop();
      front = platform::front_app_excluded(d, c.excluded);
      read = platform::read_selection(d, c.excluded);
      copied = platform::copy_selection(d, nobody_holds, c.excluded);
      replaced = platform::replace_selection(d, nobody_holds, "the", source, c.excluded);
      undone = platform::undo_in_front_app(d, nobody_holds, source, c.excluded);
    });
    EXPECT_EQ(front, c.front);
    EXPECT_FALSE(read);
    EXPECT_FALSE(copied);
    EXPECT_EQ(replaced, ReplaceOutcome::Copied);
    EXPECT_FALSE(undone);
    EXPECT_THAT(s.fake.posted_keys(), IsEmpty());
    EXPECT_EQ(s.fake.focused_text(kEditorPid), "$ sleep 300 # this are a test");
    // Reading, copying, replacing and undoing leave one line each; the early check of the front
    // app is not logged.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>(4, native("ortavo stays out of lxterminal: it is a terminal")));
  }
}

// --- menus --------------------------------------------------------------------

TEST(MenuItemFor, TakesControlWithExactlyThatLetterInEitherCaseAndTheFirstInOrder) {
  const auto item = [](std::string title, std::string key, Modifiers modifiers) {
    return desktop::fake::FakeMenuItem{std::move(title), true, KeyBinding{std::move(key), modifiers}};
  };
  const Modifiers control{.control = true};
  FakeApp app = editor();
  // "Copy Path" comes first but also needs Shift, so it does not count. "Copy" matches although
  // its key is written in upper case, and wins over "Copy Again" by order. "Delete" is a key name
  // and must not answer for the letter d.
  app.menus = {
      {"File", {item("Copy Path", "c", Modifiers{.shift = true, .control = true}), item("Close", "w", control)}},
      {"Edit", {item("Copy", "C", control), item("Copy Again", "c", control), item("Delete", "Delete", control)}},
  };
  FakeDesktop fake;
  fake.add_app(app);
  auto d = fake.desktop();
  EXPECT_EQ(platform::menu_item_for(d.accessibility, kEditorPid, U'c')->title, "Copy");
  EXPECT_FALSE(platform::menu_item_for(d.accessibility, kEditorPid, U'v'));
  EXPECT_FALSE(platform::menu_item_for(d.accessibility, kEditorPid, U'd')) << "a key name is not its first letter";
}

// Only a clear yes from the Copy item counts; an unknown state answers false, unlike the Paste
// item in the last test. The map page answers false although its menu has an enabled Copy item,
// because its window title marks it as a canvas.
TEST(Edit, TheCopyMenuSignalIsTheCopyItemsStateExceptOnACanvasPage) {
  struct Case {
    const char* what;
    std::function<void(FakeDesktop&)> scene;
    bool enabled;
  };
  const Case cases[] = {
      {"enabled", {}, true},
      {"disabled", [](FakeDesktop& f) { f.set_menu_item_enabled(kEditorPid, "Copy", false); }, false},
      {"state unknown", [](FakeDesktop& f) { f.set_menu_item_enabled(kEditorPid, "Copy", std::nullopt); }, false},
      {"accessibility off", [](FakeDesktop& f) { f.set_accessibility_on(false); }, false},
      {"nothing in front", [](FakeDesktop& f) { f.bring_to_front(0); }, false},
      {"a map in a browser",
       [](FakeDesktop& f) {
         FakeApp browser = editor(kOtherPid, "firefox-esr");
         browser.window_title = "Google Maps — Mozilla Firefox";
         f.add_app(browser);
         f.bring_to_front(kOtherPid);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    if (c.scene) c.scene(s.fake);
    // Starts at the opposite of the expected answer, so a worker that did not finish fails the
    // row.
    bool enabled = !c.enabled;
    s.on_worker([&] { enabled = platform::copy_menu_enabled(s.fake.desktop()); }, 1s);
    EXPECT_EQ(enabled, c.enabled);
  }
}

// Walking a menu bar is the costly part, so the item found is kept for its window while its state
// is asked for on each call. The count of walks rises only when the window changes or the kept
// item no longer answers.
TEST(Edit, APasteTargetWalksTheMenuBarOncePerWindowAndThenAsksOnlyWhetherPasteIsEnabled) {
  Scene s;
  auto d = s.fake.desktop();
  EXPECT_TRUE(platform::can_take_a_paste(d, kEditorPid));
  EXPECT_TRUE(platform::can_take_a_paste(d, kEditorPid));
  EXPECT_EQ(s.fake.menu_bar_walks(), 1);
  s.fake.set_menu_item_enabled(kEditorPid, "Paste", false);
  EXPECT_FALSE(platform::can_take_a_paste(d, kEditorPid)) << "the kept item's state is read again";
  EXPECT_EQ(s.fake.menu_bar_walks(), 1);
  s.fake.set_window(kEditorPid, 0x4b00001, "other.txt - Mousepad");
  s.fake.set_menu_item_enabled(kEditorPid, "Paste", true);
  EXPECT_TRUE(platform::can_take_a_paste(d, kEditorPid));
  EXPECT_EQ(s.fake.menu_bar_walks(), 2) << "another window walks its menu bar again";
  FakeApp bare = editor();
  // Takes over the window id set above, so the kept item still seems to belong here. It no longer
  // answers, which forces a third walk; that finds no item, and the focused field is enough for a
  // yes.
  bare.window = 0x4b00001;
  bare.menus.clear();
  s.fake.add_app(bare);
  EXPECT_TRUE(platform::can_take_a_paste(d, kEditorPid)) << "a kept item that is gone is looked for again";
  EXPECT_EQ(s.fake.menu_bar_walks(), 3);
}

TEST(Edit, APasteUsesThePasteItemLookedForWhileTheTextWasOutOnlyWhileItsWindowAndItemAnswer) {
  struct Case {
    const char* what;
    std::function<void(FakeDesktop&)> meanwhile;  // between the look and the paste
    int walks;                                    // menu bars walked in all
    ReplaceOutcome outcome;
  };
  // A disabled item costs no new walk, since the kept one answers with its state. A changed window
  // or a vanished item costs a second walk. Without a menu bar the paste still goes ahead, as the
  // field has the focus.
  const Case cases[] = {
      {"nothing changed", {}, 1, ReplaceOutcome::Pasted},
      {"Paste disabled meanwhile", [](FakeDesktop& f) { f.set_menu_item_enabled(kEditorPid, "Paste", false); }, 1,
       ReplaceOutcome::Copied},
      {"another window of the same field",
       [](FakeDesktop& f) { f.set_window(kEditorPid, 0x4b00001, "other.txt - Mousepad"); }, 2,
       ReplaceOutcome::Pasted},
      {"the menu bar gone",
       [](FakeDesktop& f) {
         FakeApp bare = editor();
         bare.menus.clear();
         f.add_app(bare);
       },
       2, ReplaceOutcome::Pasted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    const Source source = s.read_source();
    auto d = s.fake.desktop();
    s.on_worker([&] { platform::look_for_paste_item(d.accessibility, source); }, 10ms);
    s.on_worker([&] { platform::look_for_paste_item(d.accessibility, source); }, 10ms);
    EXPECT_EQ(s.fake.menu_bar_walks(), 1) << "a window whose item is kept is not walked again";
    if (c.meanwhile) c.meanwhile(s.fake);
    diag::Capture log;
    EXPECT_EQ(s.replace(source, 100ms), c.outcome);
    EXPECT_EQ(s.fake.menu_bar_walks(), c.walks);
    // Turns the presence of the refusal line into a yes or no, so the line must appear exactly in
    // the rows that end in Copied.
    EXPECT_EQ(::testing::Value(log.lines(),
                               Contains(native("nothing in front can take a paste, leaving it on the clipboard"))),
              c.outcome == ReplaceOutcome::Copied);
  }
  Scene s;
  Source windowless = s.read_source();
  // The item is kept under its window. With no window to keep it for, a walk would be wasted, so
  // none is made.
  windowless.focus.window.reset();
  s.on_worker([&] { platform::look_for_paste_item(s.fake.desktop().accessibility, windowless); }, 10ms);
  EXPECT_EQ(s.fake.menu_bar_walks(), 0) << "without a window nothing would be kept";
}

// The answer falls back step by step: the Paste item's state if there is one, otherwise whether an
// element has the focus, and for an app without an accessibility tree the fact that its window has
// the keyboard.
TEST(Edit, APasteTargetIsThePasteItemsStateAndWithoutOneSomethingFocused) {
  Scene s;
  auto d = s.fake.desktop();
  s.fake.set_menu_item_enabled(kEditorPid, "Paste", std::nullopt);
  EXPECT_TRUE(platform::can_take_a_paste(d, kEditorPid)) << "an item that does not say counts as enabled";
  FakeApp bare = editor();
  bare.menus.clear();
  s.fake.add_app(bare);
  EXPECT_TRUE(platform::can_take_a_paste(d, kEditorPid));
  // An empty name leaves nothing focused. With the menus gone as well, there is no sign left that
  // a paste would land.
  s.fake.focus(kEditorPid, "");
  EXPECT_FALSE(platform::can_take_a_paste(d, kEditorPid));
  FakeApp terminal = editor(kOtherPid, "debian-xterm");
  terminal.menus.clear();
  terminal.accessible = false;
  s.fake.add_app(terminal);
  s.fake.bring_to_front(kOtherPid);
  EXPECT_TRUE(platform::can_take_a_paste(d, kOtherPid)) << "no tree, but its window has the keyboard";
}

}  // namespace
