#include <algorithm>
#include <string>

#include "desktop/dbus/atspi/atspi_session.hpp"

// Menus: the active window's menu bar, its items with their key bindings,
// and pressing one.

namespace desktop::atspi {

std::expected<std::optional<Ref>, std::string> AtspiAccessibility::Session::menu_bar_of(const Ref& window) {
  auto found = matches(window, {}, {kMenuBar}, {}, 1);
  if (!found) return std::unexpected(found.error());
  if (*found) return (*found)->empty() ? std::nullopt : std::optional<Ref>(std::move((*found)->front()));
  const std::string key = window.bus + window.path;
  if (bare_windows_.contains(key)) return std::nullopt;
  bool whole = false;
  auto walked = walk(window, {}, {kMenuBar}, 1, nullptr, &whole);
  if (!walked) return std::unexpected(walked.error());
  if (!walked->empty()) return std::move(walked->front());
  if (whole) {
    if (bare_windows_.size() >= kMaxKnownWindows) bare_windows_.clear();
    bare_windows_.insert(key);
  }
  return std::nullopt;
}

namespace {

std::optional<KeyBinding> binding_of(AtspiAccessibility::Session& s, const Ref& item) {
  auto reply = s.call(item, kAction, "GetKeyBinding", g_variant_new("(i)", 0), "(s)");
  if (!reply) return std::nullopt;
  const gchar* text = nullptr;
  g_variant_get(reply->get(), "(&s)", &text);
  return text ? parse_key_binding(text) : std::nullopt;
}

bool is_menu_entry(std::optional<unsigned> role) {
  return role == kMenuItem || role == kCheckMenuItem || role == kRadioMenuItem || role == kMenu;
}

// Titles are padded by some toolkits (GTK's accelerator labels).
std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// Walks the menu bar of the application's active window first (each window may
// have its own): `on_menu` for each menu of the first bar found, `on_item` for
// each of its entries until one answers true.
template <typename OnMenu, typename OnItem>
std::expected<void, std::string> walk_menu_bar(AtspiAccessibility::Session& s, std::int32_t pid, OnMenu on_menu,
                                               OnItem on_item) {
  auto apps = s.apps_of(pid);
  if (!apps) return std::unexpected(apps.error());
  if (apps->empty()) return std::unexpected(kNoTree);
  for (auto& app : *apps) {
    auto windows = s.children_of(app);
    if (!windows) return std::unexpected(kNoAnswer);
    std::stable_partition(windows->begin(), windows->end(), [&](const Ref& w) { return s.has_state(w, kActive); });
    for (auto& window : *windows) {
      auto bar = s.menu_bar_of(window);
      if (!bar) return std::unexpected(bar.error());
      if (!*bar) continue;
      auto menus = s.children_of(**bar);
      if (!menus) return {};
      for (auto& menu : *menus) {
        on_menu(menu);
        auto items = s.children_of(menu);
        if (!items) continue;
        for (auto& item : *items) {
          if (!is_menu_entry(s.role_of(item))) continue;
          if (on_item(item)) return {};
        }
      }
      return {};
    }
  }
  return std::unexpected("the application has no menu bar");
}

std::optional<bool> enabled_of(AtspiAccessibility::Session& s, const Ref& item) {
  auto states = s.states_of(item);
  if (!states) return std::nullopt;
  return states->has(kEnabled);
}

MenuItem menu_item(AtspiAccessibility::Session& s, const Ref& item, std::optional<KeyBinding> binding) {
  std::optional<bool> enabled = enabled_of(s, item);
  std::string title = trimmed(s.name_of(item).value_or(""));
  return MenuItem{wrap(item), std::move(title), enabled, std::move(binding)};
}

}  // namespace

std::expected<std::vector<Menu>, std::string> AtspiAccessibility::menu_bar(std::int32_t pid) {
  auto answer = session_->run([s = session_.get(), pid]() -> std::expected<std::vector<Menu>, std::string> {
    std::vector<Menu> menus;
    auto walked = walk_menu_bar(
        *s, pid,
        [&](const Ref& menu) {
          menus.push_back(Menu{trimmed(s->name_of(menu).value_or("")), {}});
        },
        [&](const Ref& item) {
          menus.back().items.push_back(menu_item(*s, item, binding_of(*s, item)));
          return false;
        });
    if (!walked) return std::unexpected(walked.error());
    return menus;
  });
  if (!answer) return std::unexpected(kNoThread);
  return std::move(*answer);
}

std::expected<std::optional<MenuItem>, std::string> AtspiAccessibility::menu_item_where(
    std::int32_t pid, const std::function<bool(const KeyBinding&)>& matches) {
  // Only the shortcut is read until one matches: a whole bar costs a few calls per item.
  auto answer =
      session_->run([s = session_.get(), pid, &matches]() -> std::expected<std::optional<MenuItem>, std::string> {
        std::optional<MenuItem> found;
        auto walked = walk_menu_bar(
            *s, pid, [](const Ref&) {},
            [&](const Ref& item) {
              auto binding = binding_of(*s, item);
              if (!binding || !matches(*binding)) return false;
              found = menu_item(*s, item, std::move(binding));
              return true;
            });
        if (!walked) return std::unexpected(walked.error());
        return found;
      });
  if (!answer) return std::unexpected(kNoThread);
  return std::move(*answer);
}

std::optional<bool> AtspiAccessibility::is_enabled(const Element& item) {
  return read_element(*session_, item,
                      [s = session_.get()](const Ref& ref) -> std::optional<bool> { return enabled_of(*s, ref); });
}

std::expected<void, std::string> AtspiAccessibility::press(const Element& item) {
  const Ref* ref = ref_of(item);
  if (!ref) return std::unexpected("not an element of this accessibility backend");
  auto answer = session_->run([s = session_.get(), ref = *ref]() -> std::expected<void, std::string> {
    if (!s->has_interface(ref, kAction).value_or(false)) return std::unexpected("the element cannot be pressed");
    if (auto states = s->states_of(ref); states && !states->has(kEnabled))
      return std::unexpected("the menu item is disabled");
    auto done = s->call(ref, kAction, "DoAction", g_variant_new("(i)", 0), "(b)");
    if (!done) return std::unexpected(kNoAnswer);
    gboolean pressed = FALSE;
    g_variant_get(done->get(), "(b)", &pressed);
    if (!pressed) return std::unexpected("the application refused the press");
    return {};
  });
  if (!answer) return std::unexpected(kNoThread);
  return std::move(*answer);
}

}  // namespace desktop::atspi
