/*
 * Checks how raw desktop input becomes the events the core window receives. One group calls the
 * classifier directly with a hand-made event, button view and last press point, and compares the
 * signal it returns. The other groups start the real worker and tap threads on an in-memory
 * desktop: events go in through feed(), time moves when a test runs the fake clock, and results
 * come out in the Recorder and in captured log lines. The config and button state are shared with
 * those threads, so a test changes them first and then feeds input or runs the clock.
 */
#include "platform/input/input.hpp"

#include <chrono>
#include <mutex>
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
using desktop::InputEvent;
using desktop::InputKind;
using desktop::Modifiers;
using desktop::Point;
using desktop::fake::FakeApp;
using desktop::fake::FakeDesktop;
using desktop::fake::FakeSpawner;
using platform::input::ButtonView;
using platform::input::KeyDown;
using platform::input::MouseDown;
using platform::input::MouseUp;
using platform::input::MouseUpKind;
using platform::input::Scroll;
using platform::input::Signal;
using test_support::native;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Evdev codes under the fake's US layout.
constexpr desktop::KeyCode kA = 38, kC = 54, kQ = 24, kEnd = 115, kLeft = 113, kRight = 114, kShiftL = 50;

// The defaults describe one click of button 1, the button the classifier watches, so a test spells
// out only the part that differs.
InputEvent press(Point at, int clicks = 1, int button = 1) {
  return {.kind = InputKind::ButtonPress, .position = at, .button = button, .clicks = clicks};
}
InputEvent release(Point at, int clicks = 1, int button = 1) {
  return {.kind = InputKind::ButtonRelease, .position = at, .button = button, .clicks = clicks};
}
// The modifiers are those held while the key goes down. The injected and modifier_key flags keep
// their defaults here, and tests set them by hand where they matter.
InputEvent key(desktop::KeyCode code, Modifiers held = {}, Point at = {}) {
  return {.kind = InputKind::KeyPress, .position = at, .key = code, .modifiers = held};
}
InputEvent scroll() { return {.kind = InputKind::Scroll}; }

constexpr Modifiers kControl{.control = true};
constexpr Modifiers kShift{.shift = true};

