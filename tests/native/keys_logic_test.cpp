/*
 * Tests the key code lookup, the wait for released modifiers, the posting of a key and the handing
 * back of the keyboard against a fake desktop. The lookup's cache lives outside the desktop
 * object, so the fixture resets it and the layout table resets it again for its rows. Some calls
 * that wait are spawned as a worker while run_for moves the fake's time on, after which results
 * and captured log lines are compared.
 */
#include "platform/keys.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/fake/fake_desktop.hpp"
#include "diag/log.hpp"

namespace {

using namespace std::chrono_literals;
using desktop::KeyCode;
using desktop::Modifiers;
using desktop::fake::FakeDesktop;
using desktop::fake::FakeLayout;
using platform::KeyHolder;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Expected log lines are compared whole, so they need the prefix the captured lines carry.
std::string native(const std::string& line) { return "native " + line; }

// Every test starts and ends with an empty, healthy cache.
class KeysLogic : public ::testing::Test {
protected:
  void SetUp() override { platform::reset_key_code_cache_for_tests(); }
  // Without this a poisoned cache would outlive the test that asked for it.
  void TearDown() override { platform::reset_key_code_cache_for_tests(); }
  FakeDesktop fake;
};

// The fake's keys with a post that fails.
class RefusingKeys final : public desktop::Keys {
public:
  explicit RefusingKeys(desktop::Keys& inner) : inner_(inner) {}
  std::string layout_id() override { return inner_.layout_id(); }
  std::optional<KeyCode> key_code(char32_t c) override { return inner_.key_code(c); }
  std::expected<Modifiers, std::string> held_modifiers() override { return inner_.held_modifiers(); }
  std::expected<desktop::Point, std::string> pointer() override { return inner_.pointer(); }
  std::expected<void, std::string> post_command_key(KeyCode, Modifiers) override {
    return std::unexpected("the X server refused the posted keys");
  }
  std::expected<bool, std::string> keyboard_grabbed_elsewhere() override { return false; }
  std::expected<bool, std::string> keyboard_focus_exists() override { return true; }

private:
  desktop::Keys& inner_;
};

struct Codes {
  // The order matters: the tables fill it by position, so {38, 54, 55, 29} means z is on 29, and
  // codes_in lists its lookups the same way.
  std::optional<KeyCode> a, c, v, z;
  bool operator==(const Codes&) const = default;
};

Codes codes_in(const desktop::Desktop& d) {
  using platform::key_code;
  return {key_code(d, U'a'), key_code(d, U'c'), key_code(d, U'v'), key_code(d, U'z')};
}

TEST_F(KeysLogic, KeyCodesFollowTheLayoutAndFallBackToUsCodesWhereItHasNoLatinLetters) {
  struct Case {
    FakeLayout layout;
    Codes codes;
  };
  // The German row differs from the US one in z alone (29 for 52), the French in a and z. The
  // Russian layout has no Latin letters, so its row repeats the US codes.
  const Case cases[] = {
      {desktop::fake::us_layout(), {38, 54, 55, 52}},
      {desktop::fake::german_layout(), {38, 54, 55, 29}},
      {desktop::fake::french_layout(), {24, 54, 55, 25}},
      {desktop::fake::russian_layout(), {38, 54, 55, 52}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout.id);
    // SetUp runs once for the whole test, so without this a row could be answered from the row
    // before it.
    platform::reset_key_code_cache_for_tests();
    FakeDesktop fresh;
    fresh.set_layout(c.layout);
    EXPECT_EQ(codes_in(fresh.desktop()), c.codes);
  }
}

TEST_F(KeysLogic, ALetterOutsideTheServedFourHasNoCode) {
  EXPECT_EQ(platform::key_code(fake.desktop(), U'q'), std::nullopt);
}

TEST_F(KeysLogic, TheLowerOfTwoKeysTypingTheSameLetterWins) {
  FakeLayout doubled = desktop::fake::us_layout();
  doubled.id = "us-doubled";
  // The US layout already types v with 55; the second key at 200 must not replace it.
  doubled.keys[200] = U'v';
  fake.set_layout(doubled);
  EXPECT_EQ(platform::key_code(fake.desktop(), U'v'), KeyCode{55});
}

TEST_F(KeysLogic, ALayoutSwitchRebuildsTheOneCachedEntryAndSwitchingBackRebuildsItAgain) {
  const auto d = fake.desktop();
  const FakeLayout layouts[] = {desktop::fake::us_layout(), desktop::fake::german_layout(),
                                desktop::fake::us_layout()};
  const std::optional<KeyCode> z[] = {52, 29, 52};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(layouts[i].id);
    fake.set_layout(layouts[i]);
    EXPECT_EQ(platform::key_code(d, U'z'), z[i]);
    const auto entry = platform::key_code_cache_for_tests();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->layout, layouts[i].id);
    // Only z was asked for, yet the entry holds four codes: a build covers the served letters
    // together.
    EXPECT_EQ(entry->codes.size(), 4u);
  }
}

