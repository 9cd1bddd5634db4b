#pragma once
// The bodies that store the desktop configuration and report facts about the
// machine and its applications. Main thread, each answering at once, but
// secure_input_enabled, which runs on the task pool.

#include <expected>
#include <optional>
#include <string>

#include "commands/handler.hpp"
#include "desktop/desktop.hpp"
#include "platform/session.hpp"

namespace commands {

// Linux has no system-wide secure input switch: a password field focused in
// the front application, or another client holding the keyboard grab, stands
// in for it. An unanswered question counts as no.
bool secure_input_from(std::optional<bool> field_secure,
                       const std::expected<bool, std::string>& grabbed_elsewhere);

// A worker thread: it waits on the accessibility thread, at most its time-out.
bool secure_input_on(const desktop::Desktop& desktop);

Result set_desktop_config(Call& call);
Result front_app_excluded(Call& call);
Result running_apps(Call& call);
Result frontmost_app(Call& call);
Result device_install_id(Call& call);
// The window check is the caller's (the table wraps it). Runs on the task
// pool, so the GTK thread never waits on another application's tree.
Result secure_input_enabled(Call& call);
// "wayland" when the desktop session is a Wayland one, which this program,
// an X11 client there, cannot work in; else "x11".
Result session_kind(Call& call);
// Whether the desktop runs a tray that can show the icon; unknown counts as yes.
Result tray_shown(Call& call);

}  // namespace commands
