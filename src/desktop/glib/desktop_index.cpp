/*
 * Builds lookup tables over the installed desktop files and finds the one that fits an id or a
 * window's class names. scan reads the entries from GIO and passes them to the constructor, which
 * sorts them by preference and then fills one map for each way of matching. The maps hold
 * positions in entries_, so the vector must not be reordered or shrunk afterwards. find and match
 * then only read, and return pointers into that vector.
 */
#include "desktop/glib/desktop_index.hpp"

#include <algorithm>

#include <gio/gdesktopappinfo.h>

#include "desktop/glib/handles.hpp"

namespace desktop::glib {

namespace {

constexpr std::string_view kDesktopSuffix = ".desktop";

// Touches only the letters A to Z; the bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string fold(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "org.gnome.Nautilus" gives "Nautilus", and an id without a dot is returned whole.
std::string_view last_part(std::string_view id) {
  auto dot = id.rfind('.');
  return dot == std::string_view::npos ? id : id.substr(dot + 1);
}

const DesktopEntry* look_up(const std::vector<DesktopEntry>& entries,
                            const std::map<std::string, std::size_t, std::less<>>& key, std::string_view text) {
  // Empty text matches nothing. The check is needed because an id that ends in a dot puts an empty
  // key into by_folded_last_part_.
  if (text.empty()) return nullptr;
  auto it = key.find(text);
  return it == key.end() ? nullptr : &entries[it->second];
}

}  // namespace

bool in_category(const char* categories, std::string_view category) {
  std::string_view rest = categories ? categories : "";
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    // Whole items are compared, so "Terminal" does not match "TerminalEmulator;". When no
    // semicolon is left, semi is npos and substr takes the rest, so a last item without its
    // semicolon still counts.
    if (rest.substr(0, semi) == category) return true;
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return false;
}

bool is_desktop_file_id(std::string_view id) {
  if (id.empty() || id.front() == '.' || id.find("..") != std::string_view::npos) return false;
  if (id.find_first_of("/\\") != std::string_view::npos) return false;
  // NUL and invalid UTF-8 fail here, before any character is looked at.
  if (!g_utf8_validate_len(id.data(), id.size(), nullptr)) return false;
  // Stepping by character relies on the validation above: g_utf8_next_char trusts the lead byte
  // for the length and could otherwise run past the end.
  for (const char* at = id.data(); at < id.data() + id.size(); at = g_utf8_next_char(at))
    if (g_unichar_iscntrl(g_utf8_get_char(at))) return false;
  return true;
}

DesktopIndex::DesktopIndex(std::vector<DesktopEntry> entries) : entries_(std::move(entries)) {
  // Insert in order of preference: the first entry to claim a key keeps it.
  std::stable_sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    if (a.shown != b.shown) return a.shown;
    return a.id < b.id;
  });
  // emplace leaves an existing key alone, which is what makes the sort order decide. If a hidden
  // "a" and a shown "b" share a StartupWMClass, "b" sorts first and keeps the key.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    by_id_.emplace(e.id, i);
    if (!e.startup_wm_class.empty()) by_wm_class_.emplace(e.startup_wm_class, i);
    by_folded_id_.emplace(fold(e.id), i);
    by_folded_last_part_.emplace(fold(last_part(e.id)), i);
    if (!e.name.empty()) by_folded_name_.emplace(fold(e.name), i);
  }
}

DesktopIndex DesktopIndex::scan() {
  std::vector<DesktopEntry> entries;
  GObjectListPtr all(g_app_info_get_all());
  for (GList* l = all.get(); l; l = l->next) {
    if (!G_IS_DESKTOP_APP_INFO(l->data)) continue;
    auto* info = G_DESKTOP_APP_INFO(l->data);
    const char* id = g_app_info_get_id(G_APP_INFO(info));
    if (!id) continue;
    DesktopEntry e;
    e.id = id;
    if (e.id.ends_with(kDesktopSuffix)) e.id.resize(e.id.size() - kDesktopSuffix.size());
    if (const char* wm = g_desktop_app_info_get_startup_wm_class(info)) e.startup_wm_class = wm;
    if (GFreePtr<char> name{g_desktop_app_info_get_string(info, "Name")}) e.name = name.get();
    if (const char* shown = g_app_info_get_name(G_APP_INFO(info)); shown && *shown) e.display_name = shown;
    e.shown = g_app_info_should_show(G_APP_INFO(info));
    e.terminal = in_category(g_desktop_app_info_get_categories(info), "TerminalEmulator");
    entries.push_back(std::move(e));
  }
  return DesktopIndex(std::move(entries));
}

const DesktopEntry* DesktopIndex::find(std::string_view id) const { return look_up(entries_, by_id_, id); }

const DesktopEntry* DesktopIndex::match(std::string_view instance, std::string_view wm_class) const {
  if (auto e = look_up(entries_, by_wm_class_, wm_class)) return e;
  if (auto e = look_up(entries_, by_wm_class_, instance)) return e;
  const std::string folded_class = fold(wm_class), folded_instance = fold(instance);
  // The rule is the outer loop and the text the inner one, so an instance equal to a whole id
  // beats a class that equals only the last part of another id.
  for (const Key* key : {&by_folded_id_, &by_folded_last_part_, &by_folded_name_}) {
    if (auto e = look_up(entries_, *key, folded_class)) return e;
    if (auto e = look_up(entries_, *key, folded_instance)) return e;
  }
  return nullptr;
}

}  // namespace desktop::glib
