#pragma once
// The key presses behind copy, paste and undo: which key types a letter in the
// user's layout (with fixed fallbacks), waiting for the user to let go of the
// modifiers, and posting Control+key marked as our own.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "desktop/desktop.hpp"
#include "platform/key_holder.hpp"

namespace platform {

inline constexpr std::chrono::milliseconds kModifierWaitLimit{1500};
inline constexpr std::chrono::milliseconds kModifierPoll{20};

// The evdev codes of a US keyboard, for when the layout has no such letter:
// a 38, c 54, v 55, z 52. None for any other character.
std::optional<desktop::KeyCode> fallback_key_code(char32_t character);

// One layout's codes for the served letters a, c, v and z.
struct KeyCodeEntry {
  std::string layout;  // empty when the layout names itself with nothing
  std::map<char32_t, desktop::KeyCode> codes;
};

// Any thread: the layout's code looked up on the main thread, else the fallback.
std::optional<desktop::KeyCode> key_code(const desktop::Desktop& app, char32_t character);

// Main thread only: the code from the cache, refilled when the layout changed.
// A poisoned cache answers none.
std::optional<desktop::KeyCode> resolve_key_code_on_main(desktop::Keys& keys, char32_t character);

// True once none of Shift, Control, Alt and Super is held; false (with a line)
// after the limit. A keyboard state that cannot be read counts as released.
bool wait_for_modifiers_released(const desktop::Desktop& app);
// Waits, at most as long as for the modifiers, until no shortcut of ours is down.
void wait_for_shortcut_released(const desktop::Desktop& app);

// Posts Control+key alone, with any modifier the user still holds let go
// around it and held again after; false (with a line) when nothing was posted.
bool post_command_key(const desktop::Desktop& app, desktop::KeyCode key);

inline constexpr std::chrono::milliseconds kToastReleaseLimit{300};
inline constexpr std::chrono::milliseconds kToastReleasePoll{10};

// Asks the toast to give the keyboard back (once on the main thread; off it,
// every 10 ms through the main thread while the toast still has it, for 300 ms
// at most). Returns either way, with a line when it gave up; true when the
// toast had the keyboard and gave it back.
// `release` is panels::release_key_window for the program's own panel.
bool hand_the_keyboard_back(const desktop::Desktop& app, const std::function<KeyHolder()>& release);

// For tests: the cached entry, and emptying (or poisoning) the cache.
std::optional<KeyCodeEntry> key_code_cache_for_tests();
void reset_key_code_cache_for_tests(bool poisoned = false);

}  // namespace platform
