#include "desktop/fake/fake_tray.hpp"

namespace desktop::fake {

std::expected<void, std::string> FakeTray::create(TrayIcon made, const TrayMenu& first) {
  if (failure) return std::unexpected(*failure);
  icon = std::move(made);
  menu = first;
  carried = carried_menu(first);
  return {};
}

std::expected<void, std::string> FakeTray::set_menu(const std::optional<TrayMenu>& next) {
  if (failure) return std::unexpected(*failure);
  menu = next;
  carried = carried_menu(next);
  ++menus_set;
  return {};
}

std::expected<void, std::string> FakeTray::show_paused(bool now) {
  if (failure) return std::unexpected(*failure);
  paused = now;
  ++icons_set;
  return {};
}

bool FakeTray::takes_accelerator(const std::string& key) { return !refused_keys.contains(key); }

namespace {

const TrayEntry* find(const TrayMenu& entries, const std::string& id) {
  for (const auto& entry : entries) {
    if (entry.id == id && entry.kind == TrayEntry::Kind::Item) return &entry;
    if (const auto* inner = find(entry.children, id)) return inner;
  }
  return nullptr;
}

}  // namespace

// A click reaches only an item on screen that is enabled, as on a real menu.
void FakeTray::click(const std::string& id) {
  if (!icon || !menu) return;
  const TrayEntry* entry = find(*menu, id);
  if (entry && entry->enabled && icon->on_pick) icon->on_pick(id);
}

// As on the indicator: the host activates the item the icon carries as the
// target, and with no such item the click does nothing.
void FakeTray::secondary_click() {
  if (!icon) return;
  for (const auto& entry : carried)
    if (entry.kind == TrayEntry::Kind::Secondary) {
      if (icon->on_secondary) icon->on_secondary();
      return;
    }
}

const TrayImage& FakeTray::image() const { return paused ? icon->paused : icon->normal; }

}  // namespace desktop::fake
