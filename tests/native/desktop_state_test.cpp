/*
 * Checks the shared desktop state and the values kept in it: the pause, the last copy mark, the
 * configuration and the button frame. JSON is turned into a configuration or a pause request by
 * the readers, and the result is then stored through the setters and read back as copies. The
 * current time is passed in as a number, so the pause tests don't depend on the real clock. The
 * last tests make an exception escape from a locked section and check what reads and writes do
 * from then on.
 */
#include "config/desktop_state.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using config::CopyMark;
using config::DesktopConfig;
using config::DesktopState;
using config::ForeverTag;
using config::Pause;
using config::Until;
using nlohmann::json;

// The upper bound for both a delay and a pause moment; one more no longer fits the type.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kHourMs = 3'600'000;

// Every field away from its default, so a fallback cannot pass for a stored value.
DesktopConfig busy_config() { return DesktopConfig{true, 400, true, {"org.gnome.*", "xterm"}}; }

// Counts the time from the clock's own epoch instead of reading the clock, so two marks built from
// the same arguments compare equal.
CopyMark mark_at(int ms, std::intptr_t change_count, std::int32_t pid) {
  return CopyMark{std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms)), change_count, pid};
}

TEST(DesktopStateStart, BeginsUnpausedWithGesturesOffTheDefaultConfigAndNoMarkOrButton) {
  DesktopState state;
  EXPECT_EQ(state.pause(), Pause::off());
  EXPECT_FALSE(state.pause().is_paused(0));
  EXPECT_FALSE(state.pause().is_paused(kU64Max));
  EXPECT_EQ(state.config(), DesktopConfig{});
  // Spells the defaults out. The comparison with DesktopConfig{} would hold whatever the defaults
  // were.
  EXPECT_EQ(state.config(), (DesktopConfig{false, 0, false, {}}));
  EXPECT_FALSE(state.gestures_on.load());
  EXPECT_FALSE(state.quiet.load());
  EXPECT_FALSE(state.copy_mark().has_value());
  EXPECT_FALSE(state.button_visible.load());
  EXPECT_FALSE(state.visible_button().has_value());
  EXPECT_EQ(state.button_frame(), (config::ButtonFrame{0, 0, 0}));
}

