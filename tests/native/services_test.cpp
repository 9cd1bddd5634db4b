/*
 * Runs the text services from registration to the answer on the pasteboard, and through the ways
 * in which a call ends without one. host.call returns only when the call is over, so whatever
 * happens during the wait, such as an answer or a caller leaving, has to be put on the fake clock
 * beforehand. An answer finds its call in the shared table by an id, "service-1" for the first
 * accepted call of a test; refused calls take no number, and the ids in the tests rely on that.
 * The callbacks handed to the provider record into the fixture, where the tests look for what was
 * sent, hidden or made quiet.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/desktop_state.hpp"
#include "desktop/fake/fake_desktop.hpp"
#include "desktop/fake/fake_services_host.hpp"
#include "diag/log.hpp"
#include "platform/services/services.hpp"

namespace {

using namespace std::chrono_literals;
using desktop::fake::FakeDesktop;
using desktop::fake::FakePasteboard;
using desktop::fake::FakeServicesHost;
using platform::services::CallTable;
using platform::services::ServiceRequest;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Le;
using ::testing::Not;

namespace services = platform::services;

std::string native(const std::string& line) { return "native " + line; }

// Owns its strings, because the sender is given views and the tests compare them after the call
// has ended.
struct Sent {
  std::string id, action, text;
  bool quiet;  // the quiet flag as the request went out
  bool operator==(const Sent&) const = default;
};

class Services : public ::testing::Test {
protected:
  void SetUp() override {
    // Lets calls go out at once. Tests about a core window that is not up yet set this back to
    // false.
    shared.core_listening.store(true);
    // Registers once for each test, so the log already holds one line when the test body starts.
    services::register_provider(ivars());
  }

  // Builds a new set of callbacks on each call, all tied to this one fixture: they capture this
  // and must not be used after it is gone.
  services::ServiceIvars ivars() {
    return services::ServiceIvars{
        .request_sender =
            [this](std::string_view id, std::string_view action, std::string_view text) {
              sent.push_back({std::string(id), std::string(action), std::string(text), state->quiet.load()});
              // Kept to compare addresses only, never to read from, since the text belongs to the
              // pasteboard.
              sent_from = text.data();
              return send_ok;
            },
        .state = state,
        .quiet_callback = [this](bool quiet) { quiet_calls.push_back(quiet); },
        .hide_button = [this]() -> std::expected<void, std::string> {
          // Counted before the failure is returned, so hides tells how often the provider tried.
          ++hides;
          if (hide_failure) return std::unexpected(*hide_failure);
          return {};
        },
        .menu_open = [this] { return menu_open; },
        .main = fake.main(),
        .clock = fake.clock(),
        .host = host,
        .shared = shared,
    };
  }

  // The page answers `id` after `delay`, and what deliver said is kept.
  void answer_after(std::chrono::milliseconds delay, std::string id, std::optional<std::string> text,
                    std::optional<std::string> error = std::nullopt) {
    // The callback runs after this function has returned, so id, text and error are captured by
    // value.
    fake.clock().after(
        delay, [this, id, text, error] { delivered.push_back(services::deliver(table, id, text, error)); });
  }
  // Counts from start, which a test with several calls sets again before the one it wants to time.
  std::chrono::milliseconds elapsed() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(fake.clock().steady_now() - start);
  }
  // Zero after a finished call shows that the call took its own entry out of the table.
  std::size_t open_calls() {
    return *table.calls.read([](const auto& calls) { return calls.size(); });
  }

  // The order of the members matters: host and start need the clock of fake, and table refers into
  // shared, so fake and shared have to be built first.
  diag::Capture log;
  FakeDesktop fake;
  FakeServicesHost host{fake.clock()};
  services::ProviderState shared;
  CallTable& table = shared.table;
  std::shared_ptr<config::DesktopState> state = std::make_shared<config::DesktopState>();
  std::vector<Sent> sent;
  const char* sent_from = nullptr;  // where the last request's text lay
  bool send_ok = true;
  std::vector<bool> quiet_calls;
  int hides = 0;
  // When set, hiding the button fails with this text.
  std::optional<std::string> hide_failure;
  bool menu_open = false;
  std::vector<bool> delivered;
  std::chrono::steady_clock::time_point start = fake.clock().steady_now();
};

TEST_F(Services, RegistrationOffersTheFiveActionsInOrderOnceAndNamesThemInTheLog) {
  EXPECT_THAT(host.offered, ElementsAre("fix", "professional", "friendly", "concise", "translate"));
  EXPECT_THAT(
      log.lines(),
      ElementsAre(native(
          "service: registered Ortavo: Fix grammar (ortavoFix \u2192 fix), Ortavo: Make professional "
          "(ortavoProfessional \u2192 professional), Ortavo: Make friendly (ortavoFriendly \u2192 friendly), "
          "Ortavo: Make concise (ortavoConcise \u2192 concise), Ortavo: Translate (ortavoTranslate \u2192 "
          "translate)")));
  // The same shared state is used again, and it remembers the first registration: the second one
  // offers nothing and adds no line to the log.
  host.offered.clear();
  services::register_provider(ivars());
  EXPECT_THAT(host.offered, IsEmpty());
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(Services, RegistrationOffTheMainThreadOffersNothingAndLeavesTheFlagForTheMainThread) {
  // A fresh state and host, so that only the wrong thread can be the reason for the refusal and
  // not the registration done in SetUp.
  services::ProviderState second;
  FakeServicesHost other(fake.clock());
  auto off_main = ivars();
  std::thread([&] {
    services::register_provider(services::ServiceIvars{off_main.request_sender, state, nullptr, nullptr, nullptr,
                                                       fake.main(), fake.clock(), other, second});
  }).join();
  EXPECT_THAT(other.offered, IsEmpty());
  // Had the flag been set here, the later attempt on the main thread would take itself for a
  // repeat and offer nothing.
  EXPECT_FALSE(second.registered.load());
  EXPECT_EQ(log.lines().back(), native("service: the provider may only be registered on the main thread"));
}

// Several rows break two rules at once, and the error shows which is checked first: a missing
// pasteboard before an open menu, an open menu before blank text, blank text before a poisoned
// table.
TEST_F(Services, CallsRefusedBeforeOpeningAnswerAtOnceInTheOrderOfTheChecks) {
  struct Case {
    const char* what;
    bool pasteboard;
    std::optional<std::string> text;
    bool menu;
    bool poisoned;
    std::string_view error;
    std::string line;
    // How often the pasteboard was read. It stays at 0 for the first two rows, as those are
    // decided without looking at the text.
    int reads;
  };
  // Blank goes beyond plain spaces: no-break and ideographic spaces, line separators and
  // zero-width characters also count as no text.
  const Case cases[] = {
      {"no pasteboard, menu open", false, "t", true, false, services::kNoText,
       "service fix: the desktop sent no pasteboard", 0},
      {"menu open, blank text", true, " ", true, false, services::kMenuOpen,
       "service fix: a Ortavo menu is open, answering at once", 0},
      {"no text", true, std::nullopt, false, false, services::kNoText,
       "service fix: the pasteboard carries no text", 1},
      {"empty text", true, "", false, true, services::kNoText, "service fix: the pasteboard carries no text", 1},
      {"spaces and line breaks of every kind", true, " \n\t\r\u00a0\u3000\u2028", false, true, services::kNoText,
       "service fix: the pasteboard carries no text", 1},
      {"zero-width spaces, joiners and byte-order marks", true, "\u200b\u200c\u200d\u2060\ufeff\u180e", false,
       true, services::kNoText, "service fix: the pasteboard carries no text", 1},
      {"a poisoned table", true, "text", false, true, services::kBusy,
       "service: the pending table is poisoned, refusing the call", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    menu_open = c.menu;
    if (c.poisoned) table.calls.poison();
    FakePasteboard pasteboard(c.text);
    auto result = host.call("fix", c.pasteboard ? &pasteboard : nullptr);
    // Done for each row, poisoned or not, so that the next row and the call at the end start with
    // a working table.
    table.calls.heal_for_tests();
    EXPECT_EQ(result.error, std::string(c.error));
    EXPECT_EQ(result.written, std::nullopt);
    EXPECT_EQ(pasteboard.reads, c.reads);
    EXPECT_EQ(log.lines().back(), native(c.line));
  }
  EXPECT_THAT(sent, IsEmpty());
  EXPECT_EQ(hides, 0);
  EXPECT_EQ(elapsed(), 0ms);
  // None of them took a call number.
  answer_after(10ms, "service-1", "done");
  EXPECT_EQ(host.call("fix", "text").written, "done");
}

TEST_F(Services, ATextOverTheEnginesLimitIsRefusedAtOnceCountingUtf16Units) {
  const auto times = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string astral = "\U0001F600";  // four bytes, two UTF-16 units
  struct Case {
    const char* what;
    std::string text;
    bool refused;
  };
  // The limit is 8,000 UTF-16 units. 4,000 characters of two units just fit and one more letter
  // makes 8,001; 7,999 letters and one such character are 8,000 characters but 8,001 units. Bytes
  // do not count: 8,000 two-byte letters pass.
  const Case cases[] = {
      {"8,000 letters", std::string(8'000, 'a'), false},
      {"8,001 letters", std::string(8'001, 'a'), true},
      {"8,000 two-byte letters", times("\u00e9", 8'000), false},
      {"8,001 three-byte letters", times("\u20ac", 8'001), true},
      {"4,000 characters beyond the BMP", times(astral, 4'000), false},
      {"4,000 characters beyond the BMP and a letter", times(astral, 4'000) + "a", true},
      {"7,999 letters and one character beyond the BMP", std::string(7'999, 'a') + astral, true},
      {"20 MB", std::string(20'000'000, 'x'), true},
  };
  // Follows the provider's own numbering. It goes up only for accepted rows, so the scheduled
  // answer has the id the call will get.
  int accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t sent_before = sent.size();
    const std::size_t quiet_before = quiet_calls.size();
    if (!c.refused) answer_after(10ms, "service-" + std::to_string(++accepted), "ok");
    start = fake.clock().steady_now();
    FakePasteboard pasteboard(c.text);
    const auto result = host.call("fix", &pasteboard);
    if (c.refused) {
      EXPECT_EQ(result.error, std::string(services::kTooLong));
      EXPECT_EQ(result.written, std::nullopt);
      EXPECT_EQ(sent.size(), sent_before);
      // A refused call must not even switch quiet mode on for a moment, as the button would
      // flicker for nothing.
      EXPECT_EQ(quiet_calls.size(), quiet_before);
      EXPECT_EQ(elapsed(), 0ms);
      EXPECT_EQ(log.lines().back(), native("service fix: the text is longer than 8000 characters"));
    } else {
      EXPECT_EQ(result.written, "ok");
      ASSERT_EQ(sent.size(), sent_before + 1);
      EXPECT_EQ(sent.back().text, c.text);
      // What went out was read in place, not copied first.
      EXPECT_EQ(sent_from, pasteboard.held->data());
    }
  }
  EXPECT_FALSE(state->quiet.load());
  // The refused calls took no number.
  std::vector<std::string> ids;
  for (const Sent& s : sent) ids.push_back(s.id);
  EXPECT_THAT(ids, ElementsAre("service-1", "service-2", "service-3"));
  // One for each accepted row; the refused ones never touched the button.
  EXPECT_EQ(hides, 3);
}

TEST_F(Services, AFifthCallWithFourOpenIsRefusedAndTakesNoNumber) {
  // Fills the table directly under ids of its own, so four calls are open without the number
  // counter having moved.
  table.calls.write([](auto& calls) {
    for (const char* id : {"a", "b", "c", "d"}) calls.emplace(id, services::Pending{});
  });
  EXPECT_EQ(host.call("fix", "text").error, std::string(services::kBusy));
  EXPECT_EQ(log.lines().back(), native("service: 4 calls are already open, refusing this one"));
  table.calls.write([](auto& calls) { calls.clear(); });
  // Still "service-1": the refused call did not use up the number.
  answer_after(10ms, "service-1", "done");
  EXPECT_EQ(host.call("fix", "text").written, "done");
}

TEST_F(Services, AnAnsweredCallSendsTheRequestQuietlyAndWritesBackWithQuietModeOver) {
  answer_after(1200ms, "service-1", "Fixed text.");
  FakePasteboard pasteboard("fixd  text");
  // Both start with the value that would be wrong, so the test also fails if the write never
  // happens.
  bool quiet_at_write = true;
  std::size_t open_at_write = 1;
  // Looks at the state in the middle of the write. Quiet mode has to be over and the entry gone
  // before the result reaches the caller, not just when the call returns.
  pasteboard.on_write = [&] {
    quiet_at_write = state->quiet.load();
    open_at_write = open_calls();
  };
  auto result = host.call("fix", &pasteboard);
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.written, "Fixed text.");
  EXPECT_THAT(sent, ElementsAre(Sent{"service-1", "fix", "fixd  text", true}));
  EXPECT_EQ(nlohmann::ordered_json(services::to_json(ServiceRequest{"service-1", "fix", "fixd  text"})).dump(),
            R"({"id":"service-1","action":"fix","text":"fixd  text"})");
  EXPECT_FALSE(quiet_at_write);
  EXPECT_EQ(open_at_write, 0u);
  EXPECT_EQ(hides, 1);
  EXPECT_THAT(quiet_calls, ElementsAre(true, false));
  EXPECT_EQ(elapsed(), 1200ms);
  // The wait is cut into slices of at most 50 ms, which is how soon the call notices an answer, a
  // caller that left or a stopped loop.
  EXPECT_THAT(host.slices, Each(Le(50ms)));
  // Checks that these lines are there, not their order and not that they are the only ones.
  EXPECT_THAT(log.lines(), testing::IsSupersetOf({
                               native("service: no button and no menu while this call waits"),
                               native("service service-1 fix: 10 characters"),
                               native("service: the button and the menus may come back"),
                               native("service fix: wrote 11 characters back"),
                           }));
}

TEST_F(Services, TheAnswerDecidesWhatTheCallerGets) {
  struct Case {
    const char* what;
    std::optional<std::string> text, error;
    bool refuses;
    std::optional<std::string> written, answered_error;
  };
  const Case cases[] = {
      {"a text", "new", std::nullopt, false, "new", std::nullopt},
      {"a text and an error: the text wins", "new", "ignored", false, "new", std::nullopt},
      {"an error, passed through", std::nullopt, "Ortavo is paused.", false, std::nullopt, "Ortavo is paused."},
      {"neither", std::nullopt, std::nullopt, false, std::nullopt, std::string(services::kNoAnswer)},
      {"a text the pasteboard refuses", "new", std::nullopt, true, std::nullopt,
       std::string(services::kNotWritten)},
  };
  // The rows share one fixture, so the numbers go on from row to row and the id has to keep up
  // with them.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer_after(100ms, "service-" + std::to_string(++n), c.text, c.error);
    FakePasteboard pasteboard("old");
    // The answer arrives in time but cannot be written, and the caller then gets an error instead
    // of a silent loss.
    pasteboard.refuses = c.refuses;
    auto result = host.call("friendly", &pasteboard);
    EXPECT_EQ(result.written, c.written);
    EXPECT_EQ(result.error, c.answered_error);
    EXPECT_EQ(open_calls(), 0u);
    EXPECT_FALSE(state->quiet.load());
  }
  EXPECT_THAT(log.lines(), Contains(native("service friendly: the pasteboard refused the result")));
}

TEST_F(Services, NoAnswerWithin25sTimesOutAndALaterAnswerFindsNothingWaiting) {
  // One millisecond past the limit of 25 seconds, so the call has given up just before the answer
  // arrives.
  answer_after(25'001ms, "service-1", "late");
  auto result = host.call("concise", "text");
  EXPECT_EQ(result.error, std::string(services::kTooSlow));
  EXPECT_EQ(elapsed(), 25'000ms);
  EXPECT_THAT(host.slices, Each(Le(50ms)));
  // 500 slices of 50 ms make exactly the 25,000 ms.
  EXPECT_EQ(host.slices.size(), 500u);
  EXPECT_THAT(log.lines(), Contains(native("service service-1: nothing answered within 25000 ms")));
  EXPECT_EQ(open_calls(), 0u);
  EXPECT_FALSE(state->quiet.load());
  // Brings the clock to the late answer. deliver returns false, which tells the page that nobody
  // took the text.
  fake.clock().advance(1ms);
  EXPECT_THAT(delivered, ElementsAre(false));
  EXPECT_EQ(log.lines().back(), native("service service-1: nothing is waiting for this any more"));
}

TEST_F(Services, ACallerThatLeavesEndsTheWaitAndItsLateAnswerIsRefusedSoThePageShowsIt) {
  FakePasteboard pasteboard("their going");
  // The caller leaves at 800 ms, long before the answer and the time limit, and the wait has to
  // end there and then.
  fake.clock().after(800ms, [&] { pasteboard.gone = true; });
  answer_after(3000ms, "service-1", "They are going.");
  auto result = host.call("fix", &pasteboard);
  EXPECT_EQ(elapsed(), 800ms);
  EXPECT_EQ(pasteboard.written, std::nullopt);
  EXPECT_EQ(result.error, std::string(services::kNotWritten));
  EXPECT_EQ(open_calls(), 0u);
  EXPECT_FALSE(state->quiet.load());
  EXPECT_THAT(log.lines(),
              Contains(native("service service-1: the caller has gone, nothing will be written back")));
  EXPECT_THAT(log.lines(), Not(Contains(testing::HasSubstr("characters back"))));
  // Moves from 800 to 3,800 ms and so past the answer at 3,000 ms, which no longer finds an entry.
  fake.clock().advance(3000ms);
  EXPECT_THAT(delivered, ElementsAre(false));
  EXPECT_EQ(log.lines().back(), native("service service-1: nothing is waiting for this any more"));
}

TEST_F(Services, ASecondAnswerIsRefusedAndTheFirstStays) {
  answer_after(100ms, "service-1", "first");
  // Due at the same moment as the first, before the waiting call has taken its entry out. That is
  // why the log speaks of a second answer and not of nothing waiting.
  answer_after(100ms, "service-1", "second");
  EXPECT_EQ(host.call("fix", "text").written, "first");
  EXPECT_THAT(delivered, ElementsAre(true, false));
  EXPECT_THAT(log.lines(), Contains(native("service service-1: answered twice, keeping the first")));
}

TEST_F(Services, APoisonedTableDropsTheAnswer) {
  table.calls.poison();
  // The answer is dropped and false is returned, so the page can tell that it did not arrive.
  EXPECT_FALSE(services::deliver(table, "service-1", "t", std::nullopt));
  EXPECT_EQ(log.lines().back(), native("service: the pending table is poisoned, dropping the answer"));
}

TEST_F(Services, ACallBeforeTheCoreListensWaitsForItWithinTheSameBudget) {
  shared.core_listening.store(false);
  fake.clock().after(20'000ms, [this] { shared.core_listening.store(true); });
  // 20 seconds of waiting for the core and 4 more for the answer stay within the 25 seconds that
  // cover both.
  answer_after(24'000ms, "service-1", "ready");
  EXPECT_EQ(host.call("fix", "text").written, "ready");
  EXPECT_THAT(log.lines(), Contains(native("service service-1: waiting for the core window to come up")));

  shared.core_listening.store(false);
  start = fake.clock().steady_now();
  // This time the request goes out after 20 seconds and nothing answers, so only 5 seconds are
  // left. A full new limit would end the call at 45 seconds.
  fake.clock().after(20'000ms, [this] { shared.core_listening.store(true); });
  EXPECT_EQ(host.call("fix", "text").error, std::string(services::kTooSlow));
  EXPECT_EQ(elapsed(), 25'000ms);

  shared.core_listening.store(false);
  start = fake.clock().steady_now();
  // The core never listens, so the error is "not ready" and not "too slow". The call has taken the
  // number 3 but sent nothing, hence the two requests at the end.
  EXPECT_EQ(host.call("fix", "text").error, std::string(services::kNotReady));
  EXPECT_EQ(elapsed(), 25'000ms);
  EXPECT_EQ(log.lines().back(), native("service: the button and the menus may come back"));
  EXPECT_THAT(log.lines(), Contains(native("service service-3: the core window never came up")));
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(Services, ARequestThatCannotBeSentIsNotReady) {
  send_ok = false;
  EXPECT_EQ(host.call("fix", "text").error, std::string(services::kNotReady));
  EXPECT_EQ(elapsed(), 0ms);
  EXPECT_THAT(log.lines(), Contains(native("service service-1: the request could not be sent")));
  EXPECT_EQ(open_calls(), 0u);
  // Quiet mode had already been switched on when the sending failed, so this early way out has to
  // switch it off again.
  EXPECT_THAT(quiet_calls, ElementsAre(true, false));
}

TEST_F(Services, AStoppedLoopEndsTheWait) {
  // The stop lies 300 ms ahead and stays in force for the second call. Which error comes back
  // depends on whether the request had gone out: too slow if it had, not ready if the core was
  // still awaited.
  host.stops_at = fake.clock().steady_now() + 300ms;
  EXPECT_EQ(host.call("fix", "text").error, std::string(services::kTooSlow));
  EXPECT_THAT(log.lines(), Contains(native("service service-1: the run loop stopped, nothing can answer")));
  shared.core_listening.store(false);
  EXPECT_EQ(host.call("fix", "text").error, std::string(services::kNotReady));
  EXPECT_THAT(log.lines(), Contains(native("service service-2: the core window never came up")));
  EXPECT_EQ(open_calls(), 0u);
}

TEST_F(Services, ANestedCallGetsHalfASecondAndLeavesQuietModeToTheFirst) {
  std::optional<FakeServicesHost::Result> nested;
  std::chrono::milliseconds nested_ended{};
  bool quiet_after_nested = false;
  // Runs while the first call is waiting, so the second one starts and ends inside that wait. The
  // first cannot go on until it returns, which is why it gets only 500 ms: from 1,000 to 1,500.
  fake.clock().after(1000ms, [&] {
    nested = host.call("translate", "zweite");
    nested_ended = elapsed();
    quiet_after_nested = state->quiet.load();
  });
  answer_after(3000ms, "service-1", "first done");
  auto first = host.call("professional", "first");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->error, std::string(services::kTooSlow));
  EXPECT_EQ(nested_ended, 1500ms);
  EXPECT_TRUE(quiet_after_nested);
  EXPECT_EQ(first.written, "first done");
  EXPECT_EQ(elapsed(), 3000ms);
  EXPECT_THAT(sent, ElementsAre(Sent{"service-1", "professional", "first", true},
                                Sent{"service-2", "translate", "zweite", true}));
  // Only the outer call switches quiet mode on and off and hides the button. If the nested one
  // ended it, the button could come back while the first call is still waiting.
  EXPECT_THAT(quiet_calls, ElementsAre(true, false));
  EXPECT_EQ(hides, 1);
  EXPECT_THAT(log.lines(), Contains(native("service service-2: nothing answered within 500 ms")));
  EXPECT_THAT(log.lines(), Not(Contains(native("service service-2: waiting for the core window to come up"))));
}

TEST_F(Services, AButtonThatStaysUpIsLoggedAndTheCallGoesOn) {
  // Hiding the button is a nicety: a failure is logged with its reason, and the text is still sent
  // and answered.
  hide_failure = "the floating button may only be moved on the main thread";
  answer_after(10ms, "service-1", "ok");
  EXPECT_EQ(host.call("fix", "text").written, "ok");
  EXPECT_THAT(log.lines(), Contains(native("service: the floating button stayed up (the floating button may only "
                                           "be moved on the main thread)")));
}

TEST(ServiceErrors, WithoutAnOutParameterTheErrorIsLogged) {
  diag::Capture log;
  // The caller may pass no place for the error. It must not be written through the null pointer,
  // so the log gets a line instead.
  services::set_error(nullptr, services::kBusy);
  EXPECT_THAT(log.lines(), ElementsAre(native("service: no error out-parameter to write to")));
}

}  // namespace