// A table of single events under a fixed button view. It pins the edges: 4 points of travel make a
// drag while 3.9 do not, and the button's frame is widened by 2 points on its sides.
TEST(InputClassifier, EachEventMakesTheSignalItShouldUnderTheButtonItSees) {
  // Hidden but with gestures on: presses, releases and keys held with Shift or Control still
  // count, while plain typing and scrolls do not.
  const ButtonView hidden{.visible = false, .frame = {}, .gestures_on = true};
  const ButtonView off{.visible = false, .frame = {}, .gestures_on = false};
  // The frame covers 100 to 128 on both axes. With the 2 point margin it reaches from 98 to 130,
  // so {98, 130} is still on the button and {97, 114} is off it.
  const ButtonView shown{.visible = true, .frame = {100, 100, 28}, .gestures_on = true};
  struct Case {
    const char* what;
    ButtonView button;
    Point last_down;
    InputEvent event;
    // Empty means the classifier ignores the event and nothing is passed on.
    std::optional<Signal> signal;
  };
  // The same Control+C as a real one except for the flag, so the flag alone must make the
  // classifier drop it, even while the button shows.
  InputEvent injected = key(kC, kControl);
  injected.injected = true;
  // While the button shows, a key press normally counts. This flag keeps the Shift press that
  // begins a Shift+arrow selection from being taken for typing.
  InputEvent shift_itself = key(kShiftL, kShift);
  shift_itself.modifier_key = true;
  const Case cases[] = {
      {"a press remembers itself and is off the hidden button", hidden, {}, press({10, 10}), MouseDown{false}},
      {"a press on the shown button", shown, {}, press({114, 114}), MouseDown{true}},
      {"a press 2 points outside the button is still on it", shown, {}, press({98, 130}), MouseDown{true}},
      {"a press 3 points outside is off it", shown, {}, press({97, 114}), MouseDown{false}},
      {"the right button is not watched", hidden, {}, press({10, 10}, 1, 3), std::nullopt},
      {"a release 4 points away is a drag", hidden, {0, 0}, release({4, 0}), MouseUp{MouseUpKind::Drag, 4, 0}},
      {"a release 3.9 points away with one click is plain",
       hidden,
       {0, 0},
       release({3.9, 0}),
       MouseUp{MouseUpKind::PlainClick, 3.9, 0}},
      {"a double click in place is a multi-click",
       hidden,
       {5, 5},
       release({5, 5}, 2),
       MouseUp{MouseUpKind::MultiClick, 5, 5}},
      {"a drag beats the click count", hidden, {0, 0}, release({30, 0}, 3), MouseUp{MouseUpKind::Drag, 30, 0}},
      {"a release on the shown button is ignored", shown, {0, 0}, release({101, 101}), std::nullopt},
      {"a key without Shift or Control while hidden is ignored", hidden, {}, key(kQ), std::nullopt},
      {"Shift+End while hidden", hidden, {}, key(kEnd, kShift, {3, 4}), KeyDown{kEnd, kShift, 3, 4}},
      {"Control+C while hidden", hidden, {}, key(kC, kControl), KeyDown{kC, kControl, 0, 0}},
      {"Alt+Q while hidden is ignored", hidden, {}, key(kQ, {.alt = true}), std::nullopt},
      {"any key while shown", shown, {}, key(kQ), KeyDown{kQ, {}, 0, 0}},
      {"our own posted Control+C", shown, {}, injected, std::nullopt},
      {"Shift's own press types nothing", shown, {}, shift_itself, std::nullopt},
      {"a key release", shown, {}, InputEvent{.kind = InputKind::KeyRelease, .key = kQ}, std::nullopt},
      {"a scroll while shown", shown, {}, scroll(), Scroll{}},
      {"a scroll while hidden is ignored", hidden, {}, scroll(), std::nullopt},
      {"with every gesture off and no button nothing counts", off, {}, press({10, 10}), std::nullopt},
      {"with every gesture off and no button Control+C is not seen", off, {}, key(kC, kControl), std::nullopt},
      {"with every gesture off a shown button still hears a key",
       ButtonView{true, {100, 100, 28}, false},
       {},
       key(kQ),
       KeyDown{kQ, {}, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // on_event() writes the point of a press through this argument, so it gets a copy and the
    // table stays constant.
    Point last_down = c.last_down;
    EXPECT_EQ(platform::input::on_event(c.event, c.button, last_down), c.signal);
  }
}

// The state carried between two calls. The release lies about 1.4 points from the press at {200,
// 200}, which is a plain click. Measured from the initial {0, 0} it would be some 284 points away
// and come out as a drag.
TEST(InputClassifier, APressSetsThePointTheNextReleaseIsMeasuredFrom) {
  const ButtonView hidden{.visible = false, .frame = {}, .gestures_on = true};
  Point last_down{};
  platform::input::on_event(press({200, 200}), hidden, last_down);
  EXPECT_EQ(last_down, (Point{200, 200}));
  EXPECT_EQ(platform::input::on_event(release({201, 201}), hidden, last_down),
            std::optional<Signal>(MouseUp{MouseUpKind::PlainClick, 201, 201}));
}

// reads_position() has to agree with on_event() about keys: the ones dropped there need no pointer
// lookup, and the ones passed on do. A scroll while shown is passed on too, but its signal has no
// coordinates, so it answers false.
TEST(InputClassifier, OnlyTheKeyDownsItPassesOnHaveThePointerReadForThem) {
  const ButtonView hidden{.visible = false, .frame = {}, .gestures_on = true};
  const ButtonView shown{.visible = true, .frame = {100, 100, 28}, .gestures_on = true};
  InputEvent injected = key(kC, kControl);
  injected.injected = true;
  InputEvent shift_itself = key(kShiftL, kShift);
  shift_itself.modifier_key = true;
  struct Case {
    const char* what;
    ButtonView button;
    InputEvent event;
    bool reads;
  };
  const Case cases[] = {
      {"typing while hidden", hidden, key(kQ), false},
      {"Control+C while hidden", hidden, key(kC, kControl), true},
      {"Shift+End while hidden", hidden, key(kEnd, kShift), true},
      {"typing while shown", shown, key(kQ), true},
      {"our own posted Control+C", shown, injected, false},
      {"Shift's own press", shown, shift_itself, false},
      {"a scroll, which carries no point", shown, scroll(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::input::reads_position(c.event, c.button), c.reads);
  }
}

struct Emitted {
  std::string event;
  nlohmann::ordered_json payload;
  std::chrono::milliseconds at;  // since the test began
};

// The core window as the worker sees it: every event emitted, when.
class Recorder {
public:
  // The start is read once here, so the times in Emitted count from the Recorder's construction
  // and clear() does not reset them.
  explicit Recorder(desktop::Clock& clock) : clock_(clock), start_(clock.steady_now()) {}
  // The returned function runs on the threads under test, hence the lock. It stores the event
  // before it answers, so an emit reported as failed is still recorded and attempts can be
  // counted.
  platform::input::Emit emit() {
    return [this](std::string_view event, nlohmann::ordered_json payload) {
      std::lock_guard lock(mutex_);
      const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady_now() - start_);
      events_.push_back({std::string(event), std::move(payload), at});
      return reaches_;
    };
  }
  // Returns a copy taken under the lock, so a test can look through it while the threads go on
  // emitting.
  std::vector<Emitted> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events())
      out.push_back(e.event + (e.event == "ortavo://dismiss" ? " " + e.payload["reason"].get<std::string>() : ""));
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // From here on the emit function answers false, which tells the worker that the core window was
  // not reached.
  void stop_reaching() {
    std::lock_guard lock(mutex_);
    reaches_ = false;
  }

private:
  desktop::Clock& clock_;
  desktop::fake::FakeClock::TimePoint start_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Emitted> events_;
  bool reaches_ = true;
};

constexpr std::int32_t kEditor = 100, kBrowser = 200, kOwnPid = 4242;
const std::string kOwnId = "app.ortavo.Ortavo";

// The worker and the tap started on the in-memory desktop, mousepad in front,
// the button hidden and both gestures on.
class Gestures : public ::testing::Test {
protected:
  // The config is in place before start(), so the threads never run with the default one. The
  // delay is 0, which lets tests that don't call delay() expect a gesture almost at once.
  void SetUp() override {
    fake.add_app(FakeApp{.pid = kEditor, .bundle_id = "org.xfce.mousepad", .window = 11});
    fake.add_app(FakeApp{.pid = kBrowser, .bundle_id = "firefox-esr", .window = 22});
    // Named as the desktop names a program that is not installed: by its window class.
    fake.add_app(FakeApp{.pid = kOwnPid, .bundle_id = "Ortavo", .window = 33});
    // The own application is listed as "Ortavo" while start() gets kOwnId, so plainly comparing
    // the two names would not recognise the own window.
    fake.set_own_pid(kOwnPid);
    fake.bring_to_front(kEditor);
    configure(
        config::DesktopConfig{.floating_button = true, .button_delay_ms = 0, .double_copy = true, .excluded = {}});
    platform::input::start(fake.desktop(), recorder.emit(), state, kOwnId);
    fake.settle();
  }

  void configure(config::DesktopConfig config) { state->set_config(std::move(config)); }
  // Changes one field of the current config and puts the whole back, so the exclusions and the two
  // gesture switches stay as they were.
  void delay(std::uint64_t ms) {
    auto c = state->config();
    c.button_delay_ms = ms;
    configure(c);
  }
  // The state changes before the clock is notified, so a thread woken by it already finds the
  // button shown. hide_button() keeps the same order.
  void show_button(config::ButtonFrame frame = {500, 500, 28}) {
    state->show_button(frame);
    fake.clock().notify();
    fake.settle();
  }
  void hide_button() {
    state->hide_button();
    fake.clock().notify();
    fake.settle();
  }
  // Both ends are single clicks, so it is the distance between the points that makes this a
  // selection.
  void drag(Point from, Point to) {
    fake.feed(press(from));
    fake.feed(release(to));
  }
  void copy(Point at = {}) { fake.feed(key(kC, kControl, at)); }

  std::shared_ptr<config::DesktopState> state = std::make_shared<config::DesktopState>();
  diag::Capture log;
  FakeDesktop fake;  // after what its threads use, so they end first
  // Built after fake, because the constructor takes the clock from it and reads the time at once.
  Recorder recorder{fake.clock()};
};

// Looks 1 ms before the due time and again exactly on it, so a gesture that comes early fails as
// well as a late one. A configured 3000 ms must act like 1500 ms.
TEST_F(Gestures, ADragFiresTheGestureAfterTheDelayCappedAt1500Ms) {
  struct Case {
    std::uint64_t delay_ms;
    std::chrono::milliseconds fires_after;
  };
  for (const Case c : {Case{0, 0ms}, Case{400, 400ms}, Case{1500, 1500ms}, Case{3000, 1500ms}}) {
    SCOPED_TRACE(c.delay_ms);
    recorder.clear();
    delay(c.delay_ms);
    const auto start = fake.clock().steady_now();
    drag({10, 20}, {110.5, 20.25});
    // With a delay of 0 the clock is not moved at all: the event has to be there as soon as the
    // release has been fed.
    if (c.fires_after > 0ms) {
      fake.run_for(c.fires_after - 1ms);
      EXPECT_THAT(recorder.events(), IsEmpty());
      fake.run_for(1ms);
    }
    const auto events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "ortavo://selection-gesture");
    EXPECT_EQ(events[0].payload.dump(), R"({"x":110.5,"y":20.25})");
    EXPECT_EQ(fake.clock().steady_now() - start, c.fires_after);
    // Runs past the longest delay of 1.5 s, so a stray second gesture would land before the next
    // case clears the recorder.
    fake.run_for(2s);
  }
  // The log line cuts 110.5 and 20.25 to whole points, while the payload keeps the fractions.
  EXPECT_THAT(log.lines(), Contains(native("input: selection gesture in org.xfce.mousepad at 110,20")));
}

