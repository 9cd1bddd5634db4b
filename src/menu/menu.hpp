#pragma once
// The action menu: the core page's item tree as a pop-up menu at a point or
// at the pointer. The call returns once the menu has closed; the chosen
// item's id goes to the core page as "ortavo://menu-pick".

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/desktop_state.hpp"
#include "desktop/desktop.hpp"
#include "menu/item.hpp"

namespace shell {
class App;
}

namespace menu {

inline constexpr std::string_view kOffMainThread = "the action menu may only be opened on the main thread";
inline constexpr std::string_view kMenuPick = "ortavo://menu-pick";
inline constexpr std::string_view kPickLost = "the pick did not reach the core window: ";
// Menus nest at most this many levels deep.
inline constexpr int kMaxDepth = 3;

struct MenuEntry;

// Where a pick lands: one for the program, reused by every menu.
class MenuTarget {
public:
  // Keeps the sender's tag; without a sender nothing changes.
  void menu_pick(const MenuEntry* sender);
  std::int64_t picked() const { return picked_; }
  void reset() { picked_ = 0; }

private:
  std::int64_t picked_ = 0;  // 0: nothing picked
};

// One level of a built menu, as the desktop shows it.
struct Menu {
  std::string title;
  std::vector<MenuEntry> entries;
};

struct MenuEntry {
  bool separator = false;
  std::string title;
  bool enabled = false;
  std::int64_t tag = 0;            // 0: none
  MenuTarget* target = nullptr;    // set on the items that pick
  std::optional<std::string> key;  // shown on the item and picks it while its menu is open
  std::unique_ptr<Menu> submenu;
};

// The program keeps one in the app's state; touched on the main thread only.
struct MenuState {
  MenuTarget target;
  // True while a menu opened by show_menu is on screen.
  bool tracking = false;
};

// Which pointer releases an open menu takes for the user's. A press held
// since before the menu opened (the floating button's, say) is no click on
// the menu: its release, however late a busy machine delivers it, leaves the
// menu open, unless it lands on an item, where a press dragged onto an item
// and let go there picks it.
class OpeningPress {
public:
  // The menu saw a press: releases from here on are the user's.
  void pressed() { ended_ = true; }
  // Whether the menu lets this release pass unseen.
  bool ignores_release(bool on_item) { return !std::exchange(ended_, true) && !on_item; }

private:
  bool ended_ = false;  // the press held at the opening was let go, or a new one came
};

// One level at `depth` (0 for the top): enabled leaves with an id are tagged
// with their position in `ids`, counted from 1, in depth-first order.
std::unique_ptr<Menu> build_menu(const std::vector<MenuItemSpec>& items, MenuTarget& target,
                                 std::vector<std::string>& ids, int depth);

struct Point {
  double x = 0, y = 0;
};

// Shows menus on the desktop.
class Popup {
public:
  virtual ~Popup() = default;
  // Shows `menu` with its top-left corner at `at` (top-left global points),
  // or at the pointer; returns once it has closed, the main loop turning
  // meanwhile. A pick reaches its item's target before this returns. An
  // error says why the menu never came on screen.
  virtual std::expected<void, std::string> pop_up(const Menu& menu, std::optional<Point> at) = 0;
};

// Sends one event to the core window; an error says why it could not.
using Emit =
    std::function<std::expected<void, std::string>(std::string_view event, nlohmann::ordered_json payload)>;

struct Env {
  desktop::Desktop desktop;  // the main thread, the screens
  std::shared_ptr<config::DesktopState> state;
  MenuState& menus;
  Popup& popup;
  Emit emit;
};

// True when a menu was shown, picked from or not; false when none was,
// because one is open already, a Services request is waiting or the menu
// could not come on screen (logged).
std::expected<bool, std::string> show_menu(const Env& env, const std::vector<MenuItemSpec>& items,
                                           std::optional<double> x, std::optional<double> y);

// The program's menu: GTK on the desktop, the pick to the core window.
std::expected<bool, std::string> show_menu(shell::App& app, std::shared_ptr<config::DesktopState> state,
                                           const std::vector<MenuItemSpec>& items, std::optional<double> x,
                                           std::optional<double> y);

}  // namespace menu
