/*
 * Detects a Wayland session from two environment values; a named Wayland display is enough even
 * when the session type says x11.
 */
#include "platform/session.hpp"

#include <cstdlib>
#include <string_view>

namespace platform {

bool wayland_session(const char* session_type, const char* wayland_display) {
  if (session_type && std::string_view(session_type) == "wayland") return true;
  return wayland_display && *wayland_display;
}

bool in_wayland_session() {
  return wayland_session(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
}

}  // namespace platform