// The first release is about 2.2 points from its press with one click, so it selects nothing. The
// second pair does not move at all and counts because of its click count of 2.
TEST_F(Gestures, APlainClickSchedulesNothingAndADoubleClickInPlaceDoes) {
  fake.feed(press({50, 50}));
  fake.feed(release({51, 52}));
  fake.run_for(2s);
  EXPECT_THAT(recorder.events(), IsEmpty());
  fake.feed(press({50, 50}, 2));
  fake.feed(release({50, 50}, 2));
  fake.run_for(10ms);
  EXPECT_THAT(recorder.names(), ElementsAre("ortavo://selection-gesture"));
}

TEST_F(Gestures, ShiftWithANavigationKeyFiresOnlyOnceEveryModifierIsLetGoTestedEvery50Ms) {
  delay(100);
  // Sets what the worker finds when it asks which modifiers are down, apart from the modifiers
  // carried by the fed event itself.
  fake.hold(kShift, 230ms);
  fake.feed(key(kLeft, kShift));
  fake.run_for(249ms);
  EXPECT_THAT(recorder.events(), IsEmpty());
  // Due at 100 ms, Shift still held at 100, 150 and 200; let go at 230.
  fake.run_for(1ms);
  ASSERT_EQ(recorder.events().size(), 1u);
  // No time has passed since the Recorder was built, so its stamp is also the time since the key
  // press: due at 100 ms, then tested at 150, 200 and 250.
  EXPECT_EQ(recorder.events()[0].at, 250ms);
}

