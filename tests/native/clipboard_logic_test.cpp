/*
 * Checks how clipboard code waits for a change, snapshots what the user had, puts it back after a
 * paste or a late copy, and decides which text a double copy produced. The tests run on a fake
 * desktop with its own clock, so waits and timers are checked to the millisecond without real
 * delay. The change count links the steps: a write returns the count it left, and a later restore
 * acts only while the board still stands at that count. The pending slot lies outside the desktop
 * object, so it is reset separately from the fakes.
 */
#include "platform/clipboard.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/fake/fake_desktop.hpp"
#include "diag/log.hpp"
#include "fake_scene.hpp"

namespace {

using namespace std::chrono_literals;
using desktop::ChangeCount;
using desktop::ClipboardEntry;
using desktop::ClipboardItem;
using desktop::fake::FakeApp;
using desktop::fake::FakeDesktop;
using desktop::fake::FakeSpawner;
using platform::Kept;
using test_support::editor;
using test_support::kEditorPid;
using test_support::kOtherPid;
using test_support::native;
using test_support::text_item;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

// The item has one image/png entry and no plain text, so it also serves as a board without text.
// `size` alone decides how many bytes a snapshot has to hold.
ClipboardItem image_item(std::size_t size) { return ClipboardItem{{{"image/png", desktop::Bytes(size, 0x89)}}}; }

// Every test starts and ends with an empty, healthy pending slot.
class ClipboardLogic : public ::testing::Test {
protected:
  // A new fixture brings a new desktop but not a new slot. A pair left by an earlier test could
  // carry a count that happens to match this test's board.
  void SetUp() override { platform::reset_pending_for_tests(); }
  // Without this reset the poisoned slot test would leave a slot that stores nothing to whatever
  // runs after it.
  void TearDown() override { platform::reset_pending_for_tests(); }

  // What a paste does to the clipboard around its keys: keep the user's
  // contents, write the result, leave the slot pointing under it, restore later.
  platform::RestoreStart paste(const std::string& text) {
    // The snapshot has to come before the write, or it would hold the result instead of the user's
    // contents. `written` is the count our own write left, and the slot and the restore both use
    // it to recognise that write.
    auto d = fake.desktop();
    auto snapshot = platform::snapshot_for_restore(d);
    const ChangeCount written = platform::write_text(d.clipboard, text);
    // The pair is stored before the restore is deferred. When no timer can be set the restore
    // finishes inside defer_restore, and a pair stored after that would stay in the slot with
    // nothing left to clear it.
    platform::remember_pending(snapshot.kept, written);
    return platform::defer_restore(d, snapshot.kept, written);
  }

  // Lands `items` as someone else's copy `delay` from now.
  void copy_after(std::chrono::milliseconds delay, std::vector<ClipboardItem> items, std::string by = "user") {
    fake.clock().after(delay,
                       [this, items = std::move(items), by = std::move(by)] { fake.someone_copies(items, by); });
  }

