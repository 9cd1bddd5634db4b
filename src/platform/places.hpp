#pragma once
// Whether the keyboard focus is still where a text was taken, whether the
// front application can take a paste, and its menu items found by their
// shortcuts. Worker threads: the accessibility calls are made from the
// caller's thread with the backend's time-out; the front application is
// asked for on the main thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/desktop.hpp"
#include "platform/selection.hpp"

namespace platform {

// How closely two places were compared.
enum class Level : std::uint8_t { App = 0, Window = 1, Field = 2 };

// "app", "window" or "field", as log lines say it.
std::string_view level_words(Level level);

struct Place {
  bool same = false;
  Level level = Level::App;
  // The same place at `level`, but not the selection the text was read from.
  bool selection_moved = false;
  bool operator==(const Place&) const = default;
};

// What a place check asks beyond the focus. A paste goes over the selection,
// so it must still be the one read; an undo follows a paste, which leaves none.
enum class Match : std::uint8_t { Focus, Selection };

// Compares the source's place with where `pid` has its focus now: fields for a
// text read through accessibility, else windows, else the process id alone.
// With Match::Selection, a source that saw its selection also needs that
// selection again, with the same range and text.
Place same_place_as(desktop::Accessibility& accessibility, const Source& source, std::int32_t pid, Match match);
// The same against a look at `pid`'s focus already taken with `place_query`.
using FocusNow = std::expected<desktop::AppFocus, std::string>;
Place same_place_as(desktop::Accessibility& accessibility, const Source& source, std::int32_t pid,
                    const FocusNow& focus, Match match);
// The focus look of a place check: with Match::Selection the source's
// selection is asked in the same look.
desktop::FocusQuery place_query(const Source& source, Match match);

// A look at `pid`'s focus with `query` once the application has taken it
// back: right after the toast gives the keyboard back, a panel or root pane
// holds it for a moment. Looks again, until `kFocusReturnLimit` after
// `since`, while the source named a field and no field with text is focused.
FocusNow focus_back(const desktop::Desktop& desktop, const Source& source, std::int32_t pid,
                    const desktop::FocusQuery& query, std::chrono::steady_clock::time_point since);

// The front application's process id, asked on the main thread; none when
// nothing is in front or the main thread does not answer.
std::optional<std::int32_t> front_pid(const desktop::Desktop& desktop);

// The same against whatever is in front now; nothing in front (or no answer
// from the main thread) is another application.
Place still_in_same_place(const desktop::Desktop& desktop, const Source& source, Match match);

// The front application's Paste item is enabled, or it has none and something
// there has the keyboard focus.
bool can_take_a_paste(const desktop::Desktop& desktop, std::int32_t pid);
bool can_take_a_paste(const desktop::Desktop& desktop, std::int32_t pid, const FocusNow& focus);

// A shortcut of Control with exactly this character (letters in either case);
// Control with Shift does not count.
bool binds(const desktop::KeyBinding& binding, char32_t character);

// The first item of the application's menu bar with that shortcut, in order.
std::optional<desktop::MenuItem> menu_item_for(desktop::Accessibility& accessibility, std::int32_t pid,
                                               char32_t character);

// The same, kept per application window: a kept item is asked only whether
// it is enabled now; another window, or a kept item that no longer answers,
// walks the menu bar again. Without a window nothing is kept.
std::optional<desktop::MenuItem> menu_item_in(desktop::Accessibility& accessibility, std::int32_t pid,
                                              const desktop::Element* window, char32_t character);

// Finds and keeps the Paste item of the window the source was read in, while
// the text is out being rewritten: the paste into that window then only asks
// it whether it is enabled. Nothing is asked when an item is kept for that
// window already, or when the source knows no window. Worker threads.
void look_for_paste_item(desktop::Accessibility& accessibility, const Source& source);

// True when the item took the press.
bool press(desktop::Accessibility& accessibility, const desktop::Element& item);

}  // namespace platform