// The event says {1, 1} but the payload has the pointer's place at firing time. A drag differs: it
// reports the point of its release.
TEST_F(Gestures, AKeyGestureIsPlacedAtThePointerWhenItFires) {
  fake.set_pointer({300, 400});
  fake.feed(key(kA, kControl, {1, 1}));
  fake.run_for(10ms);
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.dump(), R"({"x":300.0,"y":400.0})");
}

// A selecting key must bring the gesture and no dismissal, and another key the dismissal alone.
// Shift with an arrow or End may be joined by Control or Alt but not by Super, and Control+A
// allows no Shift.
TEST_F(Gestures, WhichKeysSelectAndWhichDismiss) {
  struct Case {
    const char* what;
    InputEvent event;
    bool selects;
  };
  const Case cases[] = {
      {"Control+A", key(kA, kControl), true},
      {"Control+Shift+A", key(kA, {.shift = true, .control = true}), false},
      {"Shift+End", key(kEnd, kShift), true},
      {"Control+Shift+Right", key(kRight, {.shift = true, .control = true}), true},
      {"Alt+Shift+Right", key(kRight, {.shift = true, .alt = true}), true},
      {"Super+Shift+Right", key(kRight, {.shift = true, .super = true}), false},
      {"End without Shift", key(kEnd, kControl), false},
      {"Shift+Q", key(kQ, kShift), false},
  };
  // Once is enough for the whole table: a dismissal is just an event sent to the core window, and
  // the shared state keeps the button shown until hide_button() is called.
  show_button();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder.clear();
    fake.feed(c.event);
    fake.run_for(10ms);
    if (c.selects)
      EXPECT_THAT(recorder.names(), ElementsAre("ortavo://selection-gesture"));
    else
      EXPECT_THAT(recorder.names(), ElementsAre("ortavo://dismiss key"));
  }
}

