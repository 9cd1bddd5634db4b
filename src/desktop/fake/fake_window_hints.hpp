#pragma once
// The window hints double: remembers the windows it was asked about, and
// answers a failure when a test sets one. The keyboard moves as the test says:
// a window asked for takes it when `grants`, a window given it takes it when
// `returns`.

#include <cstdint>
#include <optional>
#include <vector>

#include "desktop/window_hints.hpp"

namespace desktop::fake {

class FakeWindowHints final : public WindowHints {
public:
  std::expected<void, std::string> takes_focus_hints(GtkWindow* window) override;
  std::uint64_t active_window() override;
  bool holds_keyboard(GtkWindow* window) override;
  std::uint32_t server_time(GtkWindow*) override { return now; }
  std::expected<void, std::string> take_keyboard(GtkWindow* window, std::uint32_t time) override;
  std::expected<void, std::string> give_keyboard(std::uint64_t window) override;
  void ask_frame_extents(GtkWindow* window) override { extents_asked.push_back(window); }
  std::optional<Insets> frame_extents(GtkWindow*) override { return extents; }

  std::vector<GtkWindow*> asked;       // in the order of the questions
  std::optional<std::string> failure;  // answered instead, with nothing remembered

  std::uint64_t active = 0;     // another application's window, while ours holds nothing
  GtkWindow* holder = nullptr;  // our window with the keyboard, if any
  bool grants = true;
  bool returns = true;
  std::uint32_t now = 0;                // the window system's clock
  std::vector<std::uint32_t> taken_at;  // the times of the requests for the keyboard
  std::vector<std::uint64_t> given_to;  // the windows it was given back to
  std::vector<GtkWindow*> extents_asked;
  std::optional<Insets> extents;  // the window manager's frame, once it said
};

}  // namespace desktop::fake