TEST_F(KeysLogic, APoisonedCacheFallsBackToTheUsCodes) {
  fake.set_layout(desktop::fake::german_layout());
  platform::reset_key_code_cache_for_tests(/*poisoned=*/true);
  // German has z on 29, so 52 can come only from the fallback.
  EXPECT_EQ(platform::key_code(fake.desktop(), U'z'), KeyCode{52});
}

TEST_F(KeysLogic, AMainThreadThatDoesNotAnswerGivesTheUsCodes) {
  fake.set_layout(desktop::fake::german_layout());
  fake.main().block();
  std::optional<KeyCode> z;
  fake.spawner().spawn("worker", [&] { z = platform::key_code(fake.desktop(), U'z'); });
  // Fake time, long enough for the lookup to stop waiting; had it not returned by now, z would
  // still be empty and the comparison would fail.
  fake.run_for(2500ms);
  fake.main().unblock();
  EXPECT_EQ(z, KeyCode{52});
}

TEST_F(KeysLogic, ModifiersReleasedInTimeAnswerTrueAndHeldPastTheLimitAnswerFalseWithALine) {
  struct Case {
    const char* what;
    // 0ms means Shift is never pressed, an empty value that it is never released.
    std::optional<std::chrono::milliseconds> release_after;
    bool released;
    std::vector<std::string> lines;
  };
  const std::string held_line = native("modifiers still held after 1500 ms");
  const Case cases[] = {
      {"nothing held", 0ms, true, {}},
      {"Shift let go after 300 ms", 300ms, true, {}},
      {"Shift let go at 1.5 s", 1500ms, true, {}},
      {"Shift let go after 1.6 s", 1600ms, false, {held_line}},
      {"Shift never let go", std::nullopt, false, {held_line}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop fresh;
    // An empty optional is unequal to 0ms, so the never-released case presses Shift too.
    if (c.release_after != 0ms) fresh.hold(Modifiers{.shift = true}, c.release_after);
    diag::Capture log;
    const auto start = fresh.clock().steady_now();
    EXPECT_EQ(platform::wait_for_modifiers_released(fresh.desktop()), c.released);
    EXPECT_EQ(log.lines(), c.lines);
    // Leaves 40 ms over the limit of 1500 ms, so the 1600 ms case has to give up before the
    // release comes.
    EXPECT_LE(fresh.clock().steady_now() - start, 1540ms);
  }
}

TEST_F(KeysLogic, APostedKeyLandsAsControlPlusThatKey) {
  fake.set_layout(desktop::fake::german_layout());
  diag::Capture log;
  EXPECT_TRUE(platform::post_command_key(fake.desktop(), 29));
  ASSERT_EQ(fake.posted_keys().size(), 1u);
  EXPECT_EQ(fake.posted_keys()[0].key, KeyCode{29});
  EXPECT_EQ(fake.posted_keys()[0].letter, U'z');
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(KeysLogic, AFailedPostIsReportedAsFailedWithALine) {
  const auto f = fake.desktop();
  RefusingKeys refusing(f.keys);
  // Filled by position, so the order must follow the declaration of desktop::Desktop; the seventh
  // place takes the refusing keys and the rest stay the fake's.
  const desktop::Desktop d{f.main,         f.clock,  f.spawner,    f.workspace, f.accessibility,
                           f.clipboard,    refusing, f.input,      f.screens,   f.shortcuts,
                           f.window_hints, f.tray,   f.tray_hosts, f.services};
  diag::Capture log;
  EXPECT_FALSE(platform::post_command_key(d, 54));
  EXPECT_THAT(log.lines(), ElementsAre(native("could not create the key events")));
}

TEST_F(KeysLogic, HandingTheKeyboardBackAsksEvery10MsAndGivesUpAfter300Ms) {
  struct Case {
    const char* what;
    int still_key_answers;  // ToastStillKey this many times, then `then`
    KeyHolder then;
    int asked;
    bool gave_back;
    std::vector<std::string> lines;
  };
  // An ask at once and one after each 10 ms up to 300 ms make 1 + 30 = 31. gave_back is true once
  // the toast was seen with the keyboard or reports having returned it, even when the wait runs
  // out.
  const Case cases[] = {
      {"the toast never had it", 0, KeyHolder::Nobody, 1, false, {}},
      {"the toast had given it back already", 0, KeyHolder::ToastGaveBack, 1, true, {}},
      {"the toast lets go on the third ask", 2, KeyHolder::Nobody, 3, true, {}},
      {"the toast keeps it",
       1000,
       KeyHolder::Nobody,
       31,
       true,
       {native("key: the toast still has the keyboard after 300 ms, posting anyway")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop fresh;
    std::atomic<int> asked{0};
    // Counts up after comparing: with 2, the asks numbered 0 and 1 say ToastStillKey and the third
    // gives c.then.
    const auto release = [&] { return asked++ < c.still_key_answers ? KeyHolder::ToastStillKey : c.then; };
    diag::Capture log;
    // Tells a false answer from a call that never returned, since gave_back also starts false.
    bool done = false;
    bool gave_back = false;
    fresh.spawner().spawn("worker", [&] {
      gave_back = platform::hand_the_keyboard_back(fresh.desktop(), release);
      done = true;
    });
    fresh.run_for(1s);
    EXPECT_TRUE(done);
    EXPECT_EQ(asked.load(), c.asked);
    EXPECT_EQ(gave_back, c.gave_back);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

TEST_F(KeysLogic, HandingTheKeyboardBackOnTheMainThreadAsksOnce) {
  int asked = 0;
  platform::hand_the_keyboard_back(fake.desktop(), [&] {
    ++asked;
    // An answer that would keep a polling caller asking, so a count of 1 shows there was no
    // waiting loop.
    return KeyHolder::ToastStillKey;
  });
  EXPECT_EQ(asked, 1);
}

TEST_F(KeysLogic, HandingTheKeyboardBackGoesOnWhenTheMainThreadDoesNotAnswer) {
  struct Case {
    const char* what;
    bool gone;
    std::string why;
  };
  const Case cases[] = {
      {"busy", false, native("main thread did not answer in time")},
      {"gone", true, native("main thread is gone")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop fresh;
    if (c.gone)
      fresh.main().go_away();
    else
      fresh.main().block();
    diag::Capture log;
    fresh.spawner().spawn(
        "worker", [&] { platform::hand_the_keyboard_back(fresh.desktop(), [] { return KeyHolder::Nobody; }); });
    fresh.run_for(2500ms);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               c.why, native("key: the main thread did not answer, posting the key anyway")}));
    if (!c.gone) fresh.main().unblock();
  }
}

}  // namespace
