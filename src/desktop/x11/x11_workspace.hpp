#pragma once
// Applications on an X11 desktop through EWMH, named by their desktop files.
//
// The front application owns _NET_ACTIVE_WINDOW; the running ones are the
// owners of _NET_CLIENT_LIST, one entry per window in that order. A window is
// regular when a taskbar would list it: its _NET_WM_WINDOW_TYPE is absent,
// normal or dialog, and its _NET_WM_STATE lacks skip-taskbar. Docks, desktops,
// menus and floating panels (ours among them) are not applications to pick.
//
// Bundle id: the _GTK_APPLICATION_ID when a desktop file has that id, else the
// desktop file that the WM_CLASS matches (DesktopIndex::match), else the
// WM_CLASS class. The name is the desktop file's localised Name; none without
// a desktop file.

#include <chrono>
#include <optional>

#include "desktop/glib/desktop_index.hpp"
#include "desktop/workspace.hpp"

namespace desktop::x11 {

namespace detail {
struct WindowFacts;
}

class X11Workspace final : public Workspace {
public:
  // Main thread: reads X through GDK's default display, none when it is not X11.
  std::optional<RunningApp> front_app() override;
  std::vector<RunningApp> running_apps() override;

  std::int32_t own_pid() const override;
  // Any thread; none for a text that cannot be a desktop-file id.
  std::optional<InstalledApp> installed_app(std::string_view bundle_id) override;
  // Any thread.
  std::optional<std::string> hardware_id() override;
  // Any thread.
  bool open_url(std::string_view url) override;

private:
  struct Identity {
    std::string bundle_id;
    std::optional<std::string> name;
    bool terminal = false;
  };
  Identity identify(std::string_view gtk_id, std::string_view instance, std::string_view wm_class);
  RunningApp describe(const detail::WindowFacts& facts, std::uint64_t window);

  // A miss rescans the desktop files, at most once per interval: new installs
  // show up, windows without a desktop file cost no scan per call.
  template <typename Find>
  const glib::DesktopEntry* look_up(Find&& find);

  // Main thread only.
  std::optional<glib::DesktopIndex> index_;
  std::chrono::steady_clock::time_point scanned_at_;
};

}  // namespace desktop::x11
