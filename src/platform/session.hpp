#pragma once
// Which kind of desktop session the program was started in. Under Wayland the
// program still runs, through XWayland, but other applications' input and
// keys are out of its reach, so nothing it does can work there.

namespace platform {

// Either variable may be missing; an empty value counts as missing.
bool wayland_session(const char* session_type, const char* wayland_display);

// The same, read from this process's environment.
bool in_wayland_session();

// The diagnostic line that says the session cannot work.
inline constexpr const char* kWaylandSessionLine =
    "session: this is a Wayland session, where Ortavo cannot read or paste text in other applications; "
    "it needs an X11 session (\"GNOME on Xorg\" at the login screen)";

}  // namespace platform
