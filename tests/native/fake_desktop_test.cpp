/*
 * Checks that an in-memory desktop behaves as the platform code may expect of a real one, in
 * clipboard, shortcuts, accessibility, time and threads. A test arranges and inspects through the
 * fake, while the calls under test go through the facilities that its desktop() hands out. Both
 * sides act on one shared state. Time is virtual, so delays and time-outs are checked to the
 * millisecond by stepping just short of a moment and then onto it. Where a worker thread takes
 * part, a mutex guards what it shares with the test body.
 */
#include "desktop/fake/fake_desktop.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_scene.hpp"

namespace {

using namespace std::chrono_literals;
using desktop::ClipboardEntry;
using desktop::ClipboardItem;
using desktop::InputEvent;
using desktop::InputKind;
using desktop::KeyCode;
using desktop::kPlainTextType;
using desktop::Modifiers;
using desktop::TextRange;
using desktop::fake::Behaviour;
using desktop::fake::FakeApp;
using desktop::fake::FakeDesktop;
using desktop::fake::FakeElement;
using desktop::fake::FakeLayout;
using desktop::fake::FakeSpawner;
using test_support::editor;
using test_support::kEditorPid;
using test_support::kOtherPid;
using test_support::text_item;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The user's own clipboard: two items, several types each, binary data included.
std::vector<ClipboardItem> users_clipboard() {
  // The empty private type and the zero byte inside the image are there on purpose: a copy that
  // skips empty entries or stops at a zero byte would no longer compare equal.
  return {ClipboardItem{{{std::string(kPlainTextType), desktop::bytes_of("a table")},
                         {"text/html", desktop::bytes_of("<table><tr><td>a</td></tr></table>")},
                         {"application/x-private", {}}}},
          ClipboardItem{{{"image/png", {0x89, 'P', 'N', 'G', 0x00, 0xff}}}}};
}

class FakeDesktopTest : public ::testing::Test {
protected:
  // Ranges are a start and a length counted in characters, not UTF-8 bytes: {6, 5} skips "Hello "
  // and covers "wörld", although the ö takes two bytes.
  FakeDesktopTest() {
    fake.add_app(editor());
    fake.bring_to_front(kEditorPid);
    fake.set_focused_text(kEditorPid, "Hello wörld, bye", TextRange{6, 5});
  }

  // Looks the letter up in the active layout first, so it needs a layout that types that letter. A
  // failed ASSERT here leaves only this helper; the calling test is marked as failed but runs on.
  void post(char32_t letter) {
    const auto code = d.keys.key_code(letter);
    ASSERT_TRUE(code.has_value());
    ASSERT_TRUE(d.keys.post_command_key(*code, {}).has_value());
  }

