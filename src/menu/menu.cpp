/*
 * Builds a menu tree from the item specs, shows it and reports the pick. Entries carry only a
 * number; the ids list filled during the build turns that number back into an id once pop_up has
 * returned. The shared MenuTarget holds the number in between, so it is reset around each menu.
 */
#include "menu/menu.hpp"

#include "diag/log.hpp"

namespace menu {

void MenuTarget::menu_pick(const MenuEntry* sender) {
  if (sender) picked_ = sender->tag;
}

std::unique_ptr<Menu> build_menu(const std::vector<MenuItemSpec>& items, MenuTarget& target,
                                 std::vector<std::string>& ids, int depth) {
  auto menu = std::make_unique<Menu>();
  for (const MenuItemSpec& item : items) {
    MenuEntry entry;
    // The separator flag wins: title, id and children of such an item are ignored.
    if (item.separator.value_or(false)) {
      entry.separator = true;
    } else if (item.children) {
      entry.title = item.title;
      entry.enabled = item.enabled.value_or(true);
      // Depths 0, 1 and 2 get built. An item with children at depth 2 keeps its title but has no
      // submenu, tag or target.
      if (depth + 1 < kMaxDepth) {
        entry.submenu = build_menu(*item.children, target, ids, depth + 1);
        entry.submenu->title = item.title;
      }
    } else {
      entry.title = item.title;
      entry.enabled = item.enabled.value_or(true) && !item.id.empty();
      if (entry.enabled) {
        ids.push_back(item.id);
        // Taken after the push, so the first leaf gets 1 and 0 stays free for no pick. The
        // recursion shares ids, which keeps tags unique across submenus.
        entry.tag = static_cast<std::int64_t>(ids.size());
        entry.target = &target;
        entry.key = item.key;
      }
    }
    menu->entries.push_back(std::move(entry));
  }
  return menu;
}

namespace {

// Cleared on every way out, so a failing emit still lets the next menu open.
struct Tracking {
  MenuState& menus;
  ~Tracking() { menus.tracking = false; }
};

}  // namespace

std::expected<bool, std::string> show_menu(const Env& env, const std::vector<MenuItemSpec>& items,
                                           std::optional<double> x, std::optional<double> y) {
  if (!env.desktop.main.is_current()) return std::unexpected(std::string(kOffMainThread));
  if (env.state->quiet.load(std::memory_order_relaxed)) return false;
  // A second call arrives through the events handled while the first menu is open.
  if (std::exchange(env.menus.tracking, true)) return false;
  // Created only after the check above, so a refused second call cannot clear the flag of the menu
  // still open.
  Tracking tracking{env.menus};

  MenuTarget& target = env.menus.target;
  target.reset();
  std::vector<std::string> ids;
  auto menu = build_menu(items, target, ids, 0);

  std::optional<Point> at;
  if (x && y && !env.desktop.screens.screens().empty()) at = Point{*x, *y};
  if (auto shown = env.popup.pop_up(*menu, at); !shown) {
    diag::log("native", "menu: the action menu did not open: " + shown.error());
    return false;
  }

  const std::int64_t tag = target.picked();
  target.reset();
  // Tag 2 means ids[1]; tag 0, a menu closed without a pick, sends nothing and still returns true.
  if (tag >= 1 && static_cast<std::size_t>(tag) <= ids.size()) {
    auto sent = env.emit(kMenuPick, to_json(MenuPick{ids[static_cast<std::size_t>(tag) - 1]}));
    if (!sent) return std::unexpected(std::string(kPickLost) + sent.error());
  }
  return true;
}

}  // namespace menu
