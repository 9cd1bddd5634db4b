#pragma once
// Window hints on X11, through GDK's X11 backend.

#include "desktop/window_hints.hpp"

namespace desktop::x11 {

class X11WindowHints final : public WindowHints {
public:
  std::expected<void, std::string> takes_focus_hints(GtkWindow* window) override;
};

}  // namespace desktop::x11