  // Must stay above d: members are initialised in order of declaration, and d is made from this
  // one. That also happens before the constructor's body, so d already exists when the editor is
  // added.
  FakeDesktop fake;
  desktop::Desktop d = fake.desktop();
};

TEST_F(FakeDesktopTest, ControlCCopiesTheSelectionAsPlainTextAndMovesTheChangeCount) {
  const auto before = d.clipboard.change_count();
  post(U'c');
  // Exactly one step: a copy that cleared and then wrote as two changes would fail here.
  EXPECT_EQ(d.clipboard.change_count(), before + 1);
  EXPECT_THAT(fake.clipboard_items(), ElementsAre(text_item("wörld")));
  EXPECT_EQ(d.clipboard.plain_text(), "wörld");
  ASSERT_EQ(fake.clipboard_history().size(), 1u);
  EXPECT_EQ(fake.clipboard_history()[0].by, "org.xfce.mousepad");
  EXPECT_THAT(fake.posted_keys(), ElementsAre(desktop::fake::PostedKey{54, U'c', kEditorPid}));
}

TEST_F(FakeDesktopTest, AShortcutTheFrontAppCannotActOnLeavesTheClipboardAsItWas) {
  // One row of the table: how the app behaves, what is selected, whether the field is secure and
  // which modifiers the user holds, with whether a copy is expected to land.
  struct Case {
    const char* name;
    Behaviour behaviour;
    TextRange selection;
    bool secure;
    Modifiers held;
    bool copies;
  };
  // The first row is the plain case that works, and each later row departs from it in one respect,
  // so a failure points at that one condition.
  const std::vector<Case> cases = {
      {"a plain copy lands", {}, {6, 5}, false, {}, true},
      {"the user's Control changes nothing", {}, {6, 5}, false, {.control = true}, true},
      {"an app that ignores the shortcut", {.ignores_posted_keys = true}, {6, 5}, false, {}, false},
      {"a hung app", {.hangs = true}, {6, 5}, false, {}, false},
      {"a caret has nothing to copy", {}, {6, 0}, false, {}, false},
      {"a password field never copies", {}, {6, 5}, true, {}, false},
      {"a held Shift makes it another shortcut", {}, {6, 5}, false, {.shift = true}, false},
      {"a held Alt makes it another shortcut", {}, {6, 5}, false, {.alt = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new desktop for each row, so that held modifiers, clipboard contents and posted keys of
    // one row can't reach the next.
    FakeDesktop fresh;
    auto app = editor();
    app.behaviour = c.behaviour;
    app.elements[0].secure = c.secure;
    fresh.add_app(app);
    fresh.bring_to_front(kEditorPid);
    fresh.set_focused_text(kEditorPid, "Hello wörld, bye", c.selection);
    // Puts known text on the clipboard first, so a shortcut that does nothing must leave "the
    // user's" in place, which tells more than a clipboard that was empty all along.
    fresh.someone_copies({text_item("the user's")});
    fresh.hold(c.held);
    // Read after the user's copy, since that copy moves the count too.
    const auto before = fresh.change_count();

    ASSERT_TRUE(fresh.desktop().keys.post_command_key(54, {}).has_value());
    // Far longer than an immediate copy needs, so an unwanted copy that arrives late would show as
    // well.
    fresh.run_for(5s);

    EXPECT_EQ(fresh.change_count(), c.copies ? before + 1 : before);
    EXPECT_EQ(fresh.desktop().clipboard.plain_text(), c.copies ? "wörld" : "the user's");
    // The key counts as posted even when the app does nothing with it: success of the post says
    // nothing about the copy.
    EXPECT_EQ(fresh.posted_keys().size(), 1u);
  }
}

TEST_F(FakeDesktopTest, ALateCopyLandsOnlyOnceItsDelayOfVirtualTimeHasPassed) {
  fake.set_behaviour(kEditorPid, Behaviour{.copy_delay = 400ms});
  const auto posted_at = d.clock.steady_now();
  const auto before = d.clipboard.change_count();
  // The selection is still "wörld" here. It moves to "Hello" right afterwards, so the text that
  // lands shows which moment the copy was taken from.
  post(U'c');
  fake.set_focused_text(kEditorPid, "Hello wörld, bye",
                        TextRange{0, 5});  // what was selected at the shortcut counts

  // One millisecond short of the 400 ms delay, so the copy must not have landed yet; the single
  // millisecond further down completes it.
  fake.run_for(399ms);
  EXPECT_EQ(d.clipboard.change_count(), before);
  EXPECT_EQ(d.clipboard.plain_text(), std::nullopt);

  fake.run_for(1ms);
  EXPECT_EQ(d.clipboard.change_count(), before + 1);
  EXPECT_EQ(d.clipboard.plain_text(), "wörld");
  // Holds exactly because virtual time moves only by the two steps, 399 ms and 1 ms; posting the
  // key takes none.
  EXPECT_EQ(d.clock.steady_now() - posted_at, 400ms);
}

TEST_F(FakeDesktopTest, ALateCopyAlsoLandsWhileTheCallerPollsWithItsOwnSleeps) {
  fake.set_behaviour(kEditorPid, Behaviour{.copy_delay = 400ms});
  const auto before = d.clipboard.change_count();
  post(U'c');
  int polls = 0;
  // The limit of 100 polls ends the loop if the copy never lands, so a broken delay fails the test
  // and doesn't hang it.
  while (d.clipboard.change_count() == before && polls < 100) {
    // Sleeping on the test's own thread moves virtual time forward by itself, with no run_for. At
    // 10 ms a poll, the 400 ms delay takes 40 polls.
    d.clock.sleep_for(10ms);
    ++polls;
  }
  EXPECT_EQ(polls, 40);
}

TEST_F(FakeDesktopTest, TheCopyMenuItemCopiesEvenWhenTheAppIgnoresTheShortcut) {
  // Ignoring keys shuts off only the shortcut. Pressing the menu element is a separate way to the
  // same copy, and the first check proves that the shortcut did nothing.
  fake.set_behaviour(kEditorPid, Behaviour{.ignores_posted_keys = true});
  post(U'c');
  EXPECT_EQ(d.clipboard.plain_text(), std::nullopt);

  const auto menus = d.accessibility.menu_bar(kEditorPid);
  ASSERT_TRUE(menus.has_value());
  ASSERT_EQ(menus->size(), 1u);
  // Refers into menus, which must stay alive as long as copy is used.
  const auto& copy = (*menus)[0].items[0];
  EXPECT_EQ(copy.title, "Copy");
  EXPECT_EQ(copy.binding, (desktop::KeyBinding{"c", Modifiers{.control = true}}));
  ASSERT_TRUE(d.accessibility.press(copy.element).has_value());
  EXPECT_EQ(d.clipboard.plain_text(), "wörld");

  fake.set_menu_item_enabled(kEditorPid, "Copy", false);
  // Asks for the menus again, because the earlier answer was taken before the item was disabled.
  const auto disabled = d.accessibility.menu_bar(kEditorPid);
  EXPECT_EQ((*disabled)[0].items[0].enabled, false);
  EXPECT_FALSE(d.accessibility.press((*disabled)[0].items[0].element).has_value());
}

TEST_F(FakeDesktopTest, ControlVPastesTheClipboardsPlainTextOverTheSelection) {
  fake.someone_copies({text_item("wide world")});
  post(U'v');
  EXPECT_EQ(fake.focused_text(kEditorPid), "Hello wide world, bye");
  // The caret ends up behind the inserted text with nothing selected: start 6 plus the 10
  // characters of "wide world" gives 16.
  EXPECT_EQ(fake.focused_selection(kEditorPid), (TextRange{16, 0}));
  EXPECT_THAT(fake.pasted(), ElementsAre("wide world"));

  // With no plain text on the clipboard the paste is a no-op: the text stays, and the list of
  // pasted texts doesn't grow.
  fake.someone_copies({ClipboardItem{{{"image/png", {1, 2, 3}}}}});
  post(U'v');
  EXPECT_EQ(fake.focused_text(kEditorPid), "Hello wide world, bye");
  EXPECT_THAT(fake.pasted(), ElementsAre("wide world"));
}

TEST_F(FakeDesktopTest, ControlZUndoesThePastesOneAtATimeAndThenNothing) {
  fake.someone_copies({text_item("there")});
  post(U'v');
  // Passes the current text back in to move only the selection, here to "Hello". The first paste
  // must stay undoable through this, or the second undo below would have nothing to take back.
  fake.set_focused_text(kEditorPid, fake.focused_text(kEditorPid), TextRange{0, 5});
  fake.someone_copies({text_item("Bye")});
  post(U'v');
  ASSERT_EQ(fake.focused_text(kEditorPid), "Bye there, bye");

  // Each undo brings back the selection that the paste replaced as well as the text. The third
  // finds no paste left and changes nothing.
  post(U'z');
  EXPECT_EQ(fake.focused_text(kEditorPid), "Hello there, bye");
  EXPECT_EQ(fake.focused_selection(kEditorPid), (TextRange{0, 5}));
  post(U'z');
  EXPECT_EQ(fake.focused_text(kEditorPid), "Hello wörld, bye");
  EXPECT_EQ(fake.focused_selection(kEditorPid), (TextRange{6, 5}));
  post(U'z');
  EXPECT_EQ(fake.focused_text(kEditorPid), "Hello wörld, bye");
}

TEST_F(FakeDesktopTest, KeyCodesFollowTheActiveLayoutAndAShortcutMeansWhatItsKeyTypesThere) {
  // The codes expected for the four shortcut letters; nullopt means that no key of the layout
  // types that letter.
  struct Case {
    FakeLayout layout;
    std::optional<KeyCode> a, c, v, z;
  };
  const std::vector<Case> cases = {
      {desktop::fake::us_layout(), 38, 54, 55, 52},
      {desktop::fake::german_layout(), 38, 54, 55, 29},
      {desktop::fake::french_layout(), 24, 54, 55, 25},
      {desktop::fake::russian_layout(), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // Switches the layout under a desktop that was handed out earlier, so a lookup that remembered
  // the first layout would fail from the second row on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout.id);
    fake.set_layout(c.layout);
    EXPECT_EQ(d.keys.layout_id(), c.layout.id);
    EXPECT_EQ(d.keys.key_code(U'a'), c.a);
    EXPECT_EQ(d.keys.key_code(U'c'), c.c);
    EXPECT_EQ(d.keys.key_code(U'v'), c.v);
    EXPECT_EQ(d.keys.key_code(U'z'), c.z);
  }

  // Two keys typing one letter: the lower code answers.
  fake.set_layout(FakeLayout{"twice", {{70, U'c'}, {54, U'c'}}});
  // Key 70 stands first in the layout's list, so this shows that the lowest code wins, not the
  // first entry.
  EXPECT_EQ(d.keys.key_code(U'c'), 54);

  // The US code of z types y under German: no undo happens.
  fake.set_layout(desktop::fake::german_layout());
  fake.someone_copies({text_item("there")});
  post(U'v');
  // Goes past post(), which would look z up and find 29 under German. Code 52 types y there, so
  // the paste has to survive.
  ASSERT_TRUE(d.keys.post_command_key(52, {}).has_value());
  EXPECT_EQ(fake.focused_text(kEditorPid), "Hello there, bye");
  EXPECT_EQ(fake.posted_keys().back().letter, U'y');
}

// A write returns the change count it produced. Equal contents must still count as a change, so a
// watcher can't take the second write for no write at all.
TEST_F(FakeDesktopTest, WritingTheSameTextAgainStillMovesTheChangeCount) {
  const auto first = d.clipboard.write({desktop::own_text_item("result")});
  const auto second = d.clipboard.write({desktop::own_text_item("result")});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first + 1);
  EXPECT_EQ(d.clipboard.change_count(), *second);
  ASSERT_EQ(fake.clipboard_history().size(), 2u);
  EXPECT_EQ(fake.clipboard_history()[1].by, "ortavo");
  // Our own text carries three marker types behind the plain text, two of them with no data.
  // ElementsAre also fixes their order.
  EXPECT_THAT(
      fake.clipboard_items()[0].entries,
      ElementsAre(ClipboardEntry{std::string(kPlainTextType), desktop::bytes_of("result")},
                  ClipboardEntry{std::string(desktop::kTransientType), {}},
                  ClipboardEntry{std::string(desktop::kAutoGeneratedType), {}},
                  ClipboardEntry{std::string(desktop::kPasswordManagerHintType), desktop::bytes_of("secret")}));

  // Clearing is a change too: it moves the count by one and returns the new value, like a write.
  const auto cleared = d.clipboard.clear();
  EXPECT_EQ(cleared, *second + 1);
  EXPECT_THAT(fake.clipboard_items(), IsEmpty());
  EXPECT_EQ(d.clipboard.plain_text(), std::nullopt);
}

TEST_F(FakeDesktopTest, ARestoredSnapshotBringsBackEveryItemAndTypeInOrder) {
  fake.someone_copies(users_clipboard());
  // The limit is 64 MiB, 64 times 2 to the power of 20 bytes, far above this clipboard's size, so
  // it plays no part here.
  const auto snapshot = d.clipboard.snapshot(64u << 20);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_FALSE(snapshot->too_big);
  // The snapshot carries the count it was taken at, which lets a caller tell later whether the
  // clipboard has changed since.
  EXPECT_EQ(snapshot->change_count, d.clipboard.change_count());

  // Overwrites the clipboard in between, so the final comparison can pass only if the restoring
  // write did the work.
  ASSERT_TRUE(d.clipboard.write({desktop::own_text_item("result")}).has_value());
  ASSERT_TRUE(d.clipboard.write(snapshot->items).has_value());
  EXPECT_EQ(fake.clipboard_items(), users_clipboard());
  EXPECT_EQ(d.clipboard.plain_text(), "a table");
}

TEST_F(FakeDesktopTest, ASnapshotPastItsByteLimitIsTooBigAndCarriesNoItems) {
  fake.someone_copies(users_clipboard());
  // Adds up the data of the entries only; the type names don't count towards the limit.
  std::size_t total = 0;
  for (const auto& item : users_clipboard())
    for (const auto& entry : item.entries) total += entry.data.size();

  // The limit is inclusive: a snapshot of exactly total bytes is allowed, and one byte less makes
  // it too big. It then comes back with no items at all, not with those that would have fitted.
  const auto at_limit = d.clipboard.snapshot(total);
  EXPECT_FALSE(at_limit->too_big);
  EXPECT_EQ(at_limit->items, users_clipboard());

  const auto past_limit = d.clipboard.snapshot(total - 1);
  EXPECT_TRUE(past_limit->too_big);
  EXPECT_THAT(past_limit->items, IsEmpty());
}

TEST_F(FakeDesktopTest, AClipboardThatRefusesKeepsItsContentsAndItsCount) {
  fake.someone_copies(users_clipboard());
  const auto before = d.clipboard.change_count();
  // Refusal hits writing and clearing alike, and reading goes on working, which the checks below
  // rely on.
  fake.clipboard_refuses(true);
  EXPECT_FALSE(d.clipboard.write({desktop::own_text_item("result")}).has_value());
  EXPECT_FALSE(d.clipboard.clear().has_value());
  EXPECT_EQ(d.clipboard.change_count(), before);
  EXPECT_EQ(fake.clipboard_items(), users_clipboard());
}

TEST_F(FakeDesktopTest, TheFocusedFieldExposesItsSelectionBoundsAndAncestors) {
  auto app = editor();
  // Replaces the editor's elements with a chain of three, linked by name: the paragraph sits in
  // the document, and the document in the window's root.
  app.elements = {
      FakeElement{.name = "window-root", .role = "frame"},
      FakeElement{.name = "document", .parent = "window-root", .role = "document web", .text = "Selected"},
      FakeElement{.name = "paragraph",
                  .parent = "document",
                  .text = "Hello wörld",
                  .selection = {6, 5},
                  .bounds = desktop::Frame{10, 20, 48, 16}}};
  app.focused = "paragraph";
  // Uses the process id of the editor added by the constructor, so the look-ups below must find
  // this version of the app.
  fake.add_app(app);
  {
    // The block around these look-ups drops its element handles at the closing brace, so that the
    // count after it can reach zero.
    const auto focus = d.accessibility.focus_of(kEditorPid);
    ASSERT_TRUE(focus.has_value());
    ASSERT_TRUE(focus->window && focus->field);
    EXPECT_EQ(focus->window->title, "notes.txt - Mousepad");
    const auto& field = *focus->field;
    EXPECT_EQ(d.accessibility.selected_text(field), "wörld");
    EXPECT_EQ(d.accessibility.selected_range(field), (TextRange{6, 5}));
    EXPECT_EQ(d.accessibility.bounds_of_range(field, {6, 5}), (desktop::Frame{10, 20, 48, 16}));
    // The text has 11 characters, and a range of 6 from position 6 ends at 12, past the end, so
    // there are no bounds to give.
    EXPECT_EQ(d.accessibility.bounds_of_range(field, {6, 6}), std::nullopt);
    EXPECT_EQ(d.accessibility.is_secure(field), false);

    const auto document = d.accessibility.parent(field);
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(d.accessibility.role(*document), "document web");
    const auto root = d.accessibility.parent(*document);
    ASSERT_TRUE(root.has_value());
    // The root was given no text, which reads as no answer and not as an empty string. It has no
    // parent either, which is how a walk upwards ends.
    EXPECT_EQ(d.accessibility.selected_text(*root), std::nullopt);
    EXPECT_EQ(d.accessibility.parent(*root), std::nullopt);

    // Two look-ups of one field are the same element; another field is not.
    EXPECT_EQ(d.accessibility.focus_of(kEditorPid)->field, field);
    EXPECT_FALSE(*document == field);
    EXPECT_GT(fake.live_elements(), 0u);
  }
  // Zero here means that each handle was released; a look-up that kept one would show as a leak.
  EXPECT_EQ(fake.live_elements(), 0u);
}

TEST_F(FakeDesktopTest, AHungAppCostsTheTimeOutForEveryCallAndAnswersNothing) {
  // Fetched while the app still answers, because focus_of itself fails once the app hangs.
  const auto field = d.accessibility.focus_of(kEditorPid)->field;
  ASSERT_TRUE(field.has_value());
  fake.set_behaviour(kEditorPid, Behaviour{.hangs = true});
  const auto start = d.clock.steady_now();

  EXPECT_FALSE(d.accessibility.focus_of(kEditorPid).has_value());
  EXPECT_EQ(d.accessibility.selected_text(*field), std::nullopt);
  EXPECT_FALSE(d.accessibility.menu_bar(kEditorPid).has_value());
  // Three calls, each costing one full time-out of virtual time. A caller with its own deadline
  // has to reckon with the sum.
  EXPECT_EQ(d.clock.steady_now() - start, 3 * desktop::fake::kCallTimeoutMs);

  fake.set_behaviour(kEditorPid, Behaviour{});
  // The handle from before the hang works again, and the unchanged total below shows that an
  // answered call takes no virtual time.
  EXPECT_EQ(d.accessibility.selected_text(*field), "wörld");
  EXPECT_EQ(d.clock.steady_now() - start, 3 * desktop::fake::kCallTimeoutMs);
}

TEST_F(FakeDesktopTest, HeldModifiersLetGoAfterTheirDelay) {
  fake.hold(Modifiers{.shift = true}, 1500ms);
  fake.run_for(1499ms);
  EXPECT_EQ(d.keys.held_modifiers(), (Modifiers{.shift = true}));
  fake.run_for(1ms);
  EXPECT_EQ(d.keys.held_modifiers(), Modifiers{});
}

TEST(FakeExecutor, AGoneExecutorRefusesTasksAndDropsWhatWasQueuedUnrun) {
  FakeDesktop fake;
  bool ran = false;
  auto witness = std::make_shared<int>(0);
  std::weak_ptr<int> queued = witness;
  ASSERT_TRUE(fake.main().post([&ran, witness] { ran = true; }));
  // From here on only the queued task holds the pointer, so the weak pointer expires exactly when
  // that task is destroyed.
  witness.reset();

  fake.main().go_away();
  EXPECT_TRUE(queued.expired());
  EXPECT_FALSE(fake.main().post([&ran] { ran = true; }));
  // pump() returns how many tasks it ran; an executor that is gone has none to run.
  EXPECT_EQ(fake.main().pump(), 0u);
  fake.run_for(5s);
  EXPECT_FALSE(ran);
}

TEST(FakeExecutor, ABlockedExecutorQueuesTasksAndRunsThemInOrderOnlyOnceUnblocked) {
  FakeDesktop fake;
  std::vector<int> ran;
  fake.main().block();
  ASSERT_TRUE(fake.main().post([&] { ran.push_back(1); }));
  ASSERT_TRUE(fake.main().post([&] {
    ran.push_back(2);
    // Posts from inside a running task. The same pump() picks the new task up, hence the count of
    // 3, and posting must not wait on a lock that the pump holds.
    fake.main().post([&] { ran.push_back(3); });
  }));
  EXPECT_EQ(fake.main().pump(), 0u);
  fake.run_for(5s);
  EXPECT_THAT(ran, IsEmpty());

  fake.main().unblock();
  EXPECT_EQ(fake.main().pump(), 3u);
  EXPECT_THAT(ran, ElementsAre(1, 2, 3));
}

TEST(FakeClock, AWorkerSleepingInVirtualTimeWakesAtEachOfItsMomentsAsTheTestAdvances) {
  FakeDesktop fake;
  auto& clock = fake.clock();
  const auto start = clock.steady_now();
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> woke;
  // The worker sleeps before it takes the mutex. Sleeping with the lock held would block the test
  // as soon as it calls seen().
  ASSERT_TRUE(fake.spawner().spawn("ortavo-input", [&] {
    for (;;) {
      clock.sleep_for(100ms);
      std::lock_guard lock(mutex);
      woke.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start));
    }
  }));
  // Returns a copy made under the lock, so the comparison runs without holding up the worker.
  const auto seen = [&] {
    std::lock_guard lock(mutex);
    return woke;
  };

  clock.advance(99ms);
  EXPECT_THAT(seen(), IsEmpty());
  clock.advance(1ms);
  EXPECT_THAT(seen(), ElementsAre(100ms));
  // Goes from 100 ms to 350 ms in one step, and the worker still wakes at 200 and 300. It reads
  // those moments from the clock, not the end of the step.
  clock.advance(250ms);
  EXPECT_THAT(seen(), ElementsAre(100ms, 200ms, 300ms));
  EXPECT_THAT(fake.spawner().names(), ElementsAre("ortavo-input"));
}

TEST(FakeClock, AWorkerWaitingOnTheMainLoopGetsItsAnswerWhenTheLoopRunsAndGivesUpAtItsDeadlineWhenBlocked) {
  FakeDesktop fake;
  auto d = fake.desktop();
  struct Outcome {
    // Nullopt while the worker is still waiting, true when the answer came, false when it gave up
    // at the deadline.
    std::optional<bool> answered;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mutex;
  Outcome outcome;
  // The shape of a main-thread call with a time limit.
  const auto ask_main = [&] {
    // Shared with the posted task, because the caller may give up and return while the task is
    // still queued; a reference to a local would then dangle.
    auto answer = std::make_shared<std::optional<int>>();
    auto answer_mutex = std::make_shared<std::mutex>();
    d.main.post([answer, answer_mutex, &d] {
      {
        std::lock_guard lock(*answer_mutex);
        *answer = 7;
      }
      // Makes the waiter check its condition again. It comes after the lock is released, since
      // that condition takes the same mutex.
      d.clock.notify();
    });
    const bool got = d.clock.wait_until(d.clock.steady_now() + 2s, [&] {
      std::lock_guard lock(*answer_mutex);
      return answer->has_value();
    });
    // Taken only after the wait is over; held across it, it would block result() while the worker
    // waits.
    std::lock_guard lock(mutex);
    outcome = {got, d.clock.steady_now()};
  };
  const auto result = [&] {
    std::lock_guard lock(mutex);
    return outcome;
  };

  ASSERT_TRUE(d.spawner.spawn("ortavo-pool", ask_main));
  fake.settle();
  EXPECT_EQ(result().answered, true);
  EXPECT_EQ(result().at, d.clock.steady_now());

  fake.main().block();
  const auto asked_at = d.clock.steady_now();
  // Clears the first round's answer, so that nullopt below really means that the second worker is
  // still waiting.
  outcome = {};
  ASSERT_TRUE(d.spawner.spawn("ortavo-pool", ask_main));
  // One millisecond short of the two-second limit: the worker must neither have an answer nor have
  // given up yet.
  fake.run_for(1999ms);
  EXPECT_EQ(result().answered, std::nullopt);
  fake.run_for(1ms);
  EXPECT_EQ(result().answered, false);
  EXPECT_EQ(result().at - asked_at, 2s);
}

TEST(FakeSpawner, HeldAndRefusedBodiesRunOnlyWhenTheTestSaysSo) {
  FakeDesktop fake;
  int runs = 0;
  fake.spawner().set_mode(FakeSpawner::Mode::Hold);
  // The mode set for one name wins over the general mode: "restore" is held, and this name is
  // refused.
  fake.spawner().set_mode_for("ortavo-input-tap", FakeSpawner::Mode::Refuse);
  EXPECT_TRUE(fake.spawner().spawn("restore", [&] { ++runs; }));
  EXPECT_FALSE(fake.spawner().spawn("ortavo-input-tap", [&] { ++runs; }));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(fake.spawner().run_held(), 1u);
  EXPECT_EQ(runs, 1);
  // A refused spawn is recorded by name as well, so names() lists attempts and not bodies that
  // ran.
  EXPECT_THAT(fake.spawner().names(), ElementsAre("restore", "ortavo-input-tap"));
}

TEST_F(FakeDesktopTest, TheListenerSeesTheUsersInputAsItsOwnAndOurShortcutsAsInjected) {
  std::mutex mutex;
  std::vector<InputEvent> events;
  // Two layers: the outer one stays empty while listening goes on, and the inner one tells how it
  // ended.
  std::optional<std::expected<void, std::string>> ended;
  const auto listen = [&] {
    // Doesn't return until the input ends, which is why it runs on a spawned worker and not in the
    // test body.
    auto result = d.input.listen([&](const InputEvent& event) {
      std::lock_guard lock(mutex);
      events.push_back(event);
    });
    std::lock_guard lock(mutex);
    ended = result;
  };
  ASSERT_TRUE(d.spawner.spawn("ortavo-input-tap", listen));

  // Lets the listener start and moves the clock off its first moment, so the time check below
  // can't pass on a start value.
  fake.run_for(250ms);
  fake.feed(InputEvent{.kind = InputKind::ButtonPress, .position = {40, 50}, .button = 1});
  post(U'c');
  fake.settle();
  {
    std::lock_guard lock(mutex);
    // One event from the user and four from the posted shortcut. The press of c has index 2 and
    // already carries Control.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].kind, InputKind::ButtonPress);
    EXPECT_EQ(events[0].position, (desktop::Point{40, 50}));
    EXPECT_EQ(events[0].at, d.clock.steady_now());
    EXPECT_FALSE(events[0].injected);
    EXPECT_EQ(events[2].kind, InputKind::KeyPress);
    EXPECT_EQ(events[2].key, 54);
    EXPECT_EQ(events[2].modifiers, (Modifiers{.control = true}));
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_TRUE(events[i].injected) << i;
  }

  // The block above has let go of the mutex by now; the listener needs it to store its result,
  // which is read right after this call.
  fake.break_input("the tap went away");
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, std::unexpected(std::string("the tap went away")));
  }
}

