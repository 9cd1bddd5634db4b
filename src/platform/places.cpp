#include "platform/places.hpp"

#include <mutex>
#include <string>

#include "platform/on_main.hpp"

namespace platform {

namespace {

constexpr desktop::Modifiers kControlAlone{.control = true};

char32_t lower_ascii(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

// The one character of a shortcut's key name, or none for "Delete", "F5" ...
std::optional<char32_t> single_character(std::string_view key) {
  if (scalar_count(key) != 1) return std::nullopt;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(key[i]); };
  switch (key.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return std::nullopt;
  }
}

// A paragraph of the document the source's field was one of: the caret is
// still in that document, though the paste joined paragraphs into new elements.
bool in_document(desktop::Accessibility& accessibility, const desktop::Element& field,
                 const std::optional<desktop::Element>& document) {
  if (!document || accessibility.role(field) != kParagraphRole) return false;
  const auto parent = accessibility.parent(field);
  return parent && *parent == *document && accessibility.selected_range(field).has_value();
}

}  // namespace

std::string_view level_words(Level level) {
  switch (level) {
    case Level::App: return "app";
    case Level::Window: return "window";
    case Level::Field: return "field";
  }
  return "app";
}

desktop::FocusQuery place_query(const Source& source, Match match) {
  desktop::FocusQuery query{.window_title = false};
  if (match == Match::Selection && source.selection && !source.selection->marked)
    query.selection = desktop::SelectionQuestion{source.selection->element, source.selection->range};
  return query;
}

Place same_place_as(desktop::Accessibility& accessibility, const Source& source, std::int32_t pid, Match match) {
  if (source.pid != pid) return {false, Level::App};
  return same_place_as(accessibility, source, pid, accessibility.focus_of(pid, place_query(source, match)), match);
}

Place same_place_as(desktop::Accessibility& accessibility, const Source& source, std::int32_t pid,
                    const FocusNow& focus, Match match) {
  if (source.pid != pid) return {false, Level::App};
  const std::optional<desktop::Element>& field = focus ? focus->field : std::nullopt;
  std::optional<desktop::Element> window;
  if (focus && focus->window) window = focus->window->element;
  Place place{true, Level::App};
  if (source.way == Source::Way::Accessibility && source.focus.field && field)
    place = {*source.focus.field == *field || in_document(accessibility, *field, source.focus.document),
             Level::Field};
  else if (source.focus.window && window)
    place = {*source.focus.window == *window, Level::Window};
  if (!place.same || match == Match::Focus || !source.selection) return place;
  // A selection that cannot be read again counts as moved: the paste would
  // land wherever the caret is now.
  const SelectionSeen& seen = *source.selection;
  bool same_selection = false;
  if (seen.marked) {
    const auto marked = accessibility.marked_selection(seen.element);
    same_selection = marked && marked->text == seen.text;
  } else {
    const auto& now = focus ? focus->selection : std::nullopt;
    same_selection = now && now->range == seen.range && now->text == seen.text && now->ends == seen.ends;
  }
  if (!same_selection) place = {false, place.level, true};
  return place;
}

FocusNow focus_back(const desktop::Desktop& desktop, const Source& source, std::int32_t pid,
                    const desktop::FocusQuery& query, std::chrono::steady_clock::time_point since) {
  desktop::Accessibility& accessibility = desktop.accessibility;
  const auto back = [&](const FocusNow& focus) {
    // An application without a tree shows no field to wait for.
    if (!source.focus.field || !focus) return true;
    if (!focus->field) return false;
    return *focus->field == *source.focus.field || accessibility.selected_range(*focus->field).has_value();
  };
  FocusNow focus = accessibility.focus_of(pid, query);
  while (!back(focus) && desktop.clock.steady_now() - since < kFocusReturnLimit) {
    desktop.clock.sleep_for(kFocusReturnPoll);
    focus = accessibility.focus_of(pid, query);
  }
  return focus;
}

std::optional<std::int32_t> front_pid(const desktop::Desktop& desktop) {
  desktop::Workspace& workspace = desktop.workspace;
  const auto front = on_main(desktop.main, desktop.clock, [&workspace] { return workspace.front_app(); });
  if (!front || !*front) return std::nullopt;
  return (*front)->pid;
}

Place still_in_same_place(const desktop::Desktop& desktop, const Source& source, Match match) {
  const auto pid = front_pid(desktop);
  if (!pid) return {false, Level::App};
  return same_place_as(desktop.accessibility, source, *pid, match);
}

bool can_take_a_paste(const desktop::Desktop& desktop, std::int32_t pid) {
  return can_take_a_paste(desktop, pid, desktop.accessibility.focus_of(pid, {.window_title = false}));
}

bool can_take_a_paste(const desktop::Desktop& desktop, std::int32_t pid, const FocusNow& focus) {
  desktop::Accessibility& accessibility = desktop.accessibility;
  const desktop::Element* window = focus && focus->window ? &focus->window->element : nullptr;
  if (const auto paste = menu_item_in(accessibility, pid, window, U'v')) return paste->enabled.value_or(true);
  // Without a Paste item: the application's own focused element when it has a
  // tree, else whether any window has the keyboard, as a tree-less terminal does.
  if (focus) return focus->field.has_value();
  return desktop.keys.keyboard_focus_exists().value_or(false);
}

bool binds(const desktop::KeyBinding& binding, char32_t character) {
  if (binding.modifiers != kControlAlone) return false;
  const auto key = single_character(binding.key);
  return key && lower_ascii(*key) == lower_ascii(character);
}

std::optional<desktop::MenuItem> menu_item_for(desktop::Accessibility& accessibility, std::int32_t pid,
                                               char32_t character) {
  auto item = accessibility.menu_item_where(
      pid, [character](const desktop::KeyBinding& binding) { return binds(binding, character); });
  if (!item) return std::nullopt;
  return std::move(*item);
}

namespace {

// Menu items found in a window, by their shortcut's character. A menu bar
// stays as it is while its window does; only an item's enabled state moves.
struct KnownItem {
  std::uint64_t backend = 0;
  std::int32_t pid = 0;
  std::string window;
  char32_t character = 0;
  desktop::MenuItem item;
};

constexpr std::size_t kMaxKnownItems = 8;

std::mutex known_items_mutex;
std::vector<KnownItem> known_items;

std::optional<desktop::MenuItem> known_item(std::uint64_t backend, std::int32_t pid, const std::string& window,
                                            char32_t character) {
  std::lock_guard lock(known_items_mutex);
  for (const auto& k : known_items)
    if (k.backend == backend && k.pid == pid && k.window == window && k.character == character) return k.item;
  return std::nullopt;
}

void forget_items_of(std::uint64_t backend, std::int32_t pid, const std::string& window, char32_t character) {
  std::lock_guard lock(known_items_mutex);
  std::erase_if(known_items, [&](const KnownItem& k) {
    return k.backend == backend && k.pid == pid && (k.window != window || k.character == character);
  });
}

void keep_item(std::uint64_t backend, std::int32_t pid, const std::string& window, char32_t character,
               desktop::MenuItem item) {
  std::lock_guard lock(known_items_mutex);
  // A look ahead and a paste may both have searched the same window.
  std::erase_if(known_items, [&](const KnownItem& k) {
    return k.backend == backend && k.pid == pid && k.window == window && k.character == character;
  });
  if (known_items.size() >= kMaxKnownItems) known_items.erase(known_items.begin());
  known_items.push_back(KnownItem{backend, pid, window, character, std::move(item)});
}

// Walks the menu bar for the window's item, in place of whatever was kept for the application.
std::optional<desktop::MenuItem> search_and_keep(desktop::Accessibility& accessibility, std::uint64_t backend,
                                                 std::int32_t pid, const std::string& window, char32_t character) {
  forget_items_of(backend, pid, window, character);
  auto item = menu_item_for(accessibility, pid, character);
  if (item) keep_item(backend, pid, window, character, *item);
  return item;
}

}  // namespace

std::optional<desktop::MenuItem> menu_item_in(desktop::Accessibility& accessibility, std::int32_t pid,
                                              const desktop::Element* window, char32_t character) {
  if (!window) return menu_item_for(accessibility, pid, character);
  const std::string& id = window->identity();
  const std::uint64_t backend = accessibility.serial();
  if (auto known = known_item(backend, pid, id, character)) {
    if (auto enabled = accessibility.is_enabled(known->element)) {
      known->enabled = enabled;
      return known;
    }
  }
  // Gone, unanswered, or a window not met before: what was kept for the application goes.
  return search_and_keep(accessibility, backend, pid, id, character);
}

void look_for_paste_item(desktop::Accessibility& accessibility, const Source& source) {
  if (!source.focus.window) return;
  const std::string& id = source.focus.window->identity();
  const std::uint64_t backend = accessibility.serial();
  // Whether a kept item still answers is the paste's to ask, when it is used.
  if (known_item(backend, source.pid, id, U'v')) return;
  search_and_keep(accessibility, backend, source.pid, id, U'v');
}

bool press(desktop::Accessibility& accessibility, const desktop::Element& item) {
  return accessibility.press(item).has_value();
}

}  // namespace platform
