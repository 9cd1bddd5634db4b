#pragma once
// The keyboard and pointer through Xlib, XKB and XTest, on a Display of our
// own. Every call takes one mutex around that Display, so any thread may call.
//
// The layout id is the XKB symbols name plus the active group ("pc+de+inet(evdev)#0"),
// so both a new keymap (setxkbmap) and a group switch change it. Key codes come
// from the active group's first level and are cached for one layout id.
//
// Posted keys go through the XTEST device, which other XTest clients share, so
// every posted press and release is also kept for a short while in a pending
// list: the raw-input listener asks take_own_injection() about each XTEST key
// event and skips those it answers true for.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "desktop/keys.hpp"

namespace desktop::x11 {

// How long a posted event waits in the pending list to be seen by the listener.
inline constexpr std::chrono::milliseconds kOwnInjectionWindow{1000};

class X11Keys final : public Keys {
public:
  // Opens the display named by DISPLAY; needs XKB and XTest. `scale` turns X
  // pixels into GDK logical pixels (GDK's window scale).
  static std::expected<std::unique_ptr<X11Keys>, std::string> start(int scale = 1);

  X11Keys(const X11Keys&) = delete;
  X11Keys& operator=(const X11Keys&) = delete;
  ~X11Keys() override;

  std::string layout_id() override;
  std::optional<KeyCode> key_code(char32_t character) override;
  std::expected<Modifiers, std::string> held_modifiers() override;
  std::expected<Point, std::string> pointer() override;
  // Control is posted by the keymap's Control_L key.
  std::expected<void, std::string> post_command_key(KeyCode key, Modifiers clear) override;
  std::expected<bool, std::string> keyboard_grabbed_elsewhere() override;
  std::expected<bool, std::string> keyboard_focus_exists() override;

  // True, once, for an event this object posted: the oldest pending entry with
  // this key and direction posted no later than `seen` and within the window
  // before it, which is then removed. Any thread.
  bool take_own_injection(KeyCode key, bool press, std::chrono::steady_clock::time_point seen);

  struct State;

private:
  explicit X11Keys(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace desktop::x11