// The logic reaches every facility through the desktop; the test's side must be the same double.
TEST_F(FakeDesktopTest, HandsOutTheShortcutsWindowHintsTrayAndServicesHostItsTestSideSees) {
  std::vector<desktop::ShortcutState> presses;
  auto accelerator = desktop::parse_accelerator("Control+Shift+G");
  ASSERT_TRUE(accelerator.has_value());
  ASSERT_TRUE(d.shortcuts.grab(*accelerator, [&](desktop::ShortcutState state) { presses.push_back(state); }));
  // Finds the shortcut by its text, which must match the accelerator parsed above. The callback
  // has run by the time press() returns, so presses can be read at once.
  EXPECT_TRUE(fake.global_shortcuts().press("Control+Shift+G", desktop::ShortcutState::Pressed));
  EXPECT_THAT(presses, ElementsAre(desktop::ShortcutState::Pressed));

  auto* const window = reinterpret_cast<GtkWindow*>(0x1000);  // only compared
  d.window_hints.ask_frame_extents(window);
  EXPECT_THAT(fake.window_hints().extents_asked, ElementsAre(window));

  desktop::TrayIcon icon;
  icon.id = "app";
  ASSERT_TRUE(d.tray.create(std::move(icon), {}));
  EXPECT_TRUE(fake.tray().exists());
  fake.tray_hosts().set(false);
  EXPECT_FALSE(d.tray_hosts.present());

  const std::string_view actions[] = {"fix"};
  ASSERT_TRUE(d.services.offer(actions,
                               [](std::string_view, desktop::ServicePasteboard*, std::optional<std::string>*) {}));
  EXPECT_THAT(fake.services().offered, ElementsAre("fix"));
}

}  // namespace
