#pragma once
// The tray icon and its menu: an optional status line, the action rows the
// core page supplies, pause for an hour, pause or resume, settings and quit.
// The core page sends the texts; until then they are English. Picks the core
// page acts on go to it as "ortavo://tray"; settings and quit are handled here.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/guarded.hpp"
#include "config/desktop_state.hpp"
#include "desktop/tray.hpp"
#include "menu/item.hpp"

namespace shell {
class App;
}

namespace tray {

inline constexpr std::string_view kTrayEvent = "ortavo://tray";
inline constexpr std::string_view kIconId = "ortavo";
inline constexpr std::string_view kTooltip = "Ortavo";

struct TrayLabels {
  std::string settings = "Settings";
  std::string pause_hour = "Pause for 1 hour";
  std::string pause = "Pause until I resume";
  std::string resume = "Resume Ortavo";
  std::string quit = "Quit Ortavo";
  std::string paused = "Paused";

  bool operator==(const TrayLabels&) const = default;
};

// All six keys are required; the error names the first one that is missing
// or not a string. Other keys are skipped.
std::expected<TrayLabels, std::string> read_labels(const nlohmann::json& value);

struct TrayPick {
  std::string item;
  std::optional<std::string> id;  // left out of the JSON when absent
};
nlohmann::ordered_json to_json(const TrayPick& pick);

// What one build of the menu was made from.
struct MenuState {
  TrayLabels labels;
  std::string status;
  std::vector<menu::MenuItemSpec> rows;
  bool paused = false;

  bool operator==(const MenuState&) const = default;
};

// Each part under a lock of its own. A poisoned lock reads as the default and
// stores nothing.
class TrayModel {
public:
  TrayLabels labels() const;
  std::string status() const;
  std::vector<menu::MenuItemSpec> actions() const;
  // None when nothing is drawn, or through a poisoned lock.
  std::optional<MenuState> drawn() const;
  std::optional<bool> icon_drawn() const;

  void set_labels(TrayLabels labels);
  void set_status(std::string line);
  void set_actions(std::vector<menu::MenuItemSpec> rows);
  void remember_drawn(std::optional<MenuState> state);
  void remember_icon(bool paused);

  ortavo::Guarded<TrayLabels> labels_;
  ortavo::Guarded<std::optional<bool>> icon_;
  ortavo::Guarded<std::string> status_;
  ortavo::Guarded<std::vector<menu::MenuItemSpec>> rows_;
  ortavo::Guarded<std::optional<MenuState>> drawn_;
};

// Sends one event to the core window; false when it cannot get there.
using Emit = std::function<bool(std::string_view event, nlohmann::ordered_json payload)>;

// What the tray reaches.
struct Env {
  desktop::Tray& tray;
  std::shared_ptr<config::DesktopState> state;
  std::shared_ptr<TrayModel> model;
  Emit emit;
  std::function<void()> focus_settings;
  std::function<void(int status)> exit;             // stores what is pending first
  std::function<bool(std::function<void()>)> post;  // onto the main thread
  std::function<std::uint64_t()> now_ms;            // epoch milliseconds
};

// Each step of the core page's start waits on the main thread, and the start
// sends the menu's labels, rows and status line one after another: what they
// change is drawn once, when the start is over. Main thread only.
class StartHold {
public:
  void begin() { holding_ = true; }
  // Runs `draw` now, or keeps it, the latest only, for the end of the hold.
  void draw(std::function<void()> draw);
  void end();

private:
  bool holding_ = false;
  std::function<void()> owed_;
};

bool is_action_pick(std::string_view id);
desktop::TrayMenu build_menu(desktop::Tray& tray, const MenuState& state);

// `paused` is the icon drawn faded, for while the program is paused.
std::expected<void, std::string> create(const Env& env, desktop::TrayImage normal, desktop::TrayImage paused);
std::expected<void, std::string> apply(const Env& env);
void refresh(const Env& env);
void set_labels(const Env& env, TrayLabels labels);
void set_status(const Env& env, std::string line);
void set_actions(const Env& env, std::vector<menu::MenuItemSpec> rows);
void send_action(const Env& env, const std::string& id);
// A click on the item `id` of the menu.
void on_pick(const Env& env, const std::string& id);

// Logs when no tray can show the icon, now and at each change from then on.
void watch_hosts(desktop::TrayHosts& hosts, std::function<void(std::string_view line)> log);

// The program's tray: the backend, the model and the shared state kept by the app.
Env env_of(shell::App& app);
// The setup routine's step: the model registered, the icon up with its embedded art.
std::expected<void, std::string> create(shell::App& app);

}  // namespace tray
