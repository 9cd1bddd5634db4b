#pragma once
// The program's icon in the desktop's tray and the menu it carries. Main
// thread, except where a comment says otherwise.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

// A symbolic icon: an SVG document in one colour on a transparent ground,
// which the panel draws in its own foreground colour. `name` ends in
// "-symbolic", which is how hosts and GTK know to recolour it.
struct TrayImage {
  std::string name;
  std::string svg;

  bool operator==(const TrayImage&) const = default;
};

struct TrayEntry {
  // Secondary: a hidden item of the backend's own, see carried_menu().
  enum class Kind { Item, Separator, Submenu, Secondary };
  Kind kind = Kind::Item;
  std::string id;
  std::string title;
  bool enabled = true;
  std::optional<std::string> key;  // an accelerator the backend accepted
  std::vector<TrayEntry> children;

  bool operator==(const TrayEntry&) const = default;
};
using TrayMenu = std::vector<TrayEntry>;

// What the icon carries for `menu`. An indicator has no click of its own for
// the icon's secondary activation: the host activates one item of the menu
// the icon carries. So every menu, the empty one of a menu-less spell too,
// ends in one hidden item that stands for that click.
inline TrayMenu carried_menu(const std::optional<TrayMenu>& menu) {
  TrayMenu carried = menu.value_or(TrayMenu{});
  carried.push_back(TrayEntry{TrayEntry::Kind::Secondary, {}, {}, true, std::nullopt, {}});
  return carried;
}

struct TrayIcon {
  std::string id;
  std::string tooltip;
  TrayImage normal;
  TrayImage paused;
  std::function<void(const std::string& id)> on_pick;  // an item was clicked
  std::function<void()> on_secondary;                  // the icon's other click
};

class Tray {
public:
  virtual ~Tray() = default;
  // Puts the icon up, drawn normal, with `menu`. Once.
  virtual std::expected<void, std::string> create(TrayIcon icon, const TrayMenu& menu) = 0;
  // None takes the menu away: the icon then opens nothing.
  virtual std::expected<void, std::string> set_menu(const std::optional<TrayMenu>& menu) = 0;
  virtual std::expected<void, std::string> show_paused(bool paused) = 0;
  // Whether an item can carry `key` as its accelerator.
  virtual bool takes_accelerator(const std::string& key) = 0;
  virtual bool exists() const = 0;
};

// Whether the desktop runs something that can show the icon: a StatusNotifier
// watcher with a registered host, or an XEmbed tray manager.
class TrayHosts {
public:
  virtual ~TrayHosts() = default;
  virtual bool present() const = 0;
  // `changed` runs after each change of present() from now on.
  virtual void watch(std::function<void(bool present)> changed) = 0;
};

// Present while either of the two is: one desktop may offer both kinds of host.
std::unique_ptr<TrayHosts> either_tray_hosts(std::unique_ptr<TrayHosts> first, std::unique_ptr<TrayHosts> second);

}  // namespace desktop