// Error texts are compared whole, so the wording of a message is part of what the reader must
// keep. Keys match by exact spelling and case: "FloatingButton" counts as an unknown key, is
// skipped, and leaves `floatingButton` reported as missing.
TEST(DesktopConfigReading, AcceptsStrictTypesSkipsUnknownKeysAndNamesWhatIsWrong) {
  struct Case {
    const char* name;
    const char* text;
    // No value marks a row that must be refused, and only then is the error text compared.
    std::optional<DesktopConfig> config;
    std::string error;
  };
  const DesktopConfig wanted{true, 400, false, {"com.a", "org.*"}};
  // The JSON parser decides the number type before the reader sees it. 18446744073709551615 still
  // fits an unsigned integer and is accepted, while one more becomes a double and is refused as
  // `1.8446744073709552e+19`. In the same way 1e3 is refused as `1000.0` although it is a whole
  // number.
  const std::vector<Case> cases = {
      {"valid", R"({"floatingButton":true,"buttonDelayMs":400,"doubleCopy":false,"excluded":["com.a","org.*"]})",
       wanted, ""},
      {"extra keys of any value are skipped",
       R"({"newerSetting":{"x":[1,null]},"floatingButton":true,"buttonDelayMs":400,"doubleCopy":false,
          "excluded":["com.a","org.*"],"zz":null})",
       wanted, ""},
      {"largest delay",
       R"({"floatingButton":false,"buttonDelayMs":18446744073709551615,"doubleCopy":true,"excluded":[]})",
       DesktopConfig{false, kU64Max, true, {}}, ""},
      {"floatingButton missing", R"({"buttonDelayMs":400,"doubleCopy":false,"excluded":[]})", std::nullopt,
       "missing field `floatingButton`"},
      {"buttonDelayMs missing", R"({"floatingButton":true,"doubleCopy":false,"excluded":[]})", std::nullopt,
       "missing field `buttonDelayMs`"},
      {"doubleCopy missing", R"({"floatingButton":true,"buttonDelayMs":400,"excluded":[]})", std::nullopt,
       "missing field `doubleCopy`"},
      {"excluded missing", R"({"floatingButton":true,"buttonDelayMs":400,"doubleCopy":false})", std::nullopt,
       "missing field `excluded`"},
      {"fractional delay", R"({"floatingButton":true,"buttonDelayMs":400.5,"doubleCopy":false,"excluded":[]})",
       std::nullopt, "invalid type: floating point `400.5`, expected u64"},
      {"negative delay", R"({"floatingButton":true,"buttonDelayMs":-1,"doubleCopy":false,"excluded":[]})",
       std::nullopt, "invalid value: integer `-1`, expected u64"},
      {"delay as a string", R"({"floatingButton":true,"buttonDelayMs":"400","doubleCopy":false,"excluded":[]})",
       std::nullopt, "invalid type: string \"400\", expected u64"},
      {"delay in exponent form is a float",
       R"({"floatingButton":true,"buttonDelayMs":1e3,"doubleCopy":false,"excluded":[]})", std::nullopt,
       "invalid type: floating point `1000.0`, expected u64"},
      {"delay too large",
       R"({"floatingButton":true,"buttonDelayMs":18446744073709551616,"doubleCopy":false,"excluded":[]})",
       std::nullopt, "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"floatingButton as a string",
       R"({"floatingButton":"true","buttonDelayMs":0,"doubleCopy":false,"excluded":[]})", std::nullopt,
       "invalid type: string \"true\", expected a boolean"},
      {"doubleCopy as a number", R"({"floatingButton":true,"buttonDelayMs":0,"doubleCopy":1,"excluded":[]})",
       std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {"excluded not an array",
       R"({"floatingButton":true,"buttonDelayMs":0,"doubleCopy":false,"excluded":"com.a"})", std::nullopt,
       "invalid type: string \"com.a\", expected a sequence"},
      {"excluded holding a number",
       R"({"floatingButton":true,"buttonDelayMs":0,"doubleCopy":false,"excluded":["com.a",1]})", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {"an array", R"([true,0,false,[]])", std::nullopt,
       "invalid type: a sequence, expected struct DesktopConfig"},
      {"null", "null", std::nullopt, "invalid type: null, expected struct DesktopConfig"},
      {"key in other case is not matched",
       R"({"FloatingButton":true,"buttonDelayMs":0,"doubleCopy":false,"excluded":[]})", std::nullopt,
       "missing field `floatingButton`"},
      {"snake case key is not matched",
       R"({"floatingButton":true,"button_delay_ms":0,"doubleCopy":false,"excluded":[]})", std::nullopt,
       "missing field `buttonDelayMs`"},
      {"upper case key is not matched",
       R"({"floatingButton":true,"buttonDelayMs":0,"doubleCopy":false,"EXCLUDED":[]})", std::nullopt,
       "missing field `excluded`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = config::read_desktop_config(json::parse(c.text));
    if (c.config) {
      // An ASSERT, because dereferencing a result that holds an error on the next line would not
      // be valid.
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.config);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(DesktopConfigReading, WritesTheCamelCaseFormThatReadsBackTheSame) {
  const auto config = busy_config();
  const json written = config::to_json(config);
  // Compared with fixed JSON as well as read back, because a round trip alone would accept any key
  // names on which writer and reader agree. Both sides are parsed values, so spacing and key order
  // don't count.
  EXPECT_EQ(written, json::parse(R"({"floatingButton":true,"buttonDelayMs":400,"doubleCopy":true,
                                    "excluded":["org.gnome.*","xterm"]})"));
  const auto read = config::read_desktop_config(written);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, config);
}

// A result has two layers: the outer one tells whether the text was accepted, the inner one
// whether a pause was requested. Reading null therefore succeeds with no value inside, which is
// different from a refusal.
TEST(UntilReading, TakesNullAnUnsignedIntegerOrExactlyForeverAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<Until> until;
  };
  const std::vector<Case> accepted = {
      {"null", std::nullopt},
      {"0", Until(std::uint64_t{0})},
      {"1735689600000", Until(std::uint64_t{1735689600000})},
      {"18446744073709551615", Until(kU64Max)},
      {R"("forever")", Until(ForeverTag{})},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    const auto read = config::read_until(json::parse(c.text));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.until);
  }

  // Near misses of each accepted form. "1.0" and 18446744073709551616 are refused because the
  // parser delivers both as floating point, and "forever" has to match in case and without spaces
  // around it.
  const std::vector<const char*> refused = {
      R"("Forever")", R"("FOREVER")", R"(" forever")",        R"("forever ")", R"("")", R"("0")", "-1",
      "1.5",          "1.0",          "18446744073709551616", "true",          "{}",    "[]",     R"(["forever"])",
  };
  for (const auto* text : refused) {
    SCOPED_TRACE(text);
    const auto read = config::read_until(json::parse(text));
    ASSERT_FALSE(read.has_value());
    // One message covers every refusal, so it does not tell which form came closest.
    EXPECT_EQ(read.error(), "data did not match any variant of untagged enum Until");
  }
}

