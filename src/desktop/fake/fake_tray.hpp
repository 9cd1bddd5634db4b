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

// A tray host that a test starts and stops.
class FakeTrayHosts final : public TrayHosts {
public:
  bool present() const override { return here; }
  void watch(std::function<void(bool)> changed) override { on_change = std::move(changed); }

  void set(bool now) {
    if (now == here) return;
    here = now;
    if (on_change) on_change(now);
  }

  bool here = true;
  std::function<void(bool)> on_change;
};

}  // namespace desktop::fake
