/*
 * Checks the registry that hands out number ids for selections read earlier and later turns an id
 * back into its source. Minting stores a source, and getting one answers a copy while the entry is
 * still held and young enough; the last paste is remembered separately, under its own lock. Age is
 * measured on the fake desktop's clock, and its count of live elements shows whether entries are
 * released or leaked.
 */
#include "commands/selection_source.hpp"

#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/fake/fake_desktop.hpp"
#include "fake_scene.hpp"

namespace {

using namespace std::chrono_literals;
using commands::SelectionSource;
using desktop::fake::FakeApp;
using desktop::fake::FakeDesktop;
using platform::Source;
using test_support::kEditorPid;

// A source holds two elements: the focused window and the field.
constexpr std::size_t kElementsPerSource = 2;

// Each test starts with an editor to take sources from and a clock already moved on from its
// starting point.
class SelectionSourceTest : public ::testing::Test {
protected:
  SelectionSourceTest() {
    fake.add_app(test_support::editor());
    fake.clock().advance(1000s);
  }

  // A source taken `age` before the clock's present moment.
  Source taken(std::chrono::nanoseconds age, Source::Way way = Source::Way::Accessibility) {
    auto d = fake.desktop();
    // Dereferenced unchecked, which relies on the constructor having added the editor.
    auto field = d.accessibility.focus_of(kEditorPid)->field;
    return Source{fake.clock().steady_now() - age, platform::Focus::around(d.accessibility, kEditorPid, field),
                  kEditorPid, way};
  }

  // Declared before `sources`, which is built from its clock; members are destroyed in reverse, so
  // the registry lets go of its elements while the desktop still exists.
  FakeDesktop fake;
  SelectionSource sources{fake.clock()};
};

TEST_F(SelectionSourceTest, MintsIdsFromOneAndKeepsOnlyTheNewestSixteen) {
  // The seventeenth mint pushes out id 1, leaving 2 to 17: sixteen entries, 32 elements. Zero is
  // not given out, since it is the answer for a failed mint.
  for (std::uint64_t expected = 1; expected <= 17; ++expected) EXPECT_EQ(sources.mint(taken(0s)), expected);
  EXPECT_EQ(fake.live_elements(), 16 * kElementsPerSource);  // the first entry's are released
  const std::pair<std::uint64_t, bool> resolves[] = {
      {0, false}, {1, false}, {2, true}, {9, true}, {17, true}, {18, false},
  };
  for (const auto& [id, resolved] : resolves) EXPECT_EQ(sources.get(id).has_value(), resolved) << "id " << id;
  // A pushed-out id is not handed out again.
  EXPECT_EQ(sources.mint(taken(0s)), 18u);
}

TEST_F(SelectionSourceTest, AReadResolvesUntilItIsMoreThan120SecondsOldByItsOwnStamp) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds age;
    bool resolves;
  };
  const Case cases[] = {
      {"just taken", 0ns, true},
      {"119 s old", 119s, true},
      {"exactly 120 s old", 120s, true},
      {"120 s and 1 ns old", 120s + 1ns, false},
      {"an hour old", 3600s, false},
      // Newer than the clock's reading: the age clamps to zero, it does not count as 200 s.
      {"stamped 200 s ahead of the clock", -200s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = sources.mint(taken(c.age));
    EXPECT_EQ(sources.get(id).has_value(), c.resolves);
  }
  // Expired entries stay until minting pushes them out.
  EXPECT_EQ(fake.live_elements(), std::size(cases) * kElementsPerSource);

  // Minted at once, but taken 100 s before: 21 s later it no longer resolves.
  const auto old = sources.mint(taken(100s));
  // 100 s + 20 s is exactly 120 s and still resolves; one more second makes 121 s.
  fake.clock().advance(20s);
  EXPECT_TRUE(sources.get(old));
  fake.clock().advance(1s);
  EXPECT_FALSE(sources.get(old));
}

TEST_F(SelectionSourceTest, GetAnswersAnIndependentCopyWhoseReleaseLeavesTheRegistrysOwn) {
  const Source original = taken(5s, Source::Way::Pasteboard);
  const auto id = sources.mint(original);
  // Counted with the original and the registry's entry both alive, as the level to return to once
  // the copies are gone.
  const std::size_t held = fake.live_elements();
  {
    auto copy = sources.get(id);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->at, original.at);
    EXPECT_EQ(copy->pid, kEditorPid);
    EXPECT_EQ(copy->way, Source::Way::Pasteboard);
    EXPECT_EQ(copy->focus.window, original.focus.window);
    EXPECT_EQ(copy->focus.field, original.focus.field);
    auto second = sources.get(id);
    // Dropping one copy must not take the elements away from the other.
    copy.reset();
    EXPECT_TRUE(second && second->focus.window && second->focus.field);
  }
  EXPECT_EQ(fake.live_elements(), held);
  const auto again = sources.get(id);
  ASSERT_TRUE(again && again->focus.window && again->focus.field);
  EXPECT_EQ(again->focus.field, original.focus.field);
}

TEST_F(SelectionSourceTest, KeepsOnlyTheLastPasteWithItsAgeUntilItIsForgotten) {
  EXPECT_FALSE(sources.pasted());
  sources.record_paste(3);
  fake.clock().advance(10s);
  // Replaces paste 3 and restarts the age, so two seconds later it reads 2 s, not 12 s.
  sources.record_paste(5);
  fake.clock().advance(2s);
  EXPECT_EQ(sources.pasted(), std::pair(std::uint64_t{5}, std::chrono::nanoseconds(2s)));
  sources.forget_paste();
  EXPECT_FALSE(sources.pasted());
}

TEST_F(SelectionSourceTest, APoisonedReadsLockMintsZeroReleasesTheSourceAndResolvesNothing) {
  const auto kept = sources.mint(taken(0s));
  sources.poison_for_tests(SelectionSource::Slot::Reads);
  // Counted after the poisoning, so the next check isolates the refused mint: its source must be
  // released, not left behind.
  const std::size_t held = fake.live_elements();
  EXPECT_EQ(sources.mint(taken(0s)), 0u);
  EXPECT_EQ(fake.live_elements(), held);
  EXPECT_FALSE(sources.get(kept));
  // The last paste has a lock of its own.
  sources.record_paste(kept);
  EXPECT_EQ(sources.pasted(), std::pair(kept, std::chrono::nanoseconds(0)));
}

// Paste 1 was recorded while the lock was good, yet it is no longer reported either. Recording and
// forgetting simply return, so callers need no special handling.
TEST_F(SelectionSourceTest, APoisonedPasteLockRecordsNothingAndAnswersNoPaste) {
  sources.record_paste(1);
  sources.poison_for_tests(SelectionSource::Slot::LastPaste);
  sources.record_paste(2);
  sources.forget_paste();
  EXPECT_FALSE(sources.pasted());
  // Reads go on.
  EXPECT_TRUE(sources.get(sources.mint(taken(0s))));
}

}  // namespace