TEST(PauseState, RequestsMapToOffUntilOrForever) {
  struct Case {
    std::optional<Until> until;
    Pause pause;
  };
  // Zero is a moment like any other and must map to Pause::until(0); only a request without a
  // value maps to off.
  const std::vector<Case> cases = {
      {std::nullopt, Pause::off()},
      {Until(std::uint64_t{0}), Pause::until(0)},
      {Until(std::uint64_t{1234}), Pause::until(1234)},
      {Until(ForeverTag{}), Pause::forever()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(config::pause_from(cases[i].until), cases[i].pause);
  }
}

// The stored moment itself is no longer paused: until(1000) holds at 999 and has ended at 1000.
// Forever must also hold at kU64Max, where no later moment could be stored.
TEST(PauseState, ReadsPausedOnlyWhenForeverOrBeforeTheStoredMoment) {
  struct Case {
    const char* name;
    Pause pause;
    std::uint64_t now_ms;
    bool paused;
  };
  const std::vector<Case> cases = {
      {"off", Pause::off(), 1000, false},
      {"until a future moment", Pause::until(1000), 999, true},
      {"until the very moment", Pause::until(1000), 1000, false},
      {"until a past moment", Pause::until(1000), 1001, false},
      {"until the epoch at the epoch", Pause::until(0), 0, false},
      {"until the largest moment", Pause::until(kU64Max), kU64Max - 1, true},
      {"forever at the epoch", Pause::forever(), 0, true},
      {"forever at the largest moment", Pause::forever(), kU64Max, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.pause.is_paused(c.now_ms), c.paused);
  }
}

// The pause is stored as an end time and never cleared by passing it. For this start the end is
// 1735693200000: one millisecond earlier still reads paused, that moment does not.
TEST(PauseState, OneHourAheadReadsPausedNowAndNotPausedAnHourLaterWithoutBeingReset) {
  DesktopState state;
  const std::uint64_t now = 1'735'689'600'000;
  state.set_pause(Pause::until(now + kHourMs));

  EXPECT_TRUE(state.pause().is_paused(now));
  EXPECT_TRUE(state.pause().is_paused(now + kHourMs - 1));
  EXPECT_FALSE(state.pause().is_paused(now + kHourMs));
  // Reading an expired pause leaves the stored value as it was, so the setter below is what
  // changes it to off.
  EXPECT_EQ(state.pause(), Pause::until(now + kHourMs));

  state.set_pause(Pause::off());
  EXPECT_EQ(state.pause(), Pause::off());
}

// 1.999999 seconds gives 1999, not 2000, because the part below a millisecond is cut off. Times
// before the epoch must give 0; a plain conversion of a negative count to an unsigned type would
// wrap round to a huge moment instead.
TEST(PauseState, EpochMillisecondsTruncateTheSubSecondPartAndAreZeroBeforeTheEpoch) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    // Kept in the clock's own unit, which differs between standard libraries, hence the casts in
    // the rows. The 1000 nanoseconds before the epoch make a whole microsecond, so that case does
    // not shrink to zero on a clock that ticks in microseconds.
    system_clock::duration since_epoch;
    std::uint64_t ms;
  };
  const std::vector<Case> cases = {
      {"the epoch", system_clock::duration::zero(), 0},
      {"just before the epoch", duration_cast<system_clock::duration>(-nanoseconds(1000)), 0},
      {"a day before the epoch", -duration_cast<system_clock::duration>(hours(24)), 0},
      {"under a millisecond", duration_cast<system_clock::duration>(microseconds(999)), 0},
      {"seconds and a fraction", duration_cast<system_clock::duration>(seconds(1) + microseconds(999'999)), 1999},
      {"a recent date", duration_cast<system_clock::duration>(milliseconds(1'735'689'600'123)), 1'735'689'600'123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config::epoch_ms_at(system_clock::time_point(c.since_epoch)), c.ms);
  }
}

TEST(CopyMarkState, ANewerMarkReplacesTheOlderAndReadingLeavesItInPlace) {
  DesktopState state;
  state.set_copy_mark(mark_at(10, 41, 1200));
  // The mark stored last wins even though its change count, -7, is lower than the 41 before it.
  state.set_copy_mark(mark_at(20, -7, 3400));

  const auto first = state.copy_mark();
  // A second read must give the same mark, which shows that reading does not consume it.
  const auto second = state.copy_mark();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, mark_at(20, -7, 3400));
  EXPECT_EQ(second, first);
}

// Either flag alone is enough to turn gestures on; they are off only when both flags are false.
TEST(ConfigState, StoringAConfigurationDerivesGesturesOnFromTheTwoGestureFlags) {
  struct Case {
    bool floating_button;
    bool double_copy;
    bool gestures_on;
  };
  const std::vector<Case> cases = {
      {true, true, true}, {false, false, false}, {true, false, true}, {false, true, true}, {false, false, false},
  };
  // One state serves all rows on purpose. Each row with both flags off follows a row that turned
  // gestures on, so the flag has to be cleared again, not just left at its default.
  DesktopState state;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "floatingButton " << c.floating_button << ", doubleCopy " << c.double_copy);
    const DesktopConfig config{c.floating_button, 250, c.double_copy, {"com.a"}};
    state.set_config(config);
    EXPECT_EQ(state.gestures_on.load(), c.gestures_on);
    EXPECT_EQ(state.config(), config);
  }
}