  // Used by the tests that play a single scenario. Table tests build a fresh desktop for each row
  // instead, so that counts, timers and contents do not carry over from one row to the next.
  FakeDesktop fake;
};

// --- waiting for the change count --------------------------------------------

TEST_F(ClipboardLogic, WaitForChangeSeesACopyWithinItsLimitAndGivesUpAfterIt) {
  struct Case {
    const char* what;
    std::chrono::milliseconds landing;
    bool changed;
  };
  // The limit is inclusive: a copy landing at exactly 300 ms still counts as a change, one at 400
  // ms does not.
  const Case cases[] = {
      {"a copy at 0 ms", 0ms, true},
      {"a copy at 300 ms, the limit itself", 300ms, true},
      {"a copy at 400 ms", 400ms, false},
      {"a copy at 1 s", 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop fresh;
    fresh.someone_copies({text_item("before")});
    const ChangeCount before = fresh.change_count();
    // The copy is only scheduled here. It lands while wait_for_change below lets the fake clock
    // run, so the count is still `before` when the wait starts.
    fresh.clock().after(c.landing, [&] { fresh.someone_copies({text_item("landed")}); });
    const auto change = platform::wait_for_change(fresh.desktop(), before);
    // One copy moves the count by one, so a seen change reports before + 1. Giving up reports
    // `before` itself, which means the caller gets a usable count in both cases.
    EXPECT_EQ(change, (platform::Change{c.changed, c.changed ? before + 1 : before}));
  }
}

TEST_F(ClipboardLogic, WaitForChangeWakesAtTheChangeItselfNotAtAPoll) {
  const ChangeCount before = fake.change_count();
  fake.clock().after(3ms, [&] { fake.someone_copies({text_item("landed")}); });
  const auto start = fake.clock().steady_now();
  EXPECT_TRUE(platform::wait_for_change(fake.desktop(), before).changed);
  // The fake clock makes the elapsed time exact. A loop that slept in steps of 50 ms would notice
  // the copy at 50 ms and fail here.
  EXPECT_EQ(fake.clock().steady_now() - start, 3ms);
}

// --- the late-copy watch -----------------------------------------------------

TEST_F(ClipboardLogic, TheLateCopyWatchRestoresOnlyALateCopyThatNobodyCopiedOver) {
  // Both times run from the start of the watch, and none means that copy never happens. `line` is
  // the log line the watch must leave when it ends.
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> late_copy;
    std::optional<std::chrono::milliseconds> user_copy;
    std::string board_after;
    std::string line;
  };
  const Case cases[] = {
      {"a late copy at 400 ms", 400ms, std::nullopt, "mine", "copy: putting the clipboard back after a late copy"},
      {"a late copy at 1 s", 1s, std::nullopt, "mine", "copy: putting the clipboard back after a late copy"},
      {"nothing lands", std::nullopt, std::nullopt, "mine",
       "copy: nothing ever landed, so the clipboard was never touched"},
      // The watch keeps the first count past the snapshot, so the user's copy
      // is not mistaken for the late one.
      {"the user copies after a late copy", 400ms, 1s, "the user's newer copy",
       "copy: somebody copied after the late one, leaving the clipboard alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::reset_pending_for_tests();
    FakeDesktop fresh;
    fresh.someone_copies({text_item("mine")});
    auto d = fresh.desktop();
    auto snapshot = platform::snapshot_for_restore(d);
    if (c.late_copy)
      fresh.clock().after(*c.late_copy, [&] { fresh.someone_copies({text_item("late")}, "org.xfce.mousepad"); });
    // The callbacks capture by reference. That holds because the latest of them is due at 1 s and
    // the loop body runs the clock to 1.6 s before its locals go away.
    if (c.user_copy)
      fresh.clock().after(*c.user_copy, [&] { fresh.someone_copies({text_item("the user's newer copy")}); });
    diag::Capture log;
    // The snapshot's own count is the baseline: the first count past it is taken as the late copy.
    // If the baseline is n, a copy at 400 ms makes it n + 1 and a user's copy at 1 s makes it n +
    // 2. At the end the board no longer stands at n + 1, so it is left alone.
    EXPECT_TRUE(platform::defer_late_restore(d, snapshot.kept, snapshot.change_count));
    // The two runs add up to 1.6 s and enclose the end of the watch. Even a copy that landed at
    // 400 ms gets no restore line before that end, which leaves the user time to copy over it.
    fresh.run_for(1400ms);
    EXPECT_THAT(log.lines(), IsEmpty()) << "the watch lasts its whole 1.5 s";
    fresh.run_for(200ms);
    EXPECT_THAT(log.lines(), Contains(native(c.line)));
    EXPECT_EQ(fresh.clipboard_items(), std::vector{text_item(c.board_after)});
  }
}

// --- the snapshot ------------------------------------------------------------

TEST_F(ClipboardLogic, ASnapshotKeepsExactlyTheLimitAndLeavesOneByteMoreWhereItIs) {
  // The limit applies to the sum of the items. Each half is far below it alone, so a check made
  // item by item would wrongly accept the row with one byte more.
  const std::size_t half = platform::kMaxSnapshotBytes / 2;
  struct Case {
    const char* what;
    std::size_t second_item;
    bool kept;
  };
  const Case cases[] = {
      {"two items of exactly 64 MiB together", half, true},
      {"one byte more", half + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop fresh;
    const std::vector<ClipboardItem> board = {image_item(half), image_item(c.second_item)};
    fresh.someone_copies(board);
    auto d = fresh.desktop();
    diag::Capture log;
    auto snapshot = platform::snapshot_for_restore(d);
    // The count is reported even when the contents are too big to keep, because a caller still
    // needs it as a baseline for later changes.
    EXPECT_EQ(snapshot.change_count, fresh.change_count());
    ASSERT_EQ(snapshot.kept != nullptr, c.kept);
    if (!c.kept) {
      EXPECT_THAT(log.lines(), Contains(native("the clipboard is past 64 MB, leaving it where it is")));
      continue;
    }
    // This plays a paste without its timer: our write replaces the board, and the restore goes
    // ahead because the count still equals `written`. Both images must come back with the same
    // bytes and in the same order.
    const ChangeCount written = platform::write_text(d.clipboard, "result");
    EXPECT_TRUE(platform::restore_unless_changed(d.clipboard, *snapshot.kept, written));
    EXPECT_TRUE(fresh.clipboard_items() == board);
  }
}

TEST_F(ClipboardLogic, ATypeWhoseOwnerDoesNotAnswerIsLeftOutWithALineAndTheRestIsKept) {
  // One item offers three types. The rows below pick entries by index, 0 for the plain text, 1 for
  // the image and 2 for the HTML, so reordering this list changes what they expect.
  const ClipboardItem board{{{std::string(desktop::kPlainTextType), desktop::bytes_of("mine")},
                             {"image/png", desktop::Bytes(8, 0x89)},
                             {"text/html", desktop::bytes_of("<b>mine</b>")}}};
  const auto left_out = [](const std::string& type) {
    return native("the clipboard snapshot leaves out " + type + ": its owner did not answer within 500 ms");
  };
  struct Case {
    const char* what;
    std::vector<std::string> stalled;
    // None stands for a null `kept`. That differs from a snapshot of an empty board, which yields
    // a real Kept without items that can be restored to.
    std::optional<ClipboardItem> kept;  // none: nothing to keep
  };
  const Case cases[] = {
      {"one slow type", {"image/png"}, ClipboardItem{{board.entries[0], board.entries[2]}}},
      {"two slow types", {"image/png", "text/html"}, ClipboardItem{{board.entries[0]}}},
      {"every type slow", {std::string(desktop::kPlainTextType), "image/png", "text/html"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop fresh;
    fresh.someone_copies({board});
    fresh.clipboard_owner_stalls_on(c.stalled);
    auto d = fresh.desktop();
    diag::Capture log;
    const auto snapshot = platform::snapshot_for_restore(d);
    // Each type that stalls gets a line of its own; one silent type does not end the reading of
    // the others.
    for (const auto& type : c.stalled) EXPECT_THAT(log.lines(), Contains(left_out(type)));
    EXPECT_THAT(log.lines(), Not(Contains(native("the clipboard is past 64 MB, leaving it where it is"))));
    // A null `kept` has two possible causes, contents past the limit or an owner that never
    // answered. `too_big` is what lets a caller tell them apart.
    EXPECT_FALSE(snapshot.too_big) << "a slow owner is not a big one";
    if (!c.kept) {
      EXPECT_FALSE(snapshot.kept);
      continue;
    }
    ASSERT_TRUE(snapshot.kept);
    EXPECT_EQ(snapshot.kept->items, std::vector{*c.kept});
    const ChangeCount written = platform::write_text(d.clipboard, "result");
    EXPECT_TRUE(platform::restore_unless_changed(d.clipboard, *snapshot.kept, written));
    // The restore can write only what was kept, so after it the stalled types are gone from the
    // board while the answered ones are back in their old order.
    EXPECT_EQ(fresh.clipboard_items(), std::vector{*c.kept});
  }
}

TEST_F(ClipboardLogic, ASnapshotSkipsTheProgramsOwnItemsAndRemembersWhatTheBoardWas) {
  // This is the same kind of item that write_text puts on the board; the paste tests below compare
  // its result with own_text_item.
  const auto own = desktop::own_text_item("our result");
  struct Case {
    const char* what;
    std::vector<ClipboardItem> board;
    std::vector<ClipboardItem> kept;
    // Says why `items` may be empty: the board had nothing, or it had only our own writes. The
    // restore treats the two differently, emptying the board in the first case and leaving it as
    // it is in the second.
    Kept::Empty empty;
    bool skips;
  };
  // An item without types has nothing to give back, so it counts as an empty board and not as a
  // skipped write: WasEmpty, and no line about skipping.
  const Case cases[] = {
      {"only our own write", {own}, {}, Kept::Empty::OnlyTransient, true},
      {"the user's item beside our own",
       {text_item("mine"), own},
       {text_item("mine")},
       Kept::Empty::HadItems,
       true},
      {"an empty board", {}, {}, Kept::Empty::WasEmpty, false},
      {"an item with no types is dropped", {ClipboardItem{}}, {}, Kept::Empty::WasEmpty, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop fresh;
    fresh.someone_copies(c.board);
    diag::Capture log;
    auto snapshot = platform::snapshot_for_restore(fresh.desktop());
    // The snapshot is non-null in each of these rows, even those that keep no items. Null is left
    // for contents that could not be taken.
    ASSERT_TRUE(snapshot.kept);
    EXPECT_EQ(snapshot.kept->items, c.kept);
    EXPECT_EQ(snapshot.kept->empty, c.empty);
    const auto skipped = native("skipping a transient pasteboard item while snapshotting");
    if (c.skips)
      EXPECT_THAT(log.lines(), Contains(skipped));
    else
      EXPECT_THAT(log.lines(), Not(Contains(skipped)));
  }
}

TEST_F(ClipboardLogic, ABoardOfOnlyOurWriteYieldsThePendingSnapshotUnderneathWhenItsCountMatches) {
  // This is the state between a paste's write and its restore: our text is on the board and the
  // user's contents exist only in the slot. A second paste that snapshots now must pick those up
  // or they are lost.
  fake.someone_copies({desktop::own_text_item("our result")});
  auto users = std::make_shared<const Kept>(Kept{{text_item("mine")}, Kept::Empty::HadItems});
  platform::remember_pending(users, fake.change_count());
  diag::Capture log;
  auto snapshot = platform::snapshot_for_restore(fake.desktop());
  // This compares pointers, so the snapshot has to be the very object in the slot and not an equal
  // copy of it.
  EXPECT_EQ(snapshot.kept, users);
  EXPECT_THAT(log.lines(),
              Contains(native("the clipboard holds only our own write; keeping the snapshot underneath it")));

  // With a count one lower, the pair belongs to a write that is no longer on the board. It must be
  // ignored, and the snapshot then falls back to an empty Kept marked OnlyTransient.
  platform::remember_pending(users, fake.change_count() - 1);
  snapshot = platform::snapshot_for_restore(fake.desktop());
  ASSERT_TRUE(snapshot.kept);
  EXPECT_NE(snapshot.kept, users) << "a pending pair of another write is not this board's";
  EXPECT_EQ(snapshot.kept->empty, Kept::Empty::OnlyTransient);
}

// --- the pending slot --------------------------------------------------------

TEST_F(ClipboardLogic, ForgetPendingClearsOnlyThePairOfItsOwnCount) {
  auto kept = std::make_shared<const Kept>();
  platform::remember_pending(kept, 7);
  // An earlier paste's restore may finish after a later paste has put its own pair in the slot.
  // Forgetting by count keeps that late finish from dropping the newer pair: 6 leaves the pair of
  // 7 in place.
  platform::forget_pending(6);
  ASSERT_TRUE(platform::pending_snapshot());
  EXPECT_EQ(platform::pending_snapshot()->change_count, 7);
  platform::forget_pending(7);
  EXPECT_FALSE(platform::pending_snapshot());
}

TEST_F(ClipboardLogic, APoisonedPendingSlotReadsEmptyAndStoresNothing) {
  platform::reset_pending_for_tests(true);
  // On a poisoned slot this call must neither store nor fail. The empty read that follows covers
  // both the refused store and the reading.
  platform::remember_pending(std::make_shared<const Kept>(), 7);
  EXPECT_FALSE(platform::pending_snapshot());
}

// --- the restore after a paste -----------------------------------------------

TEST_F(ClipboardLogic, APastesRestoreBringsBackWhatWasThereUnlessTheUserCopiedMeanwhile) {
  struct Case {
    const char* what;
    std::vector<ClipboardItem> before;
    // Time after the paste, where none means the user does not copy. Only a value below 300 ms
    // lands before the restore.
    std::optional<std::chrono::milliseconds> user_copy;
    std::vector<ClipboardItem> after;
    std::optional<std::string> line;
    bool copy_right_after_check = false;  // the user's copy lands the moment the restore has looked
  };
  // The empty board and the board with only our earlier write both give a snapshot without items,
  // yet they end differently. The first is emptied again. In the last row the slot was reset and
  // nothing is known to lie underneath, so "now" stays instead of being wiped.
  const Case cases[] = {
      {"the user's text and image",
       {text_item("mine"), image_item(3)},
       std::nullopt,
       {text_item("mine"), image_item(3)},
       std::nullopt},
      // The restore's check and write are one step: a copy cannot come between them.
      {"the user copies right after the restore's check",
       {text_item("mine")},
       std::nullopt,
       {text_item("copied in between")},
       std::nullopt,
       true},
      {"the user copies right after the check of a restore to empty",
       {},
       std::nullopt,
       {text_item("copied in between")},
       std::nullopt,
       true},
      {"an empty board", {}, std::nullopt, {}, "the clipboard was empty before, so it is empty again"},
      {"the user copies 200 ms after the paste",
       {text_item("mine")},
       200ms,
       {text_item("newer")},
       "the pasteboard changed meanwhile, leaving it alone"},
      {"a board of only an earlier write of ours",
       {desktop::own_text_item("earlier")},
       std::nullopt,
       {desktop::own_text_item("now")},
       "the clipboard holds only our own write, so it is left as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::reset_pending_for_tests();
    FakeDesktop fresh;
    fresh.someone_copies(c.before);
    auto d = fresh.desktop();
    diag::Capture log;
    auto snapshot = platform::snapshot_for_restore(d);
    const ChangeCount written = platform::write_text(d.clipboard, "now");
    platform::remember_pending(snapshot.kept, written);
    if (c.user_copy) fresh.clock().after(*c.user_copy, [&] { fresh.someone_copies({text_item("newer")}); });
    EXPECT_EQ(platform::defer_restore(d, snapshot.kept, written), platform::RestoreStart::Deferred);
    // Set only once the restore is waiting, so the next check of the count is the one the restore
    // makes when it falls due. The copy then lands after the restore's write and wins.
    if (c.copy_right_after_check) fresh.someone_copies_right_after_next_check({text_item("copied in between")});
    // 299 ms and then 1 ms pin the restore to exactly 300 ms: at the first stop the paste's text,
    // or the user's newer copy, must still be there.
    fresh.run_for(299ms);
    const auto before_restore =
        c.user_copy ? std::vector{text_item("newer")} : std::vector{desktop::own_text_item("now")};
    EXPECT_EQ(fresh.clipboard_items(), before_restore) << "nothing is restored before 300 ms";
    fresh.run_for(1ms);
    EXPECT_EQ(fresh.clipboard_items(), c.after);
    if (c.line) {
      EXPECT_THAT(log.lines(), Contains(native(*c.line)));
    }
    // The slot is cleared in each row, including those where the restore left the board alone. A
    // stale pair could otherwise be taken for the contents under a later write.
    EXPECT_FALSE(platform::pending_snapshot());
  }
}

TEST_F(ClipboardLogic, TwoPastesAHundredMillisecondsApartEndWithTheUsersClipboard) {
  fake.someone_copies({text_item("mine")});
  diag::Capture log;
  // The first paste writes at 0 ms and its restore is due at 300 ms. The second writes at 100 ms
  // and is due at 400 ms, so the second snapshot is taken while the first result is still on the
  // board.
  EXPECT_EQ(paste("first"), platform::RestoreStart::Deferred);
  fake.run_for(100ms);
  EXPECT_EQ(paste("second"), platform::RestoreStart::Deferred);
  const ChangeCount second_write = fake.change_count();
  // The clock now stands at 350 ms, past the first restore but before the second.
  fake.run_for(250ms);
  EXPECT_EQ(fake.clipboard_items(), std::vector{desktop::own_text_item("second")})
      << "the first restore sees the count moved and leaves the second paste's write";
  // The first restore has ended by now, yet the slot must still hold the second paste's pair,
  // because forgetting goes by count.
  ASSERT_TRUE(platform::pending_snapshot());
  EXPECT_EQ(platform::pending_snapshot()->change_count, second_write);
  // At 450 ms the second restore has run. It brings back "mine" and not "first", because the
  // second snapshot was taken from the slot instead of the board.
  fake.run_for(100ms);
  EXPECT_EQ(fake.clipboard_items(), std::vector{text_item("mine")});
  EXPECT_FALSE(platform::pending_snapshot());
  EXPECT_THAT(log.lines(),
              Contains(native("the clipboard holds only our own write; keeping the snapshot underneath it")));
  EXPECT_THAT(log.lines(), Contains(native("the pasteboard changed meanwhile, leaving it alone")));
}

TEST_F(ClipboardLogic, ARestoreTimerThatCannotBeSetLeavesThePasteDoneAndRestoresOnTheCaller) {
  fake.someone_copies({text_item("mine")});
  fake.clipboard_refuses_timers(true);
  diag::Capture log;
  std::optional<platform::RestoreStart> start;
  // The paste runs as a spawned task because the restore now happens inside the call. `start`
  // stays empty unless the paste returns within the simulated second.
  fake.spawner().spawn("worker", [&] { start = paste("result"); });
  fake.run_for(1s);
  EXPECT_EQ(start, platform::RestoreStart::DoneInline);
  EXPECT_EQ(fake.clipboard_items(), std::vector{text_item("mine")});
  EXPECT_FALSE(platform::pending_snapshot());
  EXPECT_THAT(log.lines(), Contains(native("could not set a timer for the clipboard restore, so it runs here")));
}

TEST_F(ClipboardLogic, ALateCopyWatchOnAClipboardShuttingDownEndsAtOnceAndStillPutsTheUsersClipboardBack) {
  // At exit the clipboard takes no more timers, and what it holds is then
  // handed to a clipboard manager: that must be the user's, not the late copy.
  fake.someone_copies({text_item("mine")});
  auto d = fake.desktop();
  auto snapshot = platform::snapshot_for_restore(d);
  diag::Capture log;
  EXPECT_TRUE(platform::defer_late_restore(d, snapshot.kept, snapshot.change_count));
  fake.clock().after(100ms, [&] { fake.someone_copies({text_item("late")}, "org.xfce.mousepad"); });
  fake.run_for(200ms);
  // Timers are refused 200 ms into the watch, long before its 1.5 s are over. The restore seen 50
  // ms later must therefore come from the refusal and not from the watch running out.
  fake.clipboard_refuses_timers(true);
  fake.run_for(50ms);
  EXPECT_THAT(log.lines(), Contains(native("copy: putting the clipboard back after a late copy")));
  EXPECT_EQ(fake.clipboard_items(), std::vector{text_item("mine")});
}

TEST_F(ClipboardLogic, ALateCopyWatchThatCannotStartSaysSo) {
  fake.clipboard_refuses_timers(true);
  diag::Capture log;
  // Here there is no fallback to the caller, unlike the restore after a paste: the function
  // returns false, and the log line is the only trace for the user.
  EXPECT_FALSE(platform::defer_late_restore(fake.desktop(), std::make_shared<const Kept>(), 0));
  EXPECT_THAT(log.lines(), Contains(native("copy: could not start the late-copy watch, so a late copy stays "
                                           "on the clipboard")));
}

// --- the text of a double copy -----------------------------------------------

TEST_F(ClipboardLogic, ADoubleCopyThatLeftTheCountIsTakenOnlyOnAFreshMarkOfTheFrontApp) {
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> mark_age;  // none: no mark
    std::int32_t mark_pid;
    // Added to the count on the board when the text is asked for, so 0 is a matching mark and -1
    // one made at an earlier count.
    ChangeCount mark_count_offset;
    std::optional<std::chrono::milliseconds> copy_lands;
    bool taken;
  };
  // Each refused row with a mark breaks one condition alone: age, application or count. The last
  // row shows that a count that moves during the wait needs no mark at all.
  const Case cases[] = {
      {"a mark exactly 1 s old", 1000ms, kEditorPid, 0, std::nullopt, true},
      {"a mark 1 ms older", 1001ms, kEditorPid, 0, std::nullopt, false},
      {"a mark of another application", 10ms, kOtherPid, 0, std::nullopt, false},
      {"a mark of another count", 10ms, kEditorPid, -1, std::nullopt, false},
      {"no mark", std::nullopt, 0, 0, std::nullopt, false},
      {"no mark, but the copy moved the count", std::nullopt, 0, 0, 100ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop fresh;
    fresh.add_app(editor());
    fresh.add_app(editor(kOtherPid));
    fresh.bring_to_front(kEditorPid);
    fresh.someone_copies({text_item("twice copied")}, "org.xfce.mousepad");
    // Read after the text is already on the board. Unless another copy lands, the count never
    // passes `after`, and the text can be accepted only through the mark.
    const ChangeCount after = fresh.change_count();
    if (c.copy_lands)
      fresh.clock().after(*c.copy_lands, [&] { fresh.someone_copies({text_item("twice copied")}); });
    // The mark is judged once the 300 ms poll has given up.
    const auto judged_at = fresh.clock().steady_now() + 300ms;
    std::optional<config::CopyMark> mark;
    // The age counts back from the moment of judging, not from the call. An age of 1000 ms puts
    // the mark 700 ms before now; an age of 10 ms puts it 290 ms ahead of now.
    if (c.mark_age) mark = config::CopyMark{judged_at - *c.mark_age, after + c.mark_count_offset, c.mark_pid};
    diag::Capture log;
    auto read = platform::clipboard_text(fresh.desktop(), after, mark);
    ASSERT_EQ(read.has_value(), c.taken);
    if (!c.taken) {
      EXPECT_THAT(log.lines(), Contains(native("double copy: the second copy produced nothing to work on")));
      continue;
    }
    EXPECT_EQ(read->text, "twice copied");
    // The source is the application in front when the text is read, here the editor.
    EXPECT_EQ(read->source.pid, kEditorPid);
    EXPECT_EQ(read->source.way, platform::Source::Way::Pasteboard);
    EXPECT_TRUE(read->source.focus.field);
  }
}

TEST_F(ClipboardLogic, ADoubleCopySoonAfterAPasteNeverTakesThePastesRestoreForTheCopy) {
  // Times from the paste, whose restore is due at 300 ms.
  struct Case {
    const char* what;
    std::chrono::milliseconds marked;  // the second Control+C
    std::chrono::milliseconds asked;   // the page asks for the text
    std::optional<std::chrono::milliseconds> copy_lands;
  };
  const Case cases[] = {
      {"nothing copied, asked before the restore", 100ms, 100ms, std::nullopt},
      {"nothing copied, the restore between the copy and the ask", 250ms, 350ms, std::nullopt},
      {"a copy that lands after the restore", 100ms, 100ms, 320ms},
      {"a copy that lands before the restore", 100ms, 100ms, 150ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::reset_pending_for_tests();
    FakeDesktop fresh;
    fresh.add_app(editor());
    fresh.bring_to_front(kEditorPid);
    fresh.someone_copies({text_item("mine")});
    auto d = fresh.desktop();
    auto snapshot = platform::snapshot_for_restore(d);
    const ChangeCount written = platform::write_text(d.clipboard, "answer");
    platform::remember_pending(snapshot.kept, written);
    platform::defer_restore(d, snapshot.kept, written);
    if (c.copy_lands)
      fresh.clock().after(*c.copy_lands,
                          [&] { fresh.someone_copies({text_item("copied")}, "org.xfce.mousepad"); });
    fresh.run_for(c.marked);
    // `after` is read before the restore is due or has run. The restore's own write later moves
    // the count past it, so a moved count alone does not prove that somebody copied.
    const ChangeCount after = fresh.change_count();
    // The mark is fresh, from the front application and at the matching count, so it would pass on
    // its own. In the rows without a copy the answer must still be none, since the board holds
    // only our answer or the restored contents.
    const config::CopyMark mark{fresh.clock().steady_now(), after, kEditorPid};
    // Zero in the rows asked at once. In the second row it runs from 250 to 350 ms and so crosses
    // the restore at 300 ms.
    fresh.run_for(c.asked - c.marked);
    diag::Capture log;
    const auto read = platform::clipboard_text(d, after, mark);
    if (!c.copy_lands) {
      EXPECT_FALSE(read) << "read: " << (read ? read->text : "");
      EXPECT_THAT(log.lines(), Contains(native("double copy: the second copy produced nothing to work on")));
    } else {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->text, "copied");
    }
  }
}

TEST_F(ClipboardLogic, ClipboardTextWithoutAfterNeedsBothATextAndAFrontApp) {
  struct Case {
    const char* what;
    std::vector<ClipboardItem> board;
    std::int32_t front;
    std::optional<std::string> text;
  };
  // Each refused row lacks one of the two needs: a board with only an image has no text, and a
  // front of 0 leaves no application to name as the source.
  const Case cases[] = {
      {"text and a front app", {text_item("")}, kEditorPid, ""},
      {"no plain text", {image_item(4)}, kEditorPid, std::nullopt},
      {"nothing in front", {text_item("mine")}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop fresh;
    fresh.add_app(editor());
    fresh.bring_to_front(c.front);
    fresh.someone_copies(c.board);
    auto read = platform::clipboard_text(fresh.desktop(), std::nullopt, std::nullopt);
    ASSERT_EQ(read.has_value(), c.text.has_value());
    if (read) {
      EXPECT_EQ(read->text, *c.text);
    }
  }
}

}  // namespace
