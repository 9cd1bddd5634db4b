/*
 * Checks Wakes, which reads an application's toolkit name and asks the application to wake only if
 * that name is exactly "Chromium", and look_again, which repeats a look at intervals until an
 * answer holds or the time is spent. Bus plays the applications and logs the calls made to them.
 * Wakes remembers an application once its toolkit is known, so a second wake neither reads nor
 * asks; no answer is not remembered.
 */
#include "desktop/dbus/atspi/atspi_wake.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/fake/fake_runtime.hpp"

namespace {

using desktop::atspi::Wakes;
using namespace std::chrono_literals;

// What the applications answer, and what was asked of them.
struct Bus {
  std::vector<std::pair<std::string, std::optional<std::string>>> toolkits;  // none: does not answer
  std::vector<std::string> toolkit_reads{};
  std::vector<std::string> asked{};

  // The callbacks write into this Bus, so it must outlive them. A fresh pair can be made for each
  // wake because the logs live in the Bus, not in the callbacks.
  Wakes::Calls calls() {
    return {[this](const std::string& app) -> std::optional<std::string> {
              toolkit_reads.push_back(app);
              for (auto& [name, toolkit] : toolkits)
                if (name == app) return toolkit;
              return std::nullopt;
            },
            [this](const std::string& app) { asked.push_back(app); }};
  }
};

TEST(AtspiWake, OnlyChromiumTreesAreAskedAndEachApplicationOnce) {
  struct Case {
    std::optional<std::string> toolkit;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"Chromium", true},                       // Chromium itself, and every Electron application
      {"GTK", false},                           // GTK 4
      {"gtk", false},                           // GTK 3
      {"Qt", false},      {"chromium", false},  // no toolkit spells it so: not a guess to act on
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toolkit.value_or("(none)"));
    Bus bus{{{":1.7", c.toolkit}}};
    Wakes wakes;
    EXPECT_EQ(wakes.wake(":1.7", bus.calls()), c.asked);
    // The second call is false in every case, also for a woken application, because wake reports
    // whether it asked just now.
    EXPECT_FALSE(wakes.wake(":1.7", bus.calls()));
    EXPECT_EQ(bus.toolkit_reads.size(), 1u) << "the toolkit is read once in an application's life";
    EXPECT_EQ(bus.asked, c.asked ? std::vector<std::string>{":1.7"} : std::vector<std::string>{});
  }
}

TEST(AtspiWake, AnApplicationThatDoesNotTellItsToolkitIsAskedAgainNextTime) {
  Bus bus{{{":1.7", std::nullopt}}};
  Wakes wakes;
  EXPECT_FALSE(wakes.wake(":1.7", bus.calls()));
  // The application starts to answer between the two calls; a remembered failure would make the
  // second wake return false.
  bus.toolkits[0].second = "Chromium";
  EXPECT_TRUE(wakes.wake(":1.7", bus.calls()));
  EXPECT_EQ(bus.toolkit_reads.size(), 2u);
  EXPECT_EQ(bus.asked, std::vector<std::string>{":1.7"});
}

TEST(AtspiWake, ANewInstanceOfTheSameBrowserIsAskedAgain) {
  // A restarted browser comes back under a new unique name, with its tree asleep again.
  Bus bus{{{":1.7", "Chromium"}, {":1.9", "Chromium"}}};
  Wakes wakes;
  EXPECT_TRUE(wakes.wake(":1.7", bus.calls()));
  EXPECT_TRUE(wakes.wake(":1.9", bus.calls()));
  EXPECT_EQ(bus.asked, (std::vector<std::string>{":1.7", ":1.9"}));
}

TEST(AtspiWake, LookingAgainStopsAtTheFirstAnswerThatHoldsOrAtTheBudget) {
  struct Case {
    const char* name;
    int holds_at;  // the look whose answer holds; 0 for none
    int looks;
    std::chrono::milliseconds spent;
  };
  // 25 ms apart within 1000 ms: at most 40 looks.
  const std::vector<Case> cases = {
      {"the focus shows at the first look", 1, 1, 25ms},
      {"the focus shows at the third look", 3, 3, 75ms},
      {"the focus never shows", 0, 40, 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The waits run on the fake clock, so the case of 1000 ms need not take that long in real
    // time.
    desktop::fake::FakeClock clock;
    const auto start = clock.steady_now();
    int looks = 0;
    // Each look hands back its own number, starting at 1, so holds_at 0 never matches. The wait
    // comes before the look: an answer at the third look has cost 3 x 25 = 75 ms. When none holds,
    // the value of the last look is returned, here 40.
    const int last = desktop::atspi::look_again(
        clock, desktop::atspi::kWakeBudget, desktop::atspi::kWakeInterval, [&] { return ++looks; },
        [&](int look) { return look == c.holds_at; });
    EXPECT_EQ(looks, c.looks);
    EXPECT_EQ(last, c.looks);
    EXPECT_EQ(clock.steady_now() - start, c.spent);
  }
}

}  // namespace
