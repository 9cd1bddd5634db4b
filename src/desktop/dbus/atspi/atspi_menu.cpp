#include <algorithm>
#include <memory>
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

bool is_menu_entry(std::optional<unsigned> role) {
  return role == kMenuItem || role == kCheckMenuItem || role == kRadioMenuItem || role == kMenu;
}

// Titles are padded by some toolkits (GTK's accelerator labels).
std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// The menus of the first menu bar found, the application's active window's
// first (each window may have its own); none when that bar answers no menus.
std::expected<std::vector<Ref>, std::string> menus_of(AtspiAccessibility::Session& s, std::int32_t pid) {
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
      return s.children_of(**bar).value_or(std::vector<Ref>{});
    }
  }
  return std::unexpected("the application has no menu bar");
}

struct Entry {
  Ref item;
  std::optional<KeyBinding> binding;
};

// A menu's entries with their shortcuts, in order. Every question goes to the
// application before any answer is waited for: it answers them in turn, with
// no round trip between.
std::vector<Entry> entries_of(AtspiAccessibility::Session& s, const Ref& menu) {
  auto items = s.children_of(menu);
  if (!items) return {};
  std::vector<AtspiAccessibility::Session::Asked> asked;
  for (const Ref& item : *items) {
    asked.push_back({item, {kAccessible, "GetRole", nullptr, "(u)"}});
    asked.push_back({item, {kAction, "GetKeyBinding", g_variant_new("(i)", 0), "(s)"}});
  }
  const auto replies = s.call_each(asked);
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const auto& role = replies[2 * i];
    if (!role) continue;
    guint32 value = 0;
    g_variant_get(role->get(), "(u)", &value);
    if (!is_menu_entry(value)) continue;
    std::optional<KeyBinding> binding;
    if (const auto& bound = replies[2 * i + 1]) {
      const gchar* text = nullptr;
      g_variant_get(bound->get(), "(&s)", &text);
      if (text) binding = parse_key_binding(text);
    }
    entries.push_back(Entry{(*items)[i], std::move(binding)});
  }
  return entries;
}

// Walks the menu bar: `on_menu` for each menu, `on_entry` for each of its
// entries until one answers true, both on the AT-SPI thread. Each menu is a
// turn of the thread of its own, so that a question asked from another thread
// meanwhile, such as a paste's look at the focus while the Paste item is
// looked for ahead, waits for one menu, not the whole bar.
template <typename OnMenu, typename OnEntry>
std::expected<void, std::string> walk_menu_bar(AtspiAccessibility::Session& s, std::int32_t pid, OnMenu on_menu,
                                               OnEntry on_entry) {
  auto menus = s.run([&s, pid] { return menus_of(s, pid); });
  if (!menus) return std::unexpected(kNoThread);
  if (!*menus) return std::unexpected(menus->error());
  for (const Ref& menu : **menus) {
    auto done = s.run([&s, menu, on_menu, on_entry]() mutable {
      on_menu(menu);
      for (auto& entry : entries_of(s, menu))
        if (on_entry(entry)) return true;
      return false;
    });
    if (!done) return std::unexpected(kNoThread);
    if (*done) return {};
  }
  return {};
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
  // Filled on the AT-SPI thread, shared so that a step left running after its
  // caller stopped waiting still has it.
  auto menus = std::make_shared<std::vector<Menu>>();
  auto walked = walk_menu_bar(
      *session_, pid,
      [s = session_.get(), menus](const Ref& menu) {
        menus->push_back(Menu{trimmed(s->name_of(menu).value_or("")), {}});
      },
      [s = session_.get(), menus](Entry& entry) {
        menus->back().items.push_back(menu_item(*s, entry.item, std::move(entry.binding)));
        return false;
      });
  if (!walked) return std::unexpected(walked.error());
  return std::move(*menus);
}

std::expected<std::optional<MenuItem>, std::string> AtspiAccessibility::menu_item_where(
    std::int32_t pid, const std::function<bool(const KeyBinding&)>& matches) {
  // Only roles and shortcuts are read until one matches; the title and the
  // enabled state only of the item found.
  auto found = std::make_shared<std::optional<MenuItem>>();
  auto walked = walk_menu_bar(
      *session_, pid, [](const Ref&) {},
      [s = session_.get(), matches, found](Entry& entry) {
        if (!entry.binding || !matches(*entry.binding)) return false;
        *found = menu_item(*s, entry.item, std::move(entry.binding));
        return true;
      });
  if (!walked) return std::unexpected(walked.error());
  return std::move(*found);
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
