#pragma once
// Other applications as applications: which run, which is in front, their
// names, whether the user excluded them; and the install identifier.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/exclusions.hpp"
#include "desktop/desktop.hpp"

namespace platform {

struct AppInfo {
  std::string bundle_id;
  std::string name;       // falls back to the bundle id
  bool terminal = false;  // filed as a terminal emulator; not part of the JSON form
  bool operator==(const AppInfo&) const = default;
};
nlohmann::json to_json(const AppInfo& app);

struct AppName {
  std::string name;
  bool operator==(const AppName&) const = default;
};

inline constexpr std::size_t kMaxAppNames = 200;

std::vector<AppInfo> running_apps(const desktop::Desktop& desktop);
std::optional<AppInfo> frontmost_app(const desktop::Desktop& desktop);

// Why nothing is done in the front application: it is on the list, or it is
// a terminal, which takes Control+C, V and Z as signals whatever the list says.
enum class Exclusion { None, Listed, Terminal };
Exclusion front_app_excluded(const desktop::Desktop& desktop, const config::Exclusions& patterns);

// Display names for bundle ids; null for an id with no installed application.
std::map<std::string, std::optional<AppName>> app_names(desktop::Workspace& workspace,
                                                        std::span<const std::string> bundle_ids);

// 36 characters shaped like a version-4 UUID, from the hardware id and an
// optional nonce; the same input always gives the same identifier.
std::string install_id_from(std::string_view hardware_id, std::optional<std::string_view> nonce);

// Switches accessibility on for the session and opens the desktop's
// accessibility settings when it has some.
void ax_prompt(desktop::Accessibility& accessibility);

}  // namespace platform

namespace platform {

// Main thread only: the front application's pid and its AppInfo.
std::optional<std::pair<std::int32_t, AppInfo>> frontmost_on_main(desktop::Workspace& workspace);
std::optional<AppInfo> app_info(const desktop::RunningApp& app);
std::optional<std::string> bundle_display_name(const desktop::InstalledApp& app);
// Logs "ortavo stays quiet in {bundle id}" on a match.
bool is_quiet_in(const AppInfo& app, const config::Exclusions& patterns);
// The accessible role of a terminal's screen, as VTE terminals give it.
inline constexpr std::string_view kTerminalRole = "terminal";
// Logs "ortavo stays out of {bundle id}: it is a terminal".
void say_terminal(const AppInfo& app);

// The machine's hardware id, read once per process; none when unreadable.
std::optional<std::string> hardware_id(desktop::Workspace& workspace);
std::optional<std::string> read_hardware_id(desktop::Workspace& workspace);

// For tests: forget what the name cache holds, or make its lock fail.
void reset_app_name_cache_for_tests(bool poisoned = false);

}  // namespace platform
