#pragma once
// The shell services for the pages: global shortcuts, launch at
// login, the clipboard writer and the URL opener.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/shortcuts.hpp"
#include "shell/context.hpp"

namespace shell {

class App;
struct Invocation;

// Sent to the registering page for each press and release:
// {"shortcut": as registered, "state": "Pressed" | "Released"}.
inline constexpr std::string_view kShortcutEvent = "shortcut://event";

class ShortcutService {
public:
  using Emit = std::function<void(const std::string& label, const nlohmann::json& payload)>;
  ShortcutService(std::shared_ptr<desktop::Shortcuts> backend, Emit emit);
  ~ShortcutService();
  ShortcutService(const ShortcutService&) = delete;
  ShortcutService& operator=(const ShortcutService&) = delete;

  std::expected<void, std::string> add(const std::string& label, const std::string& shortcut);
  // Only the page's own registration goes; one it does not hold is no error.
  std::expected<void, std::string> remove(const std::string& label, const std::string& shortcut);
  void remove_all(const std::string& label);

private:
  struct Entry {
    std::string label;
    desktop::Accelerator accelerator;
  };
  std::shared_ptr<desktop::Shortcuts> backend_;
  Emit emit_;
  std::map<std::string, Entry> entries_;  // by canonical name
};

// "$XDG_CONFIG_HOME/autostart/<identifier>.desktop".
std::filesystem::path autostart_file(std::string_view identifier);
// One Exec argument, quoted by the desktop-entry rules and escaped as a string value.
std::string desktop_exec_argument(std::string_view path);
std::string autostart_entry(const Identity& identity, std::string_view program);
// The running binary's path, also after it was replaced or removed; empty when unknown.
std::filesystem::path running_program();
// The same, from the text of the /proc/self/exe link.
std::filesystem::path running_program(std::string_view exe_link);
// What the entry starts: the program's own name where PATH finds this very
// program under it, else its path.
std::string login_program(const std::filesystem::path& running);
// An enabled entry that starts another program, or one that is missing, is
// written anew for `running`; answers what it named then, or nothing when it
// was left alone.
std::expected<std::optional<std::string>, std::string> mend_autostart(const std::filesystem::path& file,
                                                                      const Identity& identity,
                                                                      const std::filesystem::path& running);
std::expected<void, std::string> enable_autostart(const std::filesystem::path& file, std::string_view entry);
std::expected<void, std::string> disable_autostart(const std::filesystem::path& file);
// Present and not hidden.
std::expected<bool, std::string> autostart_enabled(const std::filesystem::path& file);

// Whether the window may open the URL: https only, its hosts exactly.
std::expected<void, std::string> check_open_url(const Context& context, std::string_view label,
                                                std::string_view url);

// Serves "shortcuts.*", "autostart.*", "clipboard.*" and "opener.*" after the
// permission check; false for any other operation. GTK thread.
bool serve_shell_service(App& app, std::string_view op, Invocation& inv);
// At start, before any page can call: the pages' shortcuts are taken through
// `backend` and their presses sent to the page that registered each.
void serve_shortcuts(App& app, std::shared_ptr<desktop::Shortcuts> backend);
// At start, with launch at login on, an entry left by another program or a
// moved one is mended, off the GTK thread.
void mend_launch_at_login(App& app);
// A page that (re)loads holds no shortcuts any more.
void page_started(App& app, const std::string& label);

}  // namespace shell