// A star at the end makes the text before it a prefix; anything else must equal the whole id.
// "com.jetbrains.*" matches "com.jetbrains." but not "com.jetbrains", and "*" has an empty prefix,
// so it matches even an empty id. A star elsewhere is an ordinary character, and an empty pattern
// matches nothing, not even an empty id.
TEST(ExclusionPatterns, MatchByExactIdOrByPrefixBeforeAStarAndCaseCounts) {
  struct Case {
    std::vector<std::string> patterns;
    const char* bundle_id;
    bool matches;
  };
  const std::vector<Case> cases = {
      {{"*"}, "org.anything", true},
      {{"*"}, "", true},
      {{"com.jetbrains.*"}, "com.jetbrains.idea", true},
      {{"com.jetbrains.*"}, "com.jetbrains.", true},
      {{"com.jetbrains.*"}, "com.jetbrains", false},  // the dot is part of the prefix
      {{"com.jetbrains.*"}, "com.jetbrainsx.idea", false},
      {{"org.xfce.mousepad"}, "org.xfce.mousepad", true},
      {{"org.xfce.mousepad"}, "org.xfce.mousepad2", false},
      {{"org.xfce.mousepad"}, "org.xfce", false},
      {{"Org.Xfce.Mousepad"}, "org.xfce.mousepad", false},  // case counts
      {{"org.xfce.*"}, "Org.xfce.mousepad", false},
      {{"*mousepad"}, "org.xfce.mousepad", false},  // a star only counts at the end
      {{"org.*.mousepad"}, "org.xfce.mousepad", false},
      {{"org.*.mousepad"}, "org.*.mousepad", true},
      {{""}, "org.xfce.mousepad", false},
      {{""}, "", false},
      {{}, "", false},
      {{}, "org.xfce.mousepad", false},
      {{"org.gnome.Terminal", "org.*", "org.gnome.*"}, "org.kde.konsole", true},
      {{"org.gnome.*", "net.*", "xterm"}, "net.", true},
      {{"org.gnome.*", "net.*", "xterm"}, "ne", false},
      {{"org.gnome.*", "net.*", "xterm"}, "xterm", true},
      {{"org.gnome.*", "org.gnome.*", "xterm", "xterm"}, "org.gnome.Calculator", true},
      {{"dé.app.*"}, "dé.app.ü", true},
      {{"dé.app.*"}, "de.app.u", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.patterns) << " vs '" << c.bundle_id << "'");
    EXPECT_EQ(config::Exclusions(c.patterns).matches(c.bundle_id), c.matches);
  }
}

