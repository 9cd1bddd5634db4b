#pragma once
// Other applications as applications: which run, which is in front, where one
// is installed and what it is called, the machine's hardware id, opening URLs.
//
// On X11 an application's "bundle id" is its desktop-file id (without
// ".desktop") when one is found, else its WM_CLASS class.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

struct RunningApp {
  std::int32_t pid = 0;
  std::string bundle_id;            // empty when the application has none
  std::optional<std::string> name;  // its localised name, when it has one
  bool regular = true;              // a normal windowed application (not a panel, dock or desktop)
  std::uint64_t window = 0;         // its front or main window (an X window id), 0 when unknown
  bool terminal = false;            // its desktop entry files it as a terminal emulator
};

struct InstalledApp {
  std::string path;                         // the desktop file
  std::optional<std::string> display_name;  // its localised Name
  std::optional<std::string> name;          // its untranslated Name
};

class Workspace {
public:
  virtual ~Workspace() = default;
  // The application that owns the active window. Main thread.
  virtual std::optional<RunningApp> front_app() = 0;
  // Every application with a window, in the window manager's order. Main thread.
  virtual std::vector<RunningApp> running_apps() = 0;
  virtual std::int32_t own_pid() const = 0;
  // The installed application with this bundle id. Any thread.
  virtual std::optional<InstalledApp> installed_app(std::string_view bundle_id) = 0;
  // The machine's hardware id, unchanged (not trimmed); none when unreadable.
  virtual std::optional<std::string> hardware_id() = 0;
  // Opens the URL with the user's default handler; false when it could not.
  virtual bool open_url(std::string_view url) = 0;
};

}  // namespace desktop
