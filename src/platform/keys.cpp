#include "platform/keys.hpp"

#include <array>
#include <chrono>

#include "common/guarded.hpp"
#include "desktop/shortcuts.hpp"
#include "diag/log.hpp"
#include "platform/on_main.hpp"

namespace platform {

namespace {

constexpr std::array<char32_t, 4> kServed = {U'a', U'c', U'v', U'z'};

void say(std::string_view line) { diag::log("native", line); }

// KEY_CODE_CACHE: one layout's entry at most; its lock is taken on the main thread only.
ortavo::Guarded<std::optional<KeyCodeEntry>>& key_code_cache() {
  static ortavo::Guarded<std::optional<KeyCodeEntry>> cache;
  return cache;
}

std::optional<desktop::KeyCode> code_in(const KeyCodeEntry& entry, char32_t character) {
  const auto found = entry.codes.find(character);
  if (found == entry.codes.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::optional<desktop::KeyCode> fallback_key_code(char32_t character) {
  switch (character) {
    case U'a': return 38;
    case U'c': return 54;
    case U'v': return 55;
    case U'z': return 52;
    default: return std::nullopt;
  }
}

std::optional<desktop::KeyCode> resolve_key_code_on_main(desktop::Keys& keys, char32_t character) {
  const std::string layout = keys.layout_id();
  auto& cache = key_code_cache();
  const auto cached =
      cache.read([&](const std::optional<KeyCodeEntry>& entry) -> std::optional<std::optional<desktop::KeyCode>> {
        if (!entry || entry->layout != layout) return std::nullopt;
        return code_in(*entry, character);
      });
  if (!cached) return std::nullopt;  // poisoned
  if (*cached) return **cached;

  // Scanned once per layout change; the backend gives the lowest code for each letter.
  KeyCodeEntry fresh{layout, {}};
  for (const char32_t served : kServed)
    if (const auto code = keys.key_code(served)) fresh.codes.emplace(served, *code);
  const auto answer = code_in(fresh, character);
  if (!cache.write([&](std::optional<KeyCodeEntry>& entry) { entry = std::move(fresh); })) return std::nullopt;
  return answer;
}

std::optional<desktop::KeyCode> key_code(const desktop::Desktop& app, char32_t character) {
  desktop::Keys* keys = &app.keys;
  const auto found =
      on_main(app.main, app.clock, [keys, character] { return resolve_key_code_on_main(*keys, character); });
  if (found && *found) return **found;
  return fallback_key_code(character);
}

bool wait_for_modifiers_released(const desktop::Desktop& app) {
  const auto deadline = app.clock.steady_now() + kModifierWaitLimit;
  for (;;) {
    const auto held = app.keys.held_modifiers();
    if (!held || !held->any()) return true;
    if (app.clock.steady_now() > deadline) {
      say("modifiers still held after " + std::to_string(kModifierWaitLimit.count()) + " ms");
      return false;
    }
    app.clock.sleep_for(kModifierPoll);
  }
}

bool post_command_key(const desktop::Desktop& app, desktop::KeyCode key) {
  // Whatever the user still holds is let go around the post: Shift+Control+V
  // is another shortcut, which most applications ignore.
  const auto posted = app.keys.post_command_key(key, desktop::Modifiers::all());
  if (!posted) {
    say("could not create the key events");
    return false;
  }
  return true;
}

void wait_for_shortcut_released(const desktop::Desktop& app) {
  // The release is seen on the GTK thread, which must not wait for itself.
  if (!desktop::shortcut_key_held() || app.main.is_current()) return;
  const auto deadline = app.clock.steady_now() + kModifierWaitLimit;
  while (desktop::shortcut_key_held()) {
    if (app.clock.steady_now() > deadline) {
      say("key: a shortcut is still held after " + std::to_string(kModifierWaitLimit.count()) + " ms");
      return;
    }
    app.clock.sleep_for(kModifierPoll);
  }
}

bool hand_the_keyboard_back(const desktop::Desktop& app, const std::function<KeyHolder()>& release) {
  // Until the user lets go of the shortcut that started this, the keyboard is
  // ours: the front application shows no focused field and keys posted for it
  // come back here.
  wait_for_shortcut_released(app);
  if (app.main.is_current()) return release() == KeyHolder::ToastGaveBack;
  const auto start = app.clock.steady_now();
  bool held = false;
  for (;;) {
    // on_main logs why the main thread did not answer.
    const auto holder = on_main(app.main, app.clock, release);
    if (!holder) {
      say("key: the main thread did not answer, posting the key anyway");
      return held;
    }
    if (*holder != KeyHolder::ToastStillKey) return held || *holder == KeyHolder::ToastGaveBack;
    held = true;
    if (app.clock.steady_now() - start >= kToastReleaseLimit) {
      say("key: the toast still has the keyboard after " + std::to_string(kToastReleaseLimit.count()) +
          " ms, posting anyway");
      return true;
    }
    app.clock.sleep_for(kToastReleasePoll);
  }
}

std::optional<KeyCodeEntry> key_code_cache_for_tests() {
  return key_code_cache()
      .read([](const std::optional<KeyCodeEntry>& entry) { return entry; })
      .value_or(std::nullopt);
}

void reset_key_code_cache_for_tests(bool poisoned) {
  auto& cache = key_code_cache();
  cache.heal_for_tests();
  cache.write([](std::optional<KeyCodeEntry>& entry) { entry.reset(); });
  if (poisoned) cache.poison();
}

}  // namespace platform
