#pragma once
// Window hints on X11, through GDK's X11 backend and EWMH.

#include <map>

#include "desktop/window_hints.hpp"

namespace desktop::x11 {

class X11WindowHints final : public WindowHints {
public:
  std::expected<void, std::string> takes_focus_hints(GtkWindow* window) override;
  std::uint64_t active_window() override;
  bool holds_keyboard(GtkWindow* window) override;
  std::uint32_t server_time(GtkWindow* window) override;
  std::expected<void, std::string> take_keyboard(GtkWindow* window, std::uint32_t time) override;
  std::expected<void, std::string> give_keyboard(std::uint64_t window) override;
  void ask_frame_extents(GtkWindow* window) override;
  std::optional<Insets> frame_extents(GtkWindow* window) override;

private:
  // The frames the window manager last named, by X window: on a hide some
  // (openbox) name an empty one until the window is shown again.
  std::map<unsigned long, Insets> frames_;
};

}  // namespace desktop::x11
