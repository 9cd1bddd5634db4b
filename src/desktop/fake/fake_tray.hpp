#pragma once
// The tray double: keeps the icon and menu as they would be on screen, counts
// how often each was set, and lets a test click an item or fail a call.

#include <optional>
#include <set>
#include <string>

#include "desktop/tray.hpp"

namespace desktop::fake {

class FakeTray final : public Tray {
public:
  std::expected<void, std::string> create(TrayIcon icon, const TrayMenu& menu) override;
  std::expected<void, std::string> set_menu(const std::optional<TrayMenu>& menu) override;
  std::expected<void, std::string> show_paused(bool paused) override;
  bool takes_accelerator(const std::string& key) override;
  bool exists() const override { return icon.has_value(); }

  // The user's clicks.
  void click(const std::string& id);
  void secondary_click();

  // The image on screen now.
  const TrayImage& image() const;

  std::optional<TrayIcon> icon;
  std::optional<TrayMenu> menu;  // none while the icon carries none
  TrayMenu carried;              // what the indicator would export for it
  bool paused = false;
  int menus_set = 0;  // set_menu calls that changed something
  int icons_set = 0;
  std::set<std::string> refused_keys;
  std::optional<std::string> failure;  // answered by every call instead
};

}  // namespace desktop::fake
