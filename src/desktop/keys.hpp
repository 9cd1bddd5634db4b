#pragma once
// The keyboard and pointer as the copy, paste and undo shortcuts need them:
// which key types a letter, what the user holds, where the pointer is, and
// posting Control+key into whatever has the keyboard focus.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace desktop {

// A hardware key code as the display server numbers keys (8-255 on X11).
using KeyCode = std::uint16_t;

// Caps Lock and Num Lock are not modifiers here: they never hold a shortcut back.
struct Modifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool super = false;

  bool any() const { return shift || control || alt || super; }
  static constexpr Modifiers all() { return {true, true, true, true}; }
  bool operator==(const Modifiers&) const = default;
};

// Top-left global coordinates, GDK logical pixels (as Screens and Accessibility).
struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

class Keys {
public:
  virtual ~Keys() = default;

  // Names the active layout and group; it changes when the user switches
  // layouts, so a cache of key codes keyed by it stays right. Main thread.
  virtual std::string layout_id() = 0;

  // The lowest key code that types `character` (lower case) without modifiers
  // in the active group; none when the layout has no such key. Main thread.
  virtual std::optional<KeyCode> key_code(char32_t character) = 0;

  // The modifiers held right now anywhere in the session. Any thread.
  virtual std::expected<Modifiers, std::string> held_modifiers() = 0;

  // Where the pointer is right now. Any thread.
  virtual std::expected<Point, std::string> pointer() = 0;

  // Posts Control down, key down, key up, Control up to the focused window,
  // each marked as this program's own injection so that InputSource reports
  // them as such. The keys the user holds for the modifiers in `clear` are let
  // go first and pressed again after, so that the shortcut is Control+key
  // alone; those events are marked as ours too. Any thread.
  virtual std::expected<void, std::string> post_command_key(KeyCode key, Modifiers clear) = 0;

  // True when another client holds the keyboard grab (secure input elsewhere),
  // so posted and global shortcuts cannot reach their targets. Main thread.
  virtual std::expected<bool, std::string> keyboard_grabbed_elsewhere() = 0;

  // True when some window holds the keyboard focus, so that a posted key has
  // somewhere to go. Any thread.
  virtual std::expected<bool, std::string> keyboard_focus_exists() = 0;
};

}  // namespace desktop