// Builds 20,000 patterns, exact ids and prefixes in turn, numbered 0 to 9999.
TEST(ExclusionPatterns, ALongListAnswersAsEachOfItsEntriesWouldAndKeepsItsOrder) {
  std::vector<std::string> patterns;
  for (int i = 0; i < 10'000; ++i) {
    patterns.push_back("org.example.app" + std::to_string(i));
    patterns.push_back("net.example.family" + std::to_string(i) + ".*");
  }
  const config::Exclusions exclusions(patterns);
  // The list has to come back in the order it was given, whatever arrangement is used for
  // matching.
  EXPECT_EQ(exclusions.patterns(), patterns);
  // Several probes sit next to a listed entry. "org.example.app10000" begins with the listed
  // "org.example.app1000" but is not equal to it, and "net.example.family10000.x" is not caught by
  // "net.example.family1000.*" because the dot belongs to the prefix. A star in an id has no
  // special meaning.
  const std::vector<std::pair<std::string, bool>> probes = {
      {"org.example.app0", true},        {"org.example.app5000", true},    {"org.example.app9999", true},
      {"org.example.app10000", false},   {"org.example.app", false},       {"net.example.family0.editor", true},
      {"net.example.family9999.", true}, {"net.example.family12.x", true}, {"net.example.family10000.x", false},
      {"net.example.family7", false},    {"org.example.app1.*", false},
  };
  for (const auto& [id, matches] : probes) EXPECT_EQ(exclusions.matches(id), matches) << id;
}

TEST(ConfigState, CopiesOfTheConfigurationShareOnePreparedListAndKeepItAfterAReplacement) {
  DesktopState state;
  state.set_config(DesktopConfig{true, 0, false, {"org.gnome.*", "xterm"}});
  const DesktopConfig first = state.config();
  const DesktopConfig again = state.config();
  // Two reads of the same configuration must hold the same list, not two equal ones.
  EXPECT_TRUE(first.excluded.shares_with(again.excluded));

  state.set_config(DesktopConfig{true, 0, false, {"kitty"}});
  const DesktopConfig second = state.config();
  // A new configuration must bring a list of its own. Changing the shared one in place would alter
  // the answers for every copy already taken, such as first.
  EXPECT_FALSE(second.excluded.shares_with(first.excluded));
  // A call under way goes on with the list it took.
  EXPECT_TRUE(first.excluded.matches("org.gnome.Terminal"));
  EXPECT_FALSE(second.excluded.matches("org.gnome.Terminal"));
  EXPECT_TRUE(second.excluded.matches("kitty"));
  EXPECT_TRUE(DesktopConfig{}.excluded.empty());
}

