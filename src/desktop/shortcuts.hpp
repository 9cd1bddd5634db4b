#pragma once
// Global shortcuts: a key with modifiers taken for the whole desktop, whatever
// window has the focus. The real backend grabs it on the root window; the fake
// one records grabs and lets tests press them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

// The X11 modifier bits, so the real backend uses them as they are.
enum ShortcutModifier : std::uint32_t {
  kShortcutShift = 1U << 0,
  kShortcutControl = 1U << 2,
  kShortcutAlt = 1U << 3,
  kShortcutSuper = 1U << 6,
};

struct Accelerator {
  std::uint32_t keysym = 0;
  std::uint32_t modifiers = 0;
  std::string name;  // canonical: "Control+Alt+Shift+Super+G" in that order
  bool operator==(const Accelerator&) const = default;
};

// "CommandOrControl+Shift+G", "Ctrl+Alt+F5", "Super+space" ...: modifiers and
// one key, joined by "+". CommandOrControl is Control; Command, Meta and Super
// are Super; Option is Alt.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

enum class ShortcutState { Pressed, Released };

// Whether a key of one of the program's shortcuts is down. While it is, X
// hands the whole keyboard to the program (the grab ends when the key is let
// go): the application in front shows no focused field, and keys posted for it
// come back here. Set by the backend; read from any thread.
bool shortcut_key_held();
// `now` is on the steady clock: the moment the last held key is let go is kept,
// because the application in front takes its focus back a moment after that.
void set_shortcut_keys_held(std::size_t keys_down, std::chrono::steady_clock::time_point now);
// When the last held shortcut key was let go; none before the first release.
std::optional<std::chrono::steady_clock::time_point> shortcut_released_at();

class Shortcuts {
public:
  virtual ~Shortcuts() = default;
  // Takes the shortcut; `event` runs on the GTK thread for each press and
  // release. Fails when another program holds it.
  virtual std::expected<void, std::string> grab(const Accelerator& accelerator,
                                                std::function<void(ShortcutState)> event) = 0;
  virtual void release(const Accelerator& accelerator) = 0;
};

}  // namespace desktop
