#pragma once
// One item of a menu as the core page describes it: the action menu's items
// and the tray menu's action rows.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace menu {

struct MenuItemSpec {
  std::string id;
  std::string title;
  std::optional<std::string> key;  // a plain key, no modifiers
  std::optional<bool> enabled;
  std::optional<bool> separator;
  std::optional<std::vector<MenuItemSpec>> children;  // a submenu

  bool operator==(const MenuItemSpec&) const = default;
};

// Every key may be missing; null reads as absent for key, enabled, separator
// and children; unknown keys are ignored. A value of the wrong type fails the
// whole list with a message naming what was found.
std::expected<std::vector<MenuItemSpec>, std::string> read_items(const nlohmann::json& items);

// The payload of "ortavo://menu-pick".
struct MenuPick {
  std::string id;
};
nlohmann::ordered_json to_json(const MenuPick& pick);

}  // namespace menu
