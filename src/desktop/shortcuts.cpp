/*
 * Turns accelerator text into the keysym, modifier bits and canonical name of a shortcut, and
 * keeps the process-wide record of shortcut keys being down. Parsing splits the text, maps the key
 * to its X name, then asks GDK for the keysym; a failed split or an unknown key ends it with an
 * error. The record is two atomics, so threads may read it while another sets it.
 */
#include "desktop/shortcuts.hpp"

#include <gdk/gdk.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "desktop/accelerator.hpp"

namespace desktop {

namespace {

std::atomic<std::size_t> g_shortcut_keys_down{0};
// Nanoseconds on the steady clock; kNever before the first release.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> g_shortcut_released_ns{kNever};

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Key names as accelerators write them, mapped to the keysym names of X.
std::string keysym_name(std::string_view key) {
  static const std::array<std::pair<std::string_view, std::string_view>, 16> kNames = {{
      {"space", "space"},
      {"enter", "Return"},
      {"return", "Return"},
      {"tab", "Tab"},
      {"esc", "Escape"},
      {"escape", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
  }};
  std::string k = lower(key);
  // The table has a fixed size of 16 and each row is taken, so this name is matched apart; a new
  // row needs a larger size.
  if (k == "right") return "Right";
  for (auto [name, sym] : kNames)
    if (name == k) return std::string(sym);
  if (key.size() == 1) return k;
  // F1 ... F24 and any other X keysym name as it is.
  if ((k[0] == 'f') && k.size() <= 3 && std::all_of(k.begin() + 1, k.end(), ::isdigit)) return "F" + k.substr(1);
  // Keeps the caller's case, because X keysym names are case-sensitive.
  return std::string(key);
}

std::string key_label(std::string_view key, std::string_view sym) {
  if (key.size() == 1) return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
  return std::string(sym);
}

}  // namespace

bool shortcut_key_held() { return g_shortcut_keys_down.load() > 0; }

void set_shortcut_keys_held(std::size_t keys_down, std::chrono::steady_clock::time_point now) {
  // exchange hands back the old count, so only the step from held to none stamps the time: counts
  // of 2, 1, 0 stamp once, at the 0, and a repeated 0 keeps the earlier time.
  const std::size_t before = g_shortcut_keys_down.exchange(keys_down);
  if (before > 0 && keys_down == 0)
    g_shortcut_released_ns.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

std::optional<std::chrono::steady_clock::time_point> shortcut_released_at() {
  const std::int64_t ns = g_shortcut_released_ns.load();
  if (ns == kNever) return std::nullopt;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  auto split = split_accelerator(text, AcceleratorWords::Settings);
  if (!split) return std::unexpected(split.error());
  const std::string whole(text);
  const std::string_view key = split->key;
  Accelerator acc;
  const Modifiers& mods = split->modifiers;
  acc.modifiers = (mods.shift ? kShortcutShift : 0U) | (mods.control ? kShortcutControl : 0U) |
                  (mods.alt ? kShortcutAlt : 0U) | (mods.super ? kShortcutSuper : 0U);
  const std::string sym = keysym_name(key);
  // A single character goes by its code, since the X name of a sign such as "," is a word.
  const guint keyval = key.size() == 1 ? gdk_unicode_to_keyval(static_cast<unsigned char>(sym[0]))
                                       : gdk_keyval_from_name(sym.c_str());
  // GDK answers VoidSymbol for a name it does not know, and sets bit 24 on a character without a
  // keysym of its own.
  if (keyval == GDK_KEY_VoidSymbol || keyval == 0 || (keyval & 0x01000000))
    return std::unexpected("the shortcut " + whole + " has an unknown key " + std::string(key));
  acc.keysym = gdk_keyval_to_lower(keyval);
  // The order is fixed here, so "Shift+Ctrl+g" and "Ctrl+Shift+G" both become "Control+Shift+G"
  // and compare equal.
  for (auto [bit, name] : {std::pair{kShortcutControl, "Control"}, std::pair{kShortcutAlt, "Alt"},
                           std::pair{kShortcutShift, "Shift"}, std::pair{kShortcutSuper, "Super"}})
    if (acc.modifiers & bit) acc.name += std::string(name) + "+";
  acc.name += key_label(key, sym);
  return acc;
}

}  // namespace desktop