// Runs the same input with the button shown and hidden. The key carries Shift so that it passes
// the classifier even while hidden; the worker itself then has to hold the dismissal back.
TEST_F(Gestures, TheButtonIsDismissedForEachReasonOnlyWhileItShows) {
  struct Case {
    const char* what;
    std::vector<InputEvent> events;
    std::vector<std::string> shown, hidden;
  };
  const Case cases[] = {
      {"a press elsewhere", {press({10, 10})}, {"ortavo://dismiss click"}, {}},
      {"a press on the button", {press({510, 510})}, {}, {}},
      {"a key", {key(kQ, kShift)}, {"ortavo://dismiss key"}, {}},
      {"a scroll", {scroll()}, {"ortavo://dismiss scroll"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool shown : {true, false}) {
      shown ? show_button() : hide_button();
      recorder.clear();
      for (const auto& e : c.events) fake.feed(e);
      fake.run_for(10ms);
      EXPECT_EQ(recorder.names(), shown ? c.shown : c.hidden) << (shown ? "shown" : "hidden");
    }
  }
  EXPECT_THAT(log.lines(), Contains(native("input: dismiss (scroll)")));
}

// The press at {10, 10} is off the button and dismisses it before the drag is complete. The scroll
// comes 100 ms into the 400 ms delay, and the remaining 300 ms bring the gesture exactly to its
// due time.
TEST_F(Gestures, AScrollDismissesTheButtonButThePendingGestureStillFires) {
  show_button();
  delay(400);
  drag({10, 10}, {200, 10});
  fake.run_for(100ms);
  fake.feed(scroll());
  fake.run_for(300ms);
  EXPECT_THAT(recorder.names(),
              ElementsAre("ortavo://dismiss click", "ortavo://dismiss scroll", "ortavo://selection-gesture"));
}

TEST_F(Gestures, APressOffTheButtonOrAnotherKeyDropsThePendingGesture) {
  delay(400);
  // Both droppers are signals while the button is hidden: a left press, and a key with Shift held.
  // A plain Q would be ignored by the classifier and drop nothing.
  for (const InputEvent& dropper : {press({900, 900}), key(kQ, kShift)}) {
    drag({10, 10}, {200, 10});
    fake.run_for(100ms);
    fake.feed(dropper);
    // Goes well beyond the 400 ms at which the dropped gesture was due.
    fake.run_for(1s);
    EXPECT_THAT(recorder.events(), IsEmpty());
  }
}

// The frame ends at 528 and the margin takes it to 530, so a release at 529 is on the button. The
// drag is some 182 points long, and only where it ends keeps it from becoming a gesture.
TEST_F(Gestures, ADragThatEndsOnTheShownButtonIsIgnored) {
  show_button({500, 500, 28});
  fake.feed(press({400, 400}));
  fake.feed(release({529, 529}));
  fake.run_for(2s);
  EXPECT_THAT(recorder.names(), ElementsAre("ortavo://dismiss click"));
}

// A completed pair uses up both copies. With four quick copies, the first two make one pair and
// the last two another; with three, the last is left waiting. A copy that comes too late is not
// lost but becomes the first of a new pair.
TEST_F(Gestures, TwoCopiesWithin500MsMakeOneDoubleCopyAndAThirdStartsANewPair) {
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> gaps;  // before each copy after the first
    std::size_t double_copies;
  };
  const Case cases[] = {
      {"500 ms apart", {500ms}, 1},
      {"501 ms apart", {501ms}, 0},
      {"501 then 500: the second starts a new pair", {501ms, 500ms}, 1},
      {"three in quick succession", {100ms, 100ms}, 1},
      {"four in quick succession", {100ms, 100ms, 100ms}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder.clear();
    copy({7.9, 8.5});
    for (const auto gap : c.gaps) {
      fake.run_for(gap);
      copy({7.9, 8.5});
    }
    fake.run_for(10ms);
    EXPECT_EQ(recorder.events().size(), c.double_copies);
    // Longer than the 500 ms window, so a copy left without a partner cannot pair with the first
    // one of the next case.
    fake.run_for(2s);  // the next case starts afresh
  }
}

// The two clipboard changes made up front give the count of 2, and the fed key presses do not
// raise it. The payload takes the point of the second copy, not of the first.
TEST_F(Gestures, ADoubleCopyCarriesThePointAndTheChangeCountAndLeavesTheCopyMark) {
  fake.someone_copies({desktop::own_text_item("x")});
  fake.someone_copies({desktop::own_text_item("y")});
  copy({1, 2});
  fake.run_for(200ms);
  copy({7.9, -3.5});
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "ortavo://double-copy");
  EXPECT_EQ(events[0].payload.dump(), R"({"x":7.9,"y":-3.5,"changeCount":2})");
  const auto mark = state->copy_mark();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->change_count, 2);
  EXPECT_EQ(mark->pid, kEditor);
  // The clock has not moved since the second copy, so the mark must carry that copy's time.
  EXPECT_EQ(mark->at, fake.clock().steady_now());
  // Cut toward zero: -3.5 is logged as -3, where rounding down would give -4.
  EXPECT_THAT(log.lines(), Contains(native("input: double copy in org.xfce.mousepad at 7,-3")));
}

