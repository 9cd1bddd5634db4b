/*
 * Turns the JSON description of a menu into a tree of MenuItemSpec values, and a pick back into
 * JSON. read_list and read_item call each other, one level of the tree per round, and the first
 * error at any depth travels up unchanged and discards everything read so far.
 */
#include "menu/item.hpp"

#include "common/json_read.hpp"

namespace menu {

namespace {

namespace jr = ortavo::json_read;
using json = nlohmann::json;

std::expected<MenuItemSpec, std::string> read_item(const json& v);

std::expected<std::vector<MenuItemSpec>, std::string> read_list(const json& v) {
  if (!v.is_array()) return std::unexpected(jr::invalid_type(v, "a sequence"));
  std::vector<MenuItemSpec> out;
  out.reserve(v.size());
  for (const json& item : v) {
    auto read = read_item(item);
    if (!read) return std::unexpected(read.error());
    out.push_back(std::move(*read));
  }
  return out;
}

// A key present and not null, read by `read`; absent otherwise.
template <typename T, typename Read>
std::expected<std::optional<T>, std::string> optional(const json& object, const char* key, Read read) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<T>{};
  auto value = read(*it);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

// Unlike optional, this hands a null to jr::string instead of treating it as missing. A missing id
// becomes an empty one, which build_menu later shows as a disabled item.
std::expected<std::string, std::string> text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::string();
  return jr::string(*it);
}

std::expected<MenuItemSpec, std::string> read_item(const json& v) {
  if (!v.is_object()) return std::unexpected(jr::invalid_type(v, "struct MenuItemSpec"));
  MenuItemSpec item;
  // The reading order decides which message comes out: with both id and title malformed, only the
  // id is reported.
  auto id = text(v, "id");
  if (!id) return std::unexpected(id.error());
  auto title = text(v, "title");
  if (!title) return std::unexpected(title.error());
  auto key = optional<std::string>(v, "key", jr::string);
  if (!key) return std::unexpected(key.error());
  auto enabled = optional<bool>(v, "enabled", jr::boolean);
  if (!enabled) return std::unexpected(enabled.error());
  auto separator = optional<bool>(v, "separator", jr::boolean);
  if (!separator) return std::unexpected(separator.error());
  // An empty array still sets children, so build_menu makes a submenu without entries; a missing
  // or null value leaves a plain item.
  auto children = optional<std::vector<MenuItemSpec>>(v, "children", read_list);
  if (!children) return std::unexpected(children.error());
  item.id = std::move(*id);
  item.title = std::move(*title);
  item.key = std::move(*key);
  item.enabled = *enabled;
  item.separator = *separator;
  item.children = std::move(*children);
  return item;
}

}  // namespace

std::expected<std::vector<MenuItemSpec>, std::string> read_items(const json& items) { return read_list(items); }

// The nested braces make an object, not an array: the id "open" gives {"id":"open"}.
nlohmann::ordered_json to_json(const MenuPick& pick) { return {{"id", pick.id}}; }

}  // namespace menu
