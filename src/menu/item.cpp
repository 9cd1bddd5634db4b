#include "menu/item.hpp"

#include "common/json_read.hpp"

namespace menu {

namespace {

namespace jr = ortavo::json_read;
using json = nlohmann::json;

std::expected<MenuItemSpec, std::string> read_item(const json& value);

template <typename T, typename Read>
std::expected<void, std::string> read_optional(const json& object, const char* key, std::optional<T>& out,
                                               Read read) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  auto r = read(*it);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

std::expected<void, std::string> read_text(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  auto r = jr::string(*it);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

std::expected<MenuItemSpec, std::string> read_item(const json& value) {
  if (!value.is_object()) return std::unexpected(jr::invalid_type(value, "struct MenuItemSpec"));
  MenuItemSpec item;
  if (auto ok = read_text(value, "id", item.id); !ok) return std::unexpected(ok.error());
  if (auto ok = read_text(value, "title", item.title); !ok) return std::unexpected(ok.error());
  if (auto ok = read_optional(value, "key", item.key, jr::string); !ok) return std::unexpected(ok.error());
  if (auto ok = read_optional(value, "enabled", item.enabled, jr::boolean); !ok)
    return std::unexpected(ok.error());
  if (auto ok = read_optional(value, "separator", item.separator, jr::boolean); !ok)
    return std::unexpected(ok.error());
  if (auto ok = read_optional(value, "children", item.children, [](const json& v) { return read_items(v); });
      !ok)
    return std::unexpected(ok.error());
  return item;
}

}  // namespace

std::expected<std::vector<MenuItemSpec>, std::string> read_items(const json& value) {
  if (!value.is_array()) return std::unexpected(jr::invalid_type(value, "a sequence"));
  std::vector<MenuItemSpec> items;
  items.reserve(value.size());
  for (const auto& entry : value) {
    auto item = read_item(entry);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace menu