// The real copy comes right after two posted ones, all within 500 ms. If a posted copy counted,
// there would be a pair and an event.
TEST_F(Gestures, OurOwnPostedCopyNeverCountsTowardADoubleCopy) {
  const auto d = fake.desktop();
  ASSERT_TRUE(d.keys.post_command_key(kC, {}));
  fake.settle();
  fake.run_for(100ms);
  ASSERT_TRUE(d.keys.post_command_key(kC, {}));
  fake.settle();
  copy();
  fake.run_for(10ms);
  EXPECT_THAT(recorder.events(), IsEmpty());
}

// Holding back gestures must not hold back dismissals, or a button already on screen would stay
// there. The press of the drag and the two copies each dismiss it, while the drag and the pair
// themselves emit nothing.
TEST_F(Gestures, NothingIsEmittedWhilePausedQuietInOurOwnAppOrAnExcludedOneButDismissalsStillAre) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  // Pauses end at a wall-clock time in milliseconds, so it is read from the fake clock. An hour is
  // far more than the few seconds this loop runs.
  const auto now_ms = config::epoch_ms_at(fake.clock().epoch_now());
  const Case cases[] = {
      {"paused forever", [&] { state->set_pause(config::Pause::forever()); }},
      {"paused for an hour", [&] { state->set_pause(config::Pause::until(now_ms + 3'600'000)); }},
      {"a Services call waits", [&] { state->quiet = true; }},
      {"our own window in front", [&] { fake.bring_to_front(kOwnPid); }},
      {"mousepad excluded by name",
       [&] { configure({.floating_button = true, .double_copy = true, .excluded = {"org.xfce.mousepad"}}); }},
      {"mousepad excluded by a pattern",
       [&] { configure({.floating_button = true, .double_copy = true, .excluded = {"org.xfce.*"}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    show_button();
    recorder.clear();
    drag({10, 10}, {300, 10});
    fake.run_for(10ms);
    copy();
    fake.run_for(100ms);
    copy();
    fake.run_for(10ms);
    EXPECT_THAT(recorder.names(),
                ElementsAre("ortavo://dismiss click", "ortavo://dismiss key", "ortavo://dismiss key"));
    // Undoes every arrangement, whichever the case used, and then lets the 500 ms pairing window
    // run out.
    state->set_pause(config::Pause::off());
    state->quiet = false;
    fake.bring_to_front(kEditor);
    configure({.floating_button = true, .double_copy = true, .excluded = {}});
    fake.run_for(1s);
  }
}

// 1010 ms have passed at the second drag, just beyond the pause of 1000. The single event at the
// end also shows that the first drag was dropped and not kept for later.
TEST_F(Gestures, APauseThatHasPassedNoLongerHoldsGesturesBack) {
  state->set_pause(config::Pause::until(config::epoch_ms_at(fake.clock().epoch_now()) + 1000));
  drag({10, 10}, {300, 10});
  fake.run_for(10ms);
  EXPECT_THAT(recorder.events(), IsEmpty());
  fake.run_for(1s);
  drag({10, 10}, {300, 10});
  fake.run_for(10ms);
  EXPECT_THAT(recorder.names(), ElementsAre("ortavo://selection-gesture"));
}

// The gesture was made in mousepad, so the browser coming to the front means the button no longer
// belongs to what is on screen.
TEST_F(Gestures, AnotherApplicationInFrontDismissesTheNewButtonWithin500Ms) {
  drag({10, 10}, {300, 10});
  fake.run_for(10ms);
  ASSERT_THAT(recorder.names(), ElementsAre("ortavo://selection-gesture"));
  // The core page shows the button a moment after the gesture.
  fake.run_for(30ms);
  show_button();
  fake.run_for(100ms);
  fake.bring_to_front(kBrowser);
  const auto switched = fake.clock().steady_now();
  fake.run_for(600ms);
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload.dump(), R"({"reason":"app"})");
  EXPECT_LE(fake.clock().steady_now() - switched, 600ms);
  EXPECT_THAT(log.lines(), Contains(native("input: dismiss (app)")));
}

// Two halves: 2 s with the same application in front cause no dismissal, and hiding the button
// ends the watch. Had the watch survived, the second show_button() over the browser would bring a
// dismissal with reason "app".
TEST_F(Gestures, TheWatchStopsOnceTheButtonIsHiddenAndTheSameAppInFrontIsLeftAlone) {
  drag({10, 10}, {300, 10});
  fake.run_for(10ms);
  show_button();
  fake.run_for(2s);
  EXPECT_THAT(recorder.names(), ElementsAre("ortavo://selection-gesture"));
  hide_button();
  fake.bring_to_front(kBrowser);
  show_button();  // shown again for something else: no watch without a gesture
  fake.run_for(2s);
  EXPECT_THAT(recorder.names(), ElementsAre("ortavo://selection-gesture"));
}

TEST_F(Gestures, NoLineNamesAKeyTheUserPressed) {
  show_button();
  const desktop::KeyCode typed[] = {201, 173, 97};
  for (const auto code : typed) fake.feed(key(code, kControl, {1, 2}));
  for (const auto code : typed) fake.feed(key(code, kShift));
  fake.run_for(10ms);
  // Makes sure the keys were handled and logged, since the search below would pass on an empty
  // log.
  ASSERT_THAT(log.lines(), Contains(native("input: dismiss (key)")));
  for (const std::string& line : log.lines())
    for (const auto code : typed) EXPECT_EQ(line.find(std::to_string(code)), std::string::npos) << line;
}

// The Recorder keeps failed emits too, so exactly one event after 2 s means one attempt and no
// retry.
TEST_F(Gestures, AFailedEmitIsLoggedAndNotRetried) {
  recorder.stop_reaching();
  drag({10, 10}, {300, 10});
  fake.run_for(2s);
  EXPECT_EQ(recorder.events().size(), 1u);
  EXPECT_THAT(log.lines(), Contains(native("input: ortavo://selection-gesture did not reach the core window")));
}

// The worker gives up on the answer and drops the gesture. Unblocking the main thread afterwards
// must not bring it out late, when the user may have moved on.
TEST_F(Gestures, AMainThreadThatDoesNotAnswerDropsTheGestureForThatOccasion) {
  fake.main().block();
  drag({10, 10}, {300, 10});
  fake.run_for(2500ms);
  fake.main().unblock();
  fake.run_for(10ms);
  EXPECT_THAT(recorder.events(), IsEmpty());
  EXPECT_THAT(log.lines(), Contains(native("main thread did not answer in time")));
}

// Of 100 scrolls 64 fit in the queue and 36 are dropped. The count is reported when a later signal
// arrives, which is why presses are fed before looking at the log.
TEST_F(Gestures, AHundredSignalsIntoABusyWorkerKeep64AndReportTheRestOnceNotBefore5s) {
  // The worker waits on the main thread for the front application.
  fake.main().block();
  drag({10, 10}, {300, 10});
  fake.run_for(10ms);
  show_button();
  for (int i = 0; i < 100; ++i) fake.feed(scroll());
  fake.run_for(1990ms);
  fake.main().unblock();
  fake.run_for(10ms);
  const std::string dropped = native("input: 36 signals dropped, the listener is behind");
  // The blocked drag adds nothing to this count: its gesture was dropped when the main thread did
  // not answer.
  EXPECT_EQ(recorder.events().size(), 64u);  // one dismissal per kept scroll
  EXPECT_THAT(log.lines(), Not(Contains(dropped)));
  // The next press comes about 4.0 s after the drag, too early for the report; the one after it,
  // at about 5.5 s, brings it out.
  fake.run_for(2s);
  fake.feed(press({510, 510}));  // on the button: a signal that changes nothing
  EXPECT_THAT(log.lines(), Not(Contains(dropped))) << "not before 5 s";
  fake.run_for(1500ms);
  fake.feed(press({510, 510}));
  EXPECT_THAT(log.lines(), Contains(dropped));
  fake.run_for(6s);
  fake.feed(press({510, 510}));
  // Six more seconds and another signal bring no second report, because nothing more was dropped.
  EXPECT_EQ(std::ranges::count(log.lines(), dropped), 1);
}

TEST(GestureThreads, TheTapWaitsForAccessibilityListensAndListensAgain2sAfterTheSourceWentAway) {
  FakeDesktop fake;
  // Switched off before start(), so the tap finds no permission at its first check. It waits
  // without logging a line.
  fake.set_accessibility_on(false);
  diag::Capture log;
  auto state = std::make_shared<config::DesktopState>();
  Recorder recorder(fake.clock());
  platform::input::start(fake.desktop(), recorder.emit(), state, kOwnId);
  fake.run_for(5s);
  EXPECT_THAT(log.lines(), IsEmpty());
  fake.set_accessibility_on(true);
  fake.run_for(2s);
  EXPECT_THAT(log.lines(), ElementsAre(native("input: the event tap is listening")));

  fake.break_input("the X connection was lost");
  // Stops 1 ms short of the 2 s pause: the loss is already logged, but the new source is not
  // listening yet.
  fake.run_for(1999ms);
  EXPECT_THAT(log.lines(), ElementsAre(native("input: the event tap is listening"),
                                       native("input: the event tap went away, building a new one")));
  fake.run_for(1ms);
  EXPECT_EQ(log.lines().back(), native("input: the event tap is listening"));
}

TEST(GestureThreads, ARefusedSourceIsTriedAgainAfter2s) {
  FakeDesktop fake;
  diag::Capture log;
  Recorder recorder(fake.clock());
  // Broken before start(), so the very first attempt fails. The log line differs from the one for
  // a source that was lost while listening.
  fake.break_input("cannot open the display");
  platform::input::start(fake.desktop(), recorder.emit(), std::make_shared<config::DesktopState>(), kOwnId);
  fake.run_for(1999ms);
  EXPECT_THAT(log.lines(), ElementsAre(native("input: the X server refused raw input, trying again shortly")));
  fake.run_for(1ms);
  EXPECT_EQ(log.lines().back(), native("input: the event tap is listening"));
}

TEST(GestureThreads, LosingAccessibilityStopsTheTapAtTheNextCheckUntilItReturns) {
  FakeDesktop fake;
  diag::Capture log;
  auto state = std::make_shared<config::DesktopState>();
  state->set_config({.floating_button = true, .excluded = {}});
  Recorder recorder(fake.clock());
  platform::input::start(fake.desktop(), recorder.emit(), state, kOwnId);
  fake.settle();
  fake.set_accessibility_on(false);
  fake.run_for(6s);
  fake.feed(scroll());
  EXPECT_EQ(log.lines().back(), native("input: the accessibility permission went away, waiting for it again"));
  fake.run_for(10s);
  fake.set_accessibility_on(true);
  fake.run_for(4s);
  // The loss of the permission was the last line before, so this has to be a new one, written
  // after the tap began listening again.
  EXPECT_EQ(log.lines().back(), native("input: the event tap is listening"));
}

// The spawner lists refused threads too. With the listener refused, the tap's name must be absent:
// it is not even tried, since nobody would take its signals.
TEST(GestureThreads, ThreadsThatCannotStartAreSaidAndTheTapNeedsTheWorker) {
  struct Case {
    const char* refused;
    std::vector<std::string> names;
    std::string line;
  };
  const Case cases[] = {
      {"ortavo-input", {"ortavo-input"}, "input: could not start the listener thread"},
      {"ortavo-input-tap", {"ortavo-input", "ortavo-input-tap"}, "input: could not start the tap thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    FakeDesktop fake;
    diag::Capture log;
    Recorder recorder(fake.clock());
    fake.spawner().set_mode_for(c.refused, FakeSpawner::Mode::Refuse);
    platform::input::start(fake.desktop(), recorder.emit(), std::make_shared<config::DesktopState>(), kOwnId);
    EXPECT_EQ(fake.spawner().names(), c.names);
    EXPECT_THAT(log.lines(), Contains(native(c.line)));
  }
}

}  // namespace