TEST(ButtonState, AVisibleButtonComesWithItsFrameAndHidingKeepsTheFrame) {
  DesktopState state;
  // The values are stored without rounding or limits: the negative fraction would not survive as
  // an integer, nor 1e300 as a float.
  const config::ButtonFrame first{-0.5, 1e300, 28};
  state.show_button(first);
  EXPECT_TRUE(state.button_visible.load());
  EXPECT_EQ(state.visible_button(), first);

  state.hide_button();
  EXPECT_FALSE(state.button_visible.load());
  EXPECT_FALSE(state.visible_button().has_value());
  // Hiding clears only the visible flag. The last frame stays readable through button_frame(),
  // while visible_button() reports nothing.
  EXPECT_EQ(state.button_frame(), first);

  const config::ButtonFrame second{1919.25, 1051.75, 28};
  state.show_button(second);
  EXPECT_EQ(state.visible_button(), second);
}

// Runs `fn` from a destructor while another exception unwinds the stack.
void while_unwinding(const std::function<void()>& fn) {
  struct Runs {
    const std::function<void()>& fn;
    // Destructors are noexcept by default, so an exception that leaves fn here would end the
    // program. A callback that throws has to catch inside itself.
    ~Runs() { fn(); }
  };
  try {
    // Has to be built before the throw and inside the try block, so that unwinding destroys it and
    // runs fn while the exception is still in flight.
    Runs runs{fn};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
}

// Runs the same cases against any guard that can be built from an int and offers read, write and
// poisoned, so both lock types are held to the same rules.
template <typename G>
void check_poisoning() {
  // A type of its own, so that EXPECT_THROW shows the section's exception passing through the
  // guard unchanged.
  struct Failure {};
  const struct {
    const char* what;
    // Receives the guard and not the value, because each case opens its own read or write section.
    std::function<void(G&)> section;
    bool poisons;
  } cases[] = {
      {"a write that throws out of its section",
       [](G& g) { EXPECT_THROW(g.write([](int&) { throw Failure{}; }), Failure); }, true},
      {"a read that throws out of its section",
       [](G& g) { EXPECT_THROW(g.read([](const int&) -> int { throw Failure{}; }), Failure); }, true},
      {"a write that throws halfway through a change",
       [](G& g) {
         // The value is already 99 when the exception leaves, a half-made change that the final
         // read below must not hand out.
         EXPECT_THROW(g.write([](int& v) {
           v = 99;
           throw Failure{};
         }),
                      Failure);
       },
       true},
      {"an exception caught inside the section",
       [](G& g) {
         // The exception never leaves the section, so the change is complete and the lock stays
         // usable.
         g.write([](int& v) {
           try {
             throw Failure{};
           } catch (const Failure&) {
           }
           v = 2;
         });
       },
       false},
      {"a section run whole while another exception unwinds",
       [](G& g) { while_unwinding([&g] { g.write([](int& v) { v = 3; }); }); }, false},
      {"a section that throws and catches while another exception unwinds",
       [](G& g) {
         // Here the section's own exception escapes while the outer one is still in flight, so the
         // lock must be poisoned. In the case before, the section ends normally during unwinding
         // and must not poison it. A guard that only asked whether some exception is in flight
         // could not tell the two apart.
         while_unwinding([&g] {
           try {
             g.write([](int&) { throw Failure{}; });
           } catch (const Failure&) {
           }
         });
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new guard for each case, since a poisoned one would spoil the cases after it.
    G guarded(1);
    c.section(guarded);
    EXPECT_EQ(guarded.poisoned(), c.poisons);
    // Recorded apart from the return value, to tell a section that never ran from one that ran and
    // was reported as failed.
    bool ran = false;
    const bool wrote = guarded.write([&](int& v) {
      ran = true;
      v = 7;
    });
    EXPECT_EQ(wrote, !c.poisons);
    EXPECT_EQ(ran, !c.poisons) << "nothing runs under a poisoned lock";
    // A poisoned lock yields no value at all, neither the initial 1 nor a partial change; a
    // healthy one gives the 7 just written.
    EXPECT_EQ(guarded.read([](const int& v) { return v; }), c.poisons ? std::nullopt : std::optional(7));
  }
}

TEST(PoisonedLocks, OnlyAnExceptionEscapingALockedSectionPoisonsTheLock) {
  check_poisoning<ortavo::Guarded<int>>();
  check_poisoning<ortavo::SharedGuarded<int>>();
}

// Poisons one lock at a time and then tries all three setters. The two healthy values must take
// the new contents, and the poisoned one must give its fallback and not the value stored before.
TEST(PoisonedLocks, EachLockFallsBackAloneAndItsWritesStoreNothing) {
  using Lock = DesktopState::Lock;
  struct Case {
    const char* name;
    Lock lock;
  };
  const std::vector<Case> cases = {
      {"pause", Lock::Pause}, {"copy mark", Lock::CopyMark}, {"config", Lock::Config}};
  const auto busy = busy_config();
  const auto mark = mark_at(5, 9, 77);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopState state;
    // Stored before poisoning, and different from both the fallbacks and the later writes, so each
    // outcome can be told apart.
    state.set_pause(Pause::until(5000));
    state.set_copy_mark(mark);
    state.set_config(busy);
    state.poison_for_tests(c.lock);

    state.set_pause(Pause::off());
    state.set_copy_mark(mark_at(6, 10, 78));
    state.set_config(DesktopConfig{false, 1, false, {"other"}});

    const bool pause_poisoned = c.lock == Lock::Pause;
    const bool mark_poisoned = c.lock == Lock::CopyMark;
    const bool config_poisoned = c.lock == Lock::Config;

    // A poisoned pause reads as forever, so gesture users see the state as paused and not as free
    // to act. The mark falls back to none and the configuration to its defaults, though
    // until(5000), the old mark and the busy configuration had been stored.
    EXPECT_EQ(state.pause(), pause_poisoned ? Pause::forever() : Pause::off());
    EXPECT_EQ(state.copy_mark(), mark_poisoned ? std::nullopt : std::optional(mark_at(6, 10, 78)));
    EXPECT_EQ(state.config(), config_poisoned ? DesktopConfig{} : (DesktopConfig{false, 1, false, {"other"}}));
  }
}

// The gestures flag must follow each call even when the configuration itself can no longer be
// stored.
TEST(PoisonedLocks, SetConfigStillStoresGesturesOnWhileTheConfigLockIsPoisoned) {
  DesktopState state;
  state.set_config(busy_config());
  ASSERT_TRUE(state.gestures_on.load());
  state.poison_for_tests(DesktopState::Lock::Config);

  // Turns gestures off from the on state checked above, which shows that the flag is written
  // although the configuration is dropped.
  state.set_config(DesktopConfig{});
  EXPECT_FALSE(state.gestures_on.load());
  state.set_config(DesktopConfig{false, 0, true, {}});
  EXPECT_TRUE(state.gestures_on.load());
  // The two can disagree from here on: gestures_on is true from the last call, while config()
  // gives the defaults with both gesture flags off.
  EXPECT_EQ(state.config(), DesktopConfig{});
}

}  // namespace
