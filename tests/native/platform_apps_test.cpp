/*
 * Drives the platform layer against a fake desktop whose clock, main loop, applications and
 * identifiers the tests set by hand. Waits are measured on the fake clock, which is why exact
 * times such as 2000 ms can be compared. A log capture is set up before the call under test, since
 * the log lines are often what tells two outcomes apart. Two things outlive a single test: the
 * cache of application names, which its fixture resets, and the hardware id, which is fixed at its
 * first reading.
 */
#include "platform/apps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "desktop/fake/fake_desktop.hpp"
#include "diag/log.hpp"
#include "fake_scene.hpp"
#include "platform/a11y_status.hpp"
#include "platform/on_main.hpp"

using namespace std::chrono_literals;
using desktop::fake::FakeApp;
using desktop::fake::FakeDesktop;
using platform::AppInfo;
using platform::AppName;
using test_support::on_worker;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// The workers here finish at once: a short run shows that nothing waited
// out the two seconds a main loop is given.
constexpr auto kRun = 10ms;

// The work moves the clock 5 s, well past the two seconds a worker would wait, and its answer
// still comes back with nothing logged. Queueing it here instead would make the main thread wait
// for itself.
TEST(OnMain, OnTheMainThreadRunsTheWorkAtOnceWithoutALimit) {
  FakeDesktop fake;
  diag::Capture log;
  auto d = fake.desktop();
  auto answer = platform::on_main(d.main, d.clock, [&] {
    fake.clock().advance(5s);  // however long the work takes
    return 7;
  });
  EXPECT_EQ(answer, 7);
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(OnMain, FromAWorkerTheLiveMainLoopAnswers) {
  FakeDesktop fake;
  diag::Capture log;
  auto d = fake.desktop();
  // The outer optional says whether the worker came back at all, the inner one is the answer from
  // `on_main`, empty when the main loop gave none.
  std::optional<std::optional<int>> got;
  on_worker(
      fake, [&] { got = platform::on_main(d.main, d.clock, [] { return 7; }); }, kRun);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(OnMain, AnEmptyAnswerIsAnAnswerNotATimeOut) {
  FakeDesktop fake;
  diag::Capture log;
  auto d = fake.desktop();
  // Three layers: the worker finished, the main loop answered, and the work's own result. Only the
  // innermost may be empty here; flattening them would make a valid empty result look like a
  // time-out.
  std::optional<std::optional<std::optional<int>>> got;
  on_worker(
      fake, [&] { got = platform::on_main(d.main, d.clock, [] { return std::optional<int>(); }); }, kRun);
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE(**got);
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(OnMain, ABlockedMainLoopGivesNoneAfterTwoSecondsAndTheWorkStillRunsLater) {
  FakeDesktop fake;
  diag::Capture log;
  auto d = fake.desktop();
  std::atomic<int> ran = 0;
  std::optional<std::optional<int>> got;
  // Blocked before the worker starts, so its task is queued but cannot be picked up.
  fake.main().block();
  auto start = fake.clock().steady_now();
  std::chrono::steady_clock::time_point woke;
  on_worker(
      fake,
      [&] {
        // The task can outlive the wait, so what it refers to must as well. The counter belongs to
        // the test body, which is still there when the loop is released.
        got = platform::on_main(d.main, d.clock, [&] { return ++ran; });
        // Stamped on the worker as soon as the wait ends: the run lasts 2100 ms, so reading the
        // clock afterwards would not show the 2000 ms limit.
        woke = d.clock.steady_now();
      },
      2100ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_EQ(woke - start, 2000ms);
  EXPECT_EQ(ran, 0);
  EXPECT_THAT(log.lines(), ElementsAre("native main thread did not answer in time"));
  // Giving up does not cancel the task. Once the loop moves again the work runs, so callers must
  // expect its side effects even after an empty answer.
  fake.main().unblock();
  fake.settle();
  EXPECT_EQ(ran, 1);  // its answer goes nowhere
}

TEST(OnMain, AGoneMainLoopAnswersNoneAtOnceAndNeverRunsTheWork) {
  FakeDesktop fake;
  diag::Capture log;
  auto d = fake.desktop();
  bool ran = false;
  std::optional<std::optional<int>> got;
  // The loop is gone before the call, so there is nothing to queue on; this case has its own log
  // line, unlike a task dropped later.
  fake.main().go_away();
  auto start = fake.clock().steady_now();
  on_worker(
      fake,
      [&] {
        got = platform::on_main(d.main, d.clock, [&] {
          ran = true;
          return 1;
        });
      },
      kRun);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_FALSE(ran);
  // The worker was given 10 ms of fake time, so an answer within it means the two-second wait was
  // skipped.
  EXPECT_LT(fake.clock().steady_now() - start, 2000ms);
  EXPECT_THAT(log.lines(), ElementsAre("native main thread is gone"));
}

TEST(OnMain, ATaskDroppedWithoutRunningWakesItsWaiterAtOnce) {
  FakeDesktop fake;
  diag::Capture log;
  auto d = fake.desktop();
  std::optional<std::optional<int>> got;
  std::chrono::steady_clock::time_point woke{};
  fake.main().block();
  auto start = fake.clock().steady_now();
  // Spawned directly, because the test has to act while the worker is still waiting.
  fake.spawner().spawn("worker", [&] {
    got = platform::on_main(d.main, d.clock, [] { return 1; });
    woke = d.clock.steady_now();
  });
  // Gives the worker time to queue its task and begin waiting; with the loop gone any earlier,
  // this would be the case of the test above.
  fake.run_for(100ms);
  fake.main().go_away();  // the queued task is dropped unrun
  fake.run_for(10ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_LT(woke - start, 2000ms);
  // The waiter woke early, yet the line is the one for a time-out: "is gone" is logged when the
  // loop had already left at the time of the call.
  EXPECT_THAT(log.lines(), ElementsAre("native main thread did not answer in time"));
}

// Builds an application with a window number derived from its pid, so different pids get different
// windows: pid 10 has window 160.
FakeApp app(std::int32_t pid, std::string bundle_id, std::optional<std::string> name, bool regular = true) {
  FakeApp a;
  a.pid = pid;
  a.bundle_id = std::move(bundle_id);
  a.name = std::move(name);
  a.regular = regular;
  a.window = static_cast<std::uint64_t>(pid) * 16;
  return a;
}

// The applications are added out of order, and the expected list is checked in order. Ignoring
// case matters for "Beta": by plain byte value its capital B would sort before "alpha". Pids 11
// and 13 share an id and give one entry. The one without a name is sorted under its id, which puts
// "org.unnamed" last.
TEST(RunningApps, AreRegularAppsWithABundleIdSortedByNameIgnoringCaseAndListedOnce) {
  FakeDesktop fake;
  fake.add_app(app(10, "org.gamma", "gamma"));
  fake.add_app(app(11, "org.beta", "Beta"));
  fake.add_app(app(12, "org.alpha", "alpha"));
  fake.add_app(app(13, "org.beta", "Beta"));           // a second instance
  fake.add_app(app(14, "org.panel", "Panel", false));  // not a regular app
  fake.add_app(app(15, "", "No id"));                  // never listed
  fake.add_app(app(16, "org.unnamed", std::nullopt));  // named by its id
  fake.add_app(app(17, "org.alphabet", "alphabet"));   // alpha is its prefix
  EXPECT_THAT(
      platform::running_apps(fake.desktop()),
      ElementsAre(AppInfo{"org.alpha", "alpha"}, AppInfo{"org.alphabet", "alphabet"}, AppInfo{"org.beta", "Beta"},
                  AppInfo{"org.gamma", "gamma"}, AppInfo{"org.unnamed", "org.unnamed"}));
}

TEST(FrontApp, IsTheFrontApplicationAndNoneWithoutABundleId) {
  FakeDesktop fake;
  fake.add_app(app(20, "org.xfce.mousepad", "Mousepad"));
  fake.add_app(app(21, "", "Anonymous"));
  fake.bring_to_front(20);
  EXPECT_EQ(platform::frontmost_app(fake.desktop()), (AppInfo{"org.xfce.mousepad", "Mousepad"}));
  // A front application with an empty bundle id counts as none, because nothing could be matched
  // or listed by it.
  fake.bring_to_front(21);
  EXPECT_EQ(platform::frontmost_app(fake.desktop()), std::nullopt);
  // No application has pid 0, so this leaves the desktop without a front application.
  fake.bring_to_front(0);
  EXPECT_EQ(platform::frontmost_app(fake.desktop()), std::nullopt);
}

// The "*" pattern matches any id, so the last check gives None because Ortavo is exempt, not
// because the list missed it. The same list does exclude the other application, and an empty list
// excludes nothing.
TEST(FrontAppExcluded, FollowsThePatternsButNeverForOrtavoItself) {
  FakeDesktop fake;
  fake.set_own_pid(4242);
  fake.add_app(app(30, "com.jetbrains.idea", "IDEA"));
  fake.add_app(app(4242, "app.ortavo.Ortavo", "Ortavo"));
  const std::vector<std::string> patterns = {"com.jetbrains.*", "*"};
  fake.bring_to_front(30);
  EXPECT_EQ(platform::front_app_excluded(fake.desktop(), patterns), platform::Exclusion::Listed);
  EXPECT_EQ(platform::front_app_excluded(fake.desktop(), std::vector<std::string>{}), platform::Exclusion::None);
  fake.bring_to_front(4242);
  EXPECT_EQ(platform::front_app_excluded(fake.desktop(), patterns), platform::Exclusion::None);
}

// The line is written on a match and names the bundle id, not the display name; the call that
// finds no match adds nothing to the log.
TEST(ExclusionPatterns, IsQuietInLogsTheFirstMatch) {
  diag::Capture log;
  const std::vector<std::string> patterns = {"org.*"};
  EXPECT_TRUE(platform::is_quiet_in({"org.x", "X"}, patterns));
  EXPECT_FALSE(platform::is_quiet_in({"com.y", "Y"}, patterns));
  EXPECT_THAT(log.lines(), ElementsAre("native ortavo stays quiet in org.x"));
}

// The name cache belongs to the process, not to the fake desktop. It is reset before each test so
// that earlier names do not change the counts, and again afterwards so that neither names nor a
// poisoned state reach later tests.
class AppNames : public testing::Test {
protected:
  void SetUp() override { platform::reset_app_name_cache_for_tests(); }
  void TearDown() override { platform::reset_app_name_cache_for_tests(); }
  FakeDesktop fake;
  diag::Capture log;
};

// Of four ids, the empty one and the one with a wildcard name no application, and the repeat is
// dropped before counting, which leaves one look-up. The repeat does not count as a cache hit
// either.
TEST_F(AppNames, SkipEmptyIdsPatternsAndRepeats) {
  fake.install("org.xfce.mousepad", {"/usr/share/applications/org.xfce.mousepad.desktop", "Mousepad", "Mousepad"});
  std::vector<std::string> ids = {"", "com.jetbrains.*", "org.xfce.mousepad", "org.xfce.mousepad"};
  auto names = platform::app_names(fake.desktop().workspace, ids);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names["org.xfce.mousepad"], (AppName{"Mousepad"}));
  EXPECT_THAT(log.lines(), ElementsAre("native app names: 1 looked up, 0 from the cache"));
}

// Numbering starts at 0, so "org.app199" is the 200th and last id taken; later ids are left out of
// the result altogether.
TEST_F(AppNames, TakeAtMostTheFirst200Ids) {
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) ids.push_back("org.app" + std::to_string(i));
  auto names = platform::app_names(fake.desktop().workspace, ids);
  EXPECT_EQ(names.size(), 200u);
  EXPECT_TRUE(names.contains("org.app199"));
  EXPECT_FALSE(names.contains("org.app200"));
}

TEST_F(AppNames, NameFromTheLocalisedNameThenTheNameThenTheFileName) {
  fake.install("a.localised", {"/apps/a.localised.desktop", "Lokal", "Local"});
  fake.install("b.plain", {"/apps/b.plain.desktop", std::nullopt, "Plain"});
  // An empty localised name is passed over like a missing one. With no plain name either, the file
  // name without its folder and ".desktop" is what remains.
  fake.install("c.file", {"/apps/c.file.desktop", "", std::nullopt});
  std::vector<std::string> ids = {"a.localised", "b.plain", "c.file", "d.missing"};
  auto names = platform::app_names(fake.desktop().workspace, ids);
  EXPECT_EQ(names["a.localised"], (AppName{"Lokal"}));
  EXPECT_EQ(names["b.plain"], (AppName{"Plain"}));
  EXPECT_EQ(names["c.file"], (AppName{"c.file"}));
  EXPECT_EQ(names["d.missing"], std::nullopt);
}

// The first call looks up two ids and remembers that "org.missing" has no application. The second
// is answered from the cache and logs nothing. The third finds those two cached and looks up three
// new ones, hence "3 looked up, 2 from the cache". Without stored absences an id that is not
// installed would be searched for on each call.
TEST_F(AppNames, TheCacheKeepsAbsencesAndTheLogCountsOnlyLookUps) {
  fake.install("org.one", {"/apps/org.one.desktop", "One", "One"});
  fake.install("org.two", {"/apps/org.two.desktop", "Two", "Two"});
  std::vector<std::string> first = {"org.one", "org.missing"};
  platform::app_names(fake.desktop().workspace, first);
  std::vector<std::string> cached = {"org.missing", "org.one"};
  auto again = platform::app_names(fake.desktop().workspace, cached);
  EXPECT_EQ(again["org.missing"], std::nullopt);
  EXPECT_EQ(again["org.one"], (AppName{"One"}));
  std::vector<std::string> mixed = {"org.one", "org.missing", "org.two", "org.x", "org.y"};
  platform::app_names(fake.desktop().workspace, mixed);
  EXPECT_THAT(log.lines(), ElementsAre("native app names: 2 looked up, 0 from the cache",
                                       "native app names: 3 looked up, 2 from the cache"));
}

// Losing the cache costs speed, not answers: both calls return the name, and the second logs a
// look-up again because the first could store nothing.
TEST_F(AppNames, APoisonedCacheLooksEverythingUpAndStoresNothing) {
  fake.install("org.one", {"/apps/org.one.desktop", "One", "One"});
  platform::reset_app_name_cache_for_tests(/*poisoned=*/true);
  std::vector<std::string> ids = {"org.one"};
  EXPECT_EQ(platform::app_names(fake.desktop().workspace, ids)["org.one"], (AppName{"One"}));
  EXPECT_EQ(platform::app_names(fake.desktop().workspace, ids)["org.one"], (AppName{"One"}));
  EXPECT_THAT(log.lines(), ElementsAre("native app names: 1 looked up, 0 from the cache",
                                       "native app names: 1 looked up, 0 from the cache"));
}

// The ids are pinned as literals, so a change in how they are derived shows up here; otherwise the
// same machine would quietly get a different id. An empty nonce is not the same as no nonce: the
// first and third ids differ.
TEST(InstallId, MatchesTheFixedVectorsWithAndWithoutANonce) {
  const std::string hardware = "4c4c4544-0042-3510-8052-b4c04f384d32";
  EXPECT_EQ(platform::install_id_from(hardware, std::nullopt), "66c6c2e6-449d-4331-860b-372e70169e6b");
  EXPECT_EQ(platform::install_id_from(hardware, "n1"), "cbaa7e1b-4789-4a32-bd45-1b6d84ed67ac");
  EXPECT_EQ(platform::install_id_from(hardware, ""), "4aa0e271-4e49-4a5a-b467-a1d1ff81dc09");
}

// In the 36-character form, index 14 holds the version digit and index 19 the variant, which must
// be 8, 9, a or b. Even an empty hardware id gives a well-formed result, and asking twice gives
// the same one.
TEST(InstallId, IsAlwaysAVersionFourUuidShape) {
  for (std::string hw : {"", "a", "machine-id-1", "ffffffffffffffffffffffffffffffff"}) {
    std::string id = platform::install_id_from(hw, std::nullopt);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (int dash : {8, 13, 18, 23}) EXPECT_EQ(id[dash], '-');
    EXPECT_EQ(id, platform::install_id_from(hw, std::nullopt));
  }
}

// Whitespace decides only whether the id is blank; it is not trimmed from a usable one, so " id "
// comes back with its spaces.
TEST(HardwareId, BlankCountsAsAbsent) {
  FakeDesktop fake;
  for (std::optional<std::string> id :
       {std::optional<std::string>(""), std::optional<std::string>(" \n\t"), std::optional<std::string>()}) {
    fake.set_hardware_id(id);
    EXPECT_EQ(platform::read_hardware_id(fake.desktop().workspace), std::nullopt);
  }
  fake.set_hardware_id(" id ");
  EXPECT_EQ(platform::read_hardware_id(fake.desktop().workspace), " id ");
}

// Whichever reader came first in this process fixed the cell; later changes never reach it.
TEST(HardwareId, IsAskedAtMostOncePerProcess) {
  FakeDesktop fake;
  const auto first = platform::hardware_id(fake.desktop().workspace);
  // Picks a value that differs from the first reading whatever that was: absent if there was an
  // id, "changed" if there was none. An equal second answer therefore cannot come from a fresh
  // read.
  fake.set_hardware_id(first ? std::nullopt : std::optional<std::string>("changed"));
  EXPECT_EQ(platform::hardware_id(fake.desktop().workspace), first);
}

}  // namespace

// The check goes through the same `d` before and after the prompt, so it reads the desktop's
// present state and not one copied when `d` was made.
TEST(AxPrompt, SwitchesAccessibilityOnOpensTheDesktopsSettingsAndTheCheckThenSaysSo) {
  FakeDesktop fake;
  fake.set_accessibility_on(false);
  auto d = fake.desktop();
  EXPECT_FALSE(platform::accessibility_enabled(d.accessibility));
  platform::ax_prompt(d.accessibility);
  EXPECT_TRUE(platform::accessibility_enabled(d.accessibility));
  EXPECT_EQ(fake.accessibility_settings_opened(), 1);
}
