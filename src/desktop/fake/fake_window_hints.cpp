/*
 * Plays the keyboard's movements for tests. take_keyboard and give_keyboard record their argument,
 * then move holder and active only as far as the grants and returns flags allow; active_window and
 * holds_keyboard read the outcome.
 */
#include "desktop/fake/fake_window_hints.hpp"

namespace desktop::fake {

std::expected<void, std::string> FakeWindowHints::takes_focus_hints(GtkWindow* window) {
  if (failure) return std::unexpected(*failure);
  asked.push_back(window);
  return {};
}

// Our own windows have no id here: while one holds the keyboard, nothing else is active.
std::uint64_t FakeWindowHints::active_window() { return holder ? 0 : active; }

// A null window is never the holder, even while holder itself is null.
bool FakeWindowHints::holds_keyboard(GtkWindow* window) { return holder && holder == window; }

std::expected<void, std::string> FakeWindowHints::take_keyboard(GtkWindow* window, std::uint32_t time) {
  if (failure) return std::unexpected(*failure);
  taken_at.push_back(time);
  // With grants false the request still succeeds and its time is kept, but holder stays as it was.
  if (grants) holder = window;
  return {};
}

std::expected<void, std::string> FakeWindowHints::give_keyboard(std::uint64_t window) {
  if (failure) return std::unexpected(*failure);
  given_to.push_back(window);
  if (returns) {
    holder = nullptr;
    active = window;
  }
  return {};
}

}  // namespace desktop::fake
