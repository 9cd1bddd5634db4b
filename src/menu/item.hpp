#pragma once
// One item of a menu the core page describes: the action menu's entries and
// the tray menu's action rows.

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
  std::optional<std::vector<MenuItemSpec>> children;

  bool operator==(const MenuItemSpec&) const = default;
};

// Every key may be missing and unknown keys are skipped; null reads as absent
// except for id and title. A value of the wrong type fails the whole list.
std::expected<std::vector<MenuItemSpec>, std::string> read_items(const nlohmann::json& value);

}  // namespace menu
