/*
 * Checks two yes-or-no answers that are each made from several signals: whether secure text entry
 * is on, and whether the session is a Wayland one. The functions that only combine values are run
 * over tables of inputs. secure_input_on is run against a FakeDesktop, on which a test first sets
 * the front application, its focus and the keyboard grab. One more test looks up the registered
 * command and checks the mode it runs in.
 */
#include "commands/state_commands.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commands/allow_list.hpp"
#include "desktop/fake/fake_desktop.hpp"

namespace {

using desktop::fake::FakeApp;
using desktop::fake::FakeDesktop;
using desktop::fake::FakeElement;

TEST(SecureInputFrom, IsOnWhenEitherSignalSaysSoAndAnUnansweredQuestionCountsAsNo) {
  struct Case {
    const char* what;
    std::optional<bool> field_secure;
    std::expected<bool, std::string> grabbed;
    bool on;
  };
  // A missing answer, nullopt or an unexpected, neither raises nor vetoes the result: nullopt with
  // a grab is on, a secure field with an unexpected is on, and two missing answers are off.
  const Case cases[] = {
      {"neither", false, false, false},
      {"a password field", true, false, true},
      {"a grab elsewhere", false, true, true},
      {"both", true, true, true},
      {"no field answer, no grab", std::nullopt, false, false},
      {"no field answer, a grab", std::nullopt, true, true},
      {"a password field, the grab unknown", true, std::unexpected("no keys"), true},
      {"nothing answered", std::nullopt, std::unexpected("no keys"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(commands::secure_input_from(c.field_secure, c.grabbed), c.on);
  }
}

constexpr std::int32_t kEditorPid = 601;

FakeApp editor(bool password) {
  FakeApp app;
  app.pid = kEditorPid;
  app.bundle_id = "org.xfce.mousepad";
  app.name = "Mousepad";
  app.window = 0x3a00007;
  app.elements = {FakeElement{.name = "field", .text = "", .secure = password}};
  return app;
}

TEST(SecureInputOn, FollowsTheFrontApplicationsFocusedFieldAndTheKeyboardGrab) {
  struct Case {
    const char* what;
    bool password;
    bool focused;
    bool grabbed;
    bool on;
  };
  const Case cases[] = {
      {"a plain field focused", false, true, false, false},
      {"a password field focused", true, true, false, true},
      {"a password field, not focused", true, false, false, false},
      {"a plain field with the keyboard grabbed elsewhere", false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop fake;
    fake.add_app(editor(c.password));
    // The third row has a password field that does not hold the focus, so a secure element merely
    // being there must not count.
    fake.focus(kEditorPid, c.focused ? "field" : "");
    fake.bring_to_front(kEditorPid);
    fake.set_keyboard_grabbed_elsewhere(c.grabbed);
    EXPECT_EQ(commands::secure_input_on(fake.desktop()), c.on);
  }
}

TEST(SecureInputOn, IsOffWithNothingInFrontUnlessTheKeyboardIsGrabbed) {
  FakeDesktop fake;
  // Pid 0 puts no application in front, so there is no field to ask and the grab alone decides.
  fake.bring_to_front(0);
  EXPECT_FALSE(commands::secure_input_on(fake.desktop()));
  fake.set_keyboard_grabbed_elsewhere(true);
  EXPECT_TRUE(commands::secure_input_on(fake.desktop()));
}

TEST(SecureInputOn, WithOurOwnWindowInFrontNeitherAsksOurTreeNorTakesTheKeyboardFromIt) {
  FakeDesktop fake;
  FakeApp own = editor(true);
  own.pid = 4242;
  own.bundle_id = "app.ortavo.Ortavo";
  fake.set_own_pid(own.pid);
  fake.add_app(own);
  fake.bring_to_front(own.pid);
  EXPECT_FALSE(commands::secure_input_on(fake.desktop()));
  // The result alone would not show whether the keyboard had been tried, so the fake's count of
  // probes is checked as well.
  EXPECT_EQ(fake.keyboard_grab_probes(), 0);
}

}  // namespace

TEST(SecureInputEnabled, RunsOnTheTaskPoolSoTheGtkThreadNeverWaitsOnAnotherApplicationsTree) {
  const commands::CommandSpec* spec = commands::find_command("secure_input_enabled");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->mode, commands::Mode::Async);
}

namespace {

TEST(WaylandSession, IsTakenFromEitherTheSessionTypeOrAWaylandDisplay) {
  struct Case {
    const char* session_type;
    const char* wayland_display;
    bool wayland;
  };
  // The match on the session type is case-sensitive, so "Wayland" is refused, while a display of
  // "wayland-0" wins even over a type of "x11".
  const Case cases[] = {
      {nullptr, nullptr, false},  {"x11", nullptr, false},     {"x11", "", false},
      {"tty", nullptr, false},    {"wayland", nullptr, true},  {nullptr, "wayland-0", true},
      {"x11", "wayland-0", true}, {"Wayland", nullptr, false}, {"", "", false},
  };
  for (const auto& c : cases) {
    // Building a std::string from a null pointer is undefined, so unset values get a text of their
    // own here.
    SCOPED_TRACE(std::string(c.session_type ? c.session_type : "(unset)") + " / " +
                 (c.wayland_display ? c.wayland_display : "(unset)"));
    EXPECT_EQ(platform::wayland_session(c.session_type, c.wayland_display), c.wayland);
  }
}

}  // namespace
