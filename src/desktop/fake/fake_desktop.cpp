/*
 * Simulates a desktop in memory, so that code written against the desktop interfaces can be driven
 * on a fake clock. One World holds applications, clipboard, keyboard, input queue and screens
 * under a single mutex, and the seam classes answer each interface from it. FakeDesktop's setters
 * change the World, `desktop()` hands out the seams, and the getters read back what the driven
 * code did. Posted keys and pressed menu items meet in `act`, which copies, pastes or undoes in a
 * fake application. `settle` and `run_for` let timers and posted tasks run.
 */
#include "desktop/fake/fake_desktop.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

namespace desktop::fake {

namespace {

using std::chrono::milliseconds;

constexpr KeyCode kControlKey = 37;  // Control_L under evdev
constexpr KeyCode kShiftKey = 50;
constexpr KeyCode kAltKey = 64;
constexpr KeyCode kSuperKey = 133;

// Counts characters by skipping UTF-8 continuation bytes: "ö" is 0xC3 0xB6, and just the 0xC3
// counts. Selections and offsets in the fake are in these characters, not in bytes.
std::int64_t char_count(std::string_view text) {
  return std::count_if(text.begin(), text.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// The byte offset of character `index`, clamped to the text.
std::size_t byte_at(std::string_view text, std::int64_t index) {
  // In "aöb", index 2 gives byte 3: 'a' is counted at 0 and 0xC3 at 1, 0xB6 at 2 is skipped, and
  // 'b' matches. An index that is never met, past the end or negative, gives the text's size.
  std::size_t at = 0;
  for (std::int64_t seen = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (seen++ == index) return at;
  }
  return text.size();
}

std::string chars(std::string_view text, TextRange range) {
  // For "aöb" and the range {1, 1} the offsets are 1 and 3, so both bytes of "ö" come out. A range
  // that runs past the end gives what there is.
  const auto from = byte_at(text, range.start);
  return std::string(text.substr(from, byte_at(text, range.start + range.length) - from));
}

TextRange clamped(std::string_view text, TextRange range) {
  const auto size = char_count(text);
  // The start is fitted first because the longest length allowed depends on it: in a text of 5
  // characters {3, 9} becomes {3, 2}, and {8, 1} becomes {5, 0}.
  range.start = std::clamp<std::int64_t>(range.start, 0, size);
  range.length = std::clamp<std::int64_t>(range.length, 0, size - range.start);
  return range;
}

// Pairs the nth letter with the nth code, so there may be no more letters than codes; the layouts
// below have 27 of each. The letters are UTF-32, which makes "ö" or a Cyrillic letter one step of
// the loop.
FakeLayout layout(std::string id, std::u32string_view letters, const std::vector<KeyCode>& codes) {
  FakeLayout made{std::move(id), {}};
  for (std::size_t i = 0; i < letters.size(); ++i) made.keys[codes[i]] = letters[i];
  return made;
}

// The evdev codes of the three letter rows, left to right.
const std::vector<KeyCode> kLetterRows = {24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 38, 39, 40, 41,
                                          42, 43, 44, 45, 46, 47, 52, 53, 54, 55, 56, 57, 58};

// Counts itself in the desktop's live-element tally for as long as it lives.
struct FakeNative final : Element::Native {
  FakeNative(std::int32_t pid, std::string kind, std::string name, std::shared_ptr<std::atomic<std::size_t>> live)
      : pid(pid), kind(std::move(kind)), name(std::move(name)), live(std::move(live)) {
    // The parameter of the same name has been moved from and is empty by now, so the member has to
    // be named through `this`.
    ++*this->live;
  }
  // The tally is shared rather than part of the World, so an element kept after the desktop has
  // gone can still count itself out.
  ~FakeNative() override { --*live; }

  // Process id, kind and name are enough to look the thing up again. A handle never points into
  // the World's lists, so it survives an application being replaced and simply finds nothing once
  // its field is gone.
  std::int32_t pid;
  std::string kind;  // "field", "window" or "menu"
  std::string name;  // a field's name, a window id, "Menu/Item"
  std::shared_ptr<std::atomic<std::size_t>> live;
};

}  // namespace

// The titles have to stay exactly "Copy", "Paste" and "Undo", since `act` chooses what to do by
// them.
FakeMenu edit_menu() {
  const auto control = [](std::string key) { return KeyBinding{std::move(key), Modifiers{.control = true}}; };
  return FakeMenu{"Edit",
                  {FakeMenuItem{"Copy", true, control("c")}, FakeMenuItem{"Paste", true, control("v")},
                   FakeMenuItem{"Undo", true, control("z")}}};
}

FakeLayout us_layout() {
  return layout("us",
                U"qwertyuiop"
                U"asdfghjkl;"
                U"zxcvbnm",
                kLetterRows);
}
// Y and Z trade places against the US layout: code 29 types 'z' here and 'y' there, and code 52
// the reverse. Code that takes key positions for letters shows itself under this layout.
FakeLayout german_layout() {
  return layout("de",
                U"qwertzuiop"
                U"asdfghjklö"
                U"yxcvbnm",
                kLetterRows);
}
// Here 'z' is on code 25, 'm' on 47, and code 58 types a comma.
FakeLayout french_layout() {
  return layout("fr",
                U"azertyuiop"
                U"qsdfghjklm"
                U"wxcvbn,",
                kLetterRows);
}
// Has no Latin letters, so `key_code` finds no key for 'c', 'v' or 'z', and a posted key never
// counts as Copy, Paste or Undo. The letter on code 54 looks like a 'c' but is another character.
FakeLayout russian_layout() {
  return layout("ru",
                U"йцукенгшщз"
                U"фывапролдж"
                U"ячсмить",
                kLetterRows);
}

// The state behind all the seams. Its helpers that read or change that state expect the caller to
// hold `mutex`, which is not recursive: nothing that runs under it may call a seam method, since
// those take it themselves.
struct FakeDesktop::World {
  explicit World(FakeClock& clock);

  // The pointer leads into `apps`, which may move its elements when one is added, so it is good
  // only while the lock is held.
  FakeApp* app(std::int32_t pid) {
    const auto found = std::find_if(apps.begin(), apps.end(), [&](const FakeApp& a) { return a.pid == pid; });
    return found == apps.end() ? nullptr : &*found;
  }
  const FakeApp* app(std::int32_t pid) const { return const_cast<World*>(this)->app(pid); }

  // The first element of that name wins, so names have to be unique within an application.
  static FakeElement* element(FakeApp& app, std::string_view name) {
    const auto found = std::find_if(app.elements.begin(), app.elements.end(),
                                    [&](const FakeElement& e) { return e.name == name; });
    return found == app.elements.end() ? nullptr : &*found;
  }
  static FakeElement* focused_field(FakeApp& app) {
    // Null both when nothing is focused and when `focused` names an element the application does
    // not have.
    return app.focused.empty() ? nullptr : element(app, app.focused);
  }

  Element make_element(std::int32_t pid, std::string kind, std::string name) const {
    // The same thing gets the same identity each time, such as "7/window/9" for window 9 of
    // process 7, though each call makes a new native. It is put together before `kind` and `name`
    // are moved from.
    auto identity = std::to_string(pid) + "/" + kind + "/" + name;
    return Element(std::move(identity), std::make_shared<FakeNative>(pid, std::move(kind), std::move(name), live));
  }

  // A new owner: whatever the last one stalled on goes with it.
  void land(std::vector<ClipboardItem> new_items, std::string by) {
    items = std::move(new_items);
    // Raised before the history entry is made, so the entry carries the new number: the first
    // change is 1. The notify at the end wakes whoever sits in `wait_for_change`.
    ++count;
    stalled_types.clear();
    history.push_back({count, items, std::move(by)});
    clock.notify();
  }

  // These two let another program's copy slip into the gap just after a count is looked at or a
  // snapshot taken. The clipboard methods call them once their own answer is fixed.
  void land_copy_after_check() { land_planned(copy_after_check); }
  void land_copy_after_snapshot() { land_planned(copy_after_snapshot); }

  using PlannedCopy = std::optional<std::pair<std::vector<ClipboardItem>, std::string>>;
  void land_planned(PlannedCopy& planned) {
    if (!planned) return;
    auto [copied, by] = std::move(*planned);
    // A moved-from optional still holds a value; the reset is what makes the planned copy land
    // once and not at each later check.
    planned.reset();
    land(std::move(copied), std::move(by));
  }

  // The first plain-text entry in item order. None means there is no such entry, and `paste` then
  // does nothing; an empty text is still a text, and pasting it deletes the selection.
  std::optional<std::string> plain_text() const {
    for (const auto& item : items)
      for (const auto& entry : item.entries)
        if (entry.type == kPlainTextType) return std::string(entry.data.begin(), entry.data.end());
    return std::nullopt;
  }

  // The application takes what is selected now; it lands after its delay.
  void copy(FakeApp& app) {
    const FakeElement* field = focused_field(app);
    // A caret without a selection, a secure field or one without text leaves the clipboard and its
    // count untouched.
    if (!field || !field->text || field->secure || field->selection.length <= 0) return;
    ClipboardItem item;
    if (app.behaviour.copies_text)
      item.entries.push_back({std::string(kPlainTextType), bytes_of(chars(*field->text, field->selection))});
    for (const auto& extra : app.behaviour.copy_extras) item.entries.push_back(extra);
    std::vector<ClipboardItem> copied;
    // An application set to copy neither text nor extras still lands an empty clipboard, so the
    // count moves although there is nothing to read.
    if (!item.entries.empty()) copied.push_back(std::move(item));
    // Without a delay the copy lands under the lock the caller already holds.
    if (app.behaviour.copy_delay <= milliseconds::zero()) {
      land(std::move(copied), app.bundle_id);
      return;
    }
    // The text was taken above, so edits made during the delay do not change what lands. The timer
    // runs later, without the caller's lock, and has to take its own.
    clock.after(app.behaviour.copy_delay, [this, copied = std::move(copied), by = app.bundle_id]() mutable {
      std::lock_guard lock(mutex);
      land(std::move(copied), std::move(by));
    });
  }

  void paste(FakeApp& app) {
    FakeElement* field = focused_field(app);
    const auto text = plain_text();
    if (!field || !field->text || !field->editable || !text) return;
    // Saved before the text changes: the whole text and selection, so that undoing puts both back
    // without working out a difference.
    undo[app.pid].push_back({field->name, *field->text, field->selection});
    // Selections are in characters and the replacement in bytes. With "hello", the selection {1,
    // 3} and "ö" on the clipboard, bytes 1 to 4 are replaced, the text becomes "höo", and the
    // caret lands at 1 + 1 = 2.
    const auto from = byte_at(*field->text, field->selection.start);
    const auto to = byte_at(*field->text, field->selection.start + field->selection.length);
    field->text->replace(from, to - from, *text);
    field->selection = TextRange{field->selection.start + char_count(*text), 0};
    pasted.push_back(*text);
  }

  void undo_last(FakeApp& app) {
    auto& steps = undo[app.pid];
    if (steps.empty()) return;
    // Moved out before `pop_back` destroys it. The step is used up even if its field no longer
    // exists.
    const auto step = std::move(steps.back());
    steps.pop_back();
    if (FakeElement* field = element(app, step.field)) {
      field->text = step.text;
      field->selection = step.selection;
    }
  }

  // The one place where shortcuts and menu items take effect; any other title does nothing. It
  // does not look at an item's enabled flag: `press` does that beforehand, and posted keys go past
  // it.
  void act(FakeApp& app, std::string_view title) {
    if (title == "Copy") copy(app);
    if (title == "Paste") paste(app);
    if (title == "Undo") undo_last(app);
  }

  struct UndoStep {
    std::string field;
    std::string text;
    TextRange selection;
  };

  FakeClock& clock;
  mutable std::mutex mutex;
  std::shared_ptr<std::atomic<std::size_t>> live = std::make_shared<std::atomic<std::size_t>>(0);

  std::vector<FakeApp> apps;
  // Process id of the front application. It is not checked against `apps`, and an id without an
  // application means there is no front one.
  std::int32_t front = 0;
  std::int32_t own_pid = 4242;
  // Undo steps by process id, newest last. They are kept apart from the FakeApp, so replacing an
  // application with `add_app` keeps them.
  std::map<std::int32_t, std::vector<UndoStep>> undo;
  bool accessibility_on = true;
  int accessibility_settings_opened = 0;
  int range_bounds_asked = 0;
  int menu_bar_walks = 0;
  std::vector<std::int32_t> focus_looks;
  std::map<std::string, InstalledApp, std::less<>> installed;
  std::optional<std::string> hardware_id = "6b1f0c9a2e8d4f7ab35c91e0d2a4f6c8\n";
  std::vector<std::string> urls;
  std::vector<Screen> screens = {Screen{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1, true}};

  FakeLayout layout = us_layout();
  Modifiers held;
  // Numbers the calls of `hold()`, so that a timed release can tell whether its own hold is still
  // the latest.
  std::uint64_t holds = 0;
  Point pointer;
  bool grabbed_elsewhere = false;
  int grab_probes = 0;  // each one takes the keyboard for a moment on a real desktop
  bool posts_refused = false;
  std::vector<PostedKey> posted_keys;
  std::vector<std::string> pasted;

  // Goes up by one in `land` and nowhere else, so writes, clears and copies by applications all
  // move it alike.
  ChangeCount count = 0;
  std::vector<ClipboardItem> items;
  std::vector<ClipboardChange> history;
  bool clipboard_refuses = false;
  bool clipboard_timers_refused = false;
  // Types whose data `snapshot` leaves out. `land` empties the list, so it holds only for the
  // contents present when it was set.
  std::vector<std::string> stalled_types;
  PlannedCopy copy_after_check;
  PlannedCopy copy_after_snapshot;

  std::deque<InputEvent> input;
  // Nothing sets it back: after a stop, a further `listen` returns as soon as it looks.
  bool input_stopped = false;
  // The reason is taken out by the `listen` that reports it, so the one after that starts
  // normally.
  std::optional<std::string> input_broken;

  class WorkspaceSeam;
  class AccessibilitySeam;
  class ClipboardSeam;
  class KeysSeam;
  class InputSeam;
  class ScreensSeam;
  std::unique_ptr<WorkspaceSeam> workspace_seam;
  std::unique_ptr<AccessibilitySeam> accessibility_seam;
  std::unique_ptr<ClipboardSeam> clipboard_seam;
  std::unique_ptr<KeysSeam> keys_seam;
  std::unique_ptr<InputSeam> input_seam;
  std::unique_ptr<ScreensSeam> screens_seam;
};

class FakeDesktop::World::WorkspaceSeam final : public Workspace {
public:
  explicit WorkspaceSeam(World& world) : w_(world) {}

  std::optional<RunningApp> front_app() override {
    std::lock_guard lock(w_.mutex);
    const FakeApp* app = w_.app(w_.front);
    if (!app) return std::nullopt;
    return running(*app);
  }

  // An application with window 0 has no window and is left out here, though `front_app` still
  // answers it when it is in front.
  std::vector<RunningApp> running_apps() override {
    std::lock_guard lock(w_.mutex);
    std::vector<RunningApp> answer;
    for (const auto& app : w_.apps)
      if (app.window != 0) answer.push_back(running(app));
    return answer;
  }

  std::int32_t own_pid() const override {
    std::lock_guard lock(w_.mutex);
    return w_.own_pid;
  }

  std::optional<InstalledApp> installed_app(std::string_view bundle_id) override {
    std::lock_guard lock(w_.mutex);
    const auto found = w_.installed.find(bundle_id);
    if (found == w_.installed.end()) return std::nullopt;
    return found->second;
  }

  std::optional<std::string> hardware_id() override {
    std::lock_guard lock(w_.mutex);
    return w_.hardware_id;
  }

  bool open_url(std::string_view url) override {
    std::lock_guard lock(w_.mutex);
    // Just noted for `opened_urls`; nothing is opened, and the call reports success.
    w_.urls.emplace_back(url);
    return true;
  }

private:
  static RunningApp running(const FakeApp& app) {
    return RunningApp{app.pid, app.bundle_id, app.name, app.regular, app.window, app.terminal};
  }

  World& w_;
};

// Answers questions about applications through `reach` and about elements mostly through `read`.
// Both look the target up again on each call, so an element from an earlier call shows the present
// state, or none once its field or application has gone.
class FakeDesktop::World::AccessibilitySeam final : public Accessibility {
public:
  explicit AccessibilitySeam(World& world) : w_(world) {}

  bool is_on() override {
    std::lock_guard lock(w_.mutex);
    return w_.accessibility_on;
  }

  std::expected<void, std::string> switch_on() override {
    std::lock_guard lock(w_.mutex);
    w_.accessibility_on = true;
    return {};
  }

  void open_settings() override {
    std::lock_guard lock(w_.mutex);
    ++w_.accessibility_settings_opened;
  }

  std::expected<FocusedNodes, std::string> focused_nodes(std::int32_t pid, FocusQuery query) override {
    std::unique_lock lock(w_.mutex);
    // Noted before `reach` can refuse, so failed looks are listed too.
    w_.focus_looks.push_back(pid);
    FakeApp* app = nullptr;
    if (auto refused = reach(lock, pid, app)) return std::unexpected(*refused);
    FocusedNodes focus;
    if (app->window != 0)
      focus.window = FocusedWindow{w_.make_element(pid, "window", std::to_string(app->window)),
                                   query.window_title ? app->window_title : std::string()};
    // Keeps an element with an empty name from passing for the focused one when `focused` is empty
    // as well.
    const bool field_focused = World::focused_field(*app) != nullptr;
    for (const auto& element : app->elements)
      if (element.also_focused || (field_focused && element.name == app->focused))
        focus.nodes.push_back(FocusedNode{w_.make_element(pid, "field", element.name), element.text.has_value()});
    // `selected_text_and_range` takes the same mutex, so it has to be let go first. The selection
    // is therefore read a moment after the nodes and may already show a later state.
    lock.unlock();
    if (query.selection) focus.selection = selected_text_and_range(query.selection->element);
    return focus;
  }

  std::optional<std::string> role(const Element& element) override {
    return read<std::string>(element,
                             [](FakeApp&, const FakeNative& n, FakeElement* field) -> std::optional<std::string> {
                               if (field) return field->role;
                               // A vanished field never gets this far, because `read` has answered
                               // none for it; what is left is a window or a menu item.
                               return n.kind == "window" ? "frame" : "menu item";
                             });
  }

  std::optional<std::string> selected_text(const Element& element) override {
    return read<std::string>(element,
                             [](FakeApp&, const FakeNative&, FakeElement* field) -> std::optional<std::string> {
                               if (!field || !field->text) return std::nullopt;
                               // A caret gives an empty text here, not none; none means there is
                               // no text to select from.
                               return chars(*field->text, field->selection);
                             });
  }

  std::optional<SelectedText> selected_text_and_range(const Element& element) override {
    return read<SelectedText>(
        element, [this](FakeApp& app, const FakeNative&, FakeElement* field) -> std::optional<SelectedText> {
          if (!field || !field->text) return std::nullopt;
          // A caret is answered with an empty text and no range, while `selected_range` still
          // tells where it stands. For a real selection in a composed field, the text and end
          // points come from `composed`, but the range stays the field's own.
          const bool caret = field->selection.length == 0;
          if (!field->composed || caret)
            return SelectedText{chars(*field->text, field->selection),
                                caret ? std::nullopt : std::optional(field->selection)};
          const auto& c = *field->composed;
          return SelectedText{c.text, field->selection,
                              std::pair(TextPoint{w_.make_element(app.pid, "field", c.first), c.first_offset},
                                        TextPoint{w_.make_element(app.pid, "field", c.last), c.last_offset})};
        });
  }

  std::optional<TextRange> selected_range(const Element& element) override {
    return read<TextRange>(element,
                           [](FakeApp&, const FakeNative&, FakeElement* field) -> std::optional<TextRange> {
                             if (!field || !field->text) return std::nullopt;
                             return field->selection;
                           });
  }

  std::optional<std::string> text_value(const Element& element) override {
    return read<std::string>(element,
                             [](FakeApp&, const FakeNative&, FakeElement* field) -> std::optional<std::string> {
                               if (!field) return std::nullopt;
                               return field->text;
                             });
  }

  std::optional<Frame> bounds_of_character(const Element& element, std::int64_t offset) override {
    return read<Frame>(element, [offset](FakeApp&, const FakeNative&, FakeElement* field) -> std::optional<Frame> {
      // In a text of 5 characters the offsets 0 to 4 have a box and 5, the caret at the end, has
      // none. A character without a box of its own gets the whole field's.
      if (!field || !field->text || offset < 0 || offset >= char_count(*field->text)) return std::nullopt;
      if (auto own = field->character_bounds.find(offset); own != field->character_bounds.end())
        return own->second;
      return field->bounds;
    });
  }

  std::optional<Frame> bounds(const Element& element) override {
    return read<Frame>(element, [](FakeApp&, const FakeNative&, FakeElement* field) -> std::optional<Frame> {
      return field ? field->bounds : std::nullopt;
    });
  }

  std::optional<Frame> bounds_of_range(const Element& element, TextRange range) override {
    {
      // Counted in a lock of its own because `read` locks again. The question counts even if the
      // answer turns out to be none.
      std::lock_guard lock(w_.mutex);
      ++w_.range_bounds_asked;
    }
    return read<Frame>(element, [range](FakeApp&, const FakeNative&, FakeElement* field) -> std::optional<Frame> {
      // The end may touch the end of the text: of 5 characters {5, 0} and {3, 2} are accepted, {4,
      // 2} is not.
      if (!field || !field->text || range.start < 0 || range.length < 0 ||
          range.start + range.length > char_count(*field->text))
        return std::nullopt;
      return field->bounds;
    });
  }

  std::optional<bool> is_secure(const Element& element) override {
    return read<bool>(element, [](FakeApp&, const FakeNative&, FakeElement* field) -> std::optional<bool> {
      // For a window or a menu item this is a plain false. None is left for an application that
      // cannot be asked or a field that is gone; `is_editable` draws the same line.
      return field && field->secure;
    });
  }

  std::optional<bool> is_editable(const Element& element) override {
    return read<bool>(element, [](FakeApp&, const FakeNative&, FakeElement* field) -> std::optional<bool> {
      return field && field->editable;
    });
  }

  std::optional<Element> parent(const Element& element) override {
    return read<Element>(element,
                         [this](FakeApp& app, const FakeNative&, FakeElement* field) -> std::optional<Element> {
                           // Only fields serve as parents, so climbing ends with none at the
                           // topmost field and never reaches the window. A parent name the
                           // application does not have also gives none.
                           if (!field || field->parent.empty() || !World::element(app, field->parent))
                             return std::nullopt;
                           return w_.make_element(app.pid, "field", field->parent);
                         });
  }

  std::optional<MarkedSelection> marked_selection(const Element& element) override {
    return read<MarkedSelection>(element, [](FakeApp&, const FakeNative&, FakeElement* field) {
      return field ? field->marked : std::nullopt;
    });
  }

  std::expected<std::vector<Menu>, std::string> menu_bar(std::int32_t pid) override {
    std::unique_lock lock(w_.mutex);
    FakeApp* app = nullptr;
    if (auto refused = reach(lock, pid, app)) return std::unexpected(*refused);
    // Counts the walks that got through to the application, even one without menus; refused ones
    // are not counted, unlike in `focus_looks`.
    ++w_.menu_bar_walks;
    if (app->menus.empty()) return std::unexpected("the application has no menu bar");
    std::vector<Menu> menus;
    for (const auto& menu : app->menus) {
      Menu made{menu.title, {}};
      // The native's name is menu and item title joined, such as "Edit/Copy". `is_enabled` and
      // `press` build the same string to find the item again, so all three have to agree on it.
      for (const auto& item : menu.items)
        made.items.push_back(MenuItem{w_.make_element(pid, "menu", menu.title + "/" + item.title), item.title,
                                      item.enabled, item.binding});
      menus.push_back(std::move(made));
    }
    return menus;
  }

  // Looks the item up afresh, so a change made after the menu walk shows. None can mean that it is
  // no menu item, that the application cannot be asked, that the item is gone, or that its state
  // is itself unknown.
  std::optional<bool> is_enabled(const Element& item) override {
    const auto* native = item.native<FakeNative>();
    if (!native || native->kind != "menu") return std::nullopt;
    std::unique_lock lock(w_.mutex);
    FakeApp* app = nullptr;
    if (reach(lock, native->pid, app)) return std::nullopt;
    for (const auto& menu : app->menus)
      for (const auto& entry : menu.items)
        if (menu.title + "/" + entry.title == native->name) return entry.enabled;
    return std::nullopt;
  }

  std::expected<void, std::string> press(const Element& item) override {
    const auto* native = item.native<FakeNative>();
    if (!native || native->kind != "menu") return std::unexpected("not a menu item");
    std::unique_lock lock(w_.mutex);
    FakeApp* app = nullptr;
    if (auto refused = reach(lock, native->pid, app)) return std::unexpected(*refused);
    for (const auto& menu : app->menus) {
      for (const auto& entry : menu.items) {
        if (menu.title + "/" + entry.title != native->name) continue;
        // Only a definite false refuses the press; an item whose state is unknown goes ahead.
        if (entry.enabled == false) return std::unexpected("the menu item is disabled");
        w_.act(*app, entry.title);
        return {};
      }
    }
    return std::unexpected("the menu item is gone");
  }

private:
  // Why the application cannot be asked, or none with `app` set. A hung
  // application costs the time-out first (the lock is let go meanwhile).
  std::optional<std::string> reach(std::unique_lock<std::mutex>& lock, std::int32_t pid, FakeApp*& app) {
    if (!w_.accessibility_on) return "accessibility is off";
    app = w_.app(pid);
    if (!app) return "no application has that process id";
    if (!app->accessible) return "the application has no accessibility tree";
    if (app->behaviour.hangs) {
      // From here the lock is no longer held and `app` may not stay valid, so a caller that gets a
      // reason back has to return without touching the World.
      lock.unlock();
      w_.clock.sleep_for(kCallTimeoutMs);
      return "the application did not answer in time";
    }
    return std::nullopt;
  }

  // The common path of the element questions: find the application, then the field, and run
  // `read_it` on them with the lock held, so `read_it` must not call a seam method. `field` is
  // null for windows and menu items, which each callback has to allow for.
  template <typename T, typename Read>
  std::optional<T> read(const Element& element, Read read_it) {
    const auto* native = element.native<FakeNative>();
    if (!native) return std::nullopt;
    std::unique_lock lock(w_.mutex);
    FakeApp* app = nullptr;
    if (reach(lock, native->pid, app)) return std::nullopt;
    FakeElement* field = native->kind == "field" ? World::element(*app, native->name) : nullptr;
    if (native->kind == "field" && !field) return std::nullopt;
    return read_it(*app, *native, field);
  }

  World& w_;
};

class FakeDesktop::World::ClipboardSeam final : public Clipboard {
public:
  explicit ClipboardSeam(World& world) : w_(world) {}

  ChangeCount change_count() override {
    std::lock_guard lock(w_.mutex);
    // Taken before the planned copy lands, so the caller holds a number that is already out of
    // date: it gets 3 while the clipboard has moved on to 4.
    const ChangeCount count = w_.count;
    w_.land_copy_after_check();
    return count;
  }

  ChangeCount wait_for_change(ChangeCount from, std::chrono::milliseconds limit) override {
    const auto deadline = w_.clock.steady_now() + limit;
    // Waits without the mutex, since a change needs it to land; the condition locks for itself at
    // each look. After a time-out the answer equals `from`, which is how the caller tells that
    // nothing came.
    w_.clock.wait_until(deadline, [&] {
      std::lock_guard lock(w_.mutex);
      return w_.count != from;
    });
    std::lock_guard lock(w_.mutex);
    return w_.count;
  }

  std::expected<ClipboardSnapshot, std::string> snapshot(std::size_t max_bytes) override {
    ClipboardSnapshot snap;
    std::size_t stalls = 0;
    {
      std::lock_guard lock(w_.mutex);
      snap.change_count = w_.count;
      std::size_t total = 0;
      for (const auto& item : w_.items) {
        ClipboardItem answered;
        for (const auto& entry : item.entries) {
          // A stalled entry is reported in `left_out` with its reason, and its bytes do not count
          // towards the limit.
          if (std::find(w_.stalled_types.begin(), w_.stalled_types.end(), entry.type) != w_.stalled_types.end()) {
            ++stalls;
            snap.left_out.push_back({entry.type, "its owner did not answer within " +
                                                     std::to_string(kClipboardTypeWaitMs.count()) + " ms"});
            continue;
          }
          total += entry.data.size();
          answered.entries.push_back(entry);
        }
        // An item whose entries all stalled stays in the list empty, so the number of items
        // matches the clipboard's.
        snap.items.push_back(std::move(answered));
      }
      // Over the limit everything gathered is dropped, `left_out` included, and only the count and
      // the flag remain. A total of exactly `max_bytes` still fits.
      if (total > max_bytes) snap = ClipboardSnapshot{w_.count, {}, true};
      w_.land_copy_after_snapshot();
    }
    // Slept through after the lock is let go, so others can use the desktop meanwhile. Each
    // stalled entry costs a full wait, so two cost twice `kClipboardTypeWaitMs`, even when the
    // snapshot was over the limit.
    if (stalls > 0) w_.clock.sleep_for(kClipboardTypeWaitMs * static_cast<int>(stalls));
    return snap;
  }

  std::expected<ChangeCount, std::string> write(const std::vector<ClipboardItem>& items) override {
    std::lock_guard lock(w_.mutex);
    if (w_.clipboard_refuses) return std::unexpected("the clipboard refused the write");
    w_.land(items, "ortavo");
    return w_.count;
  }

  std::expected<std::optional<ChangeCount>, std::string> write_if_unchanged(
      ChangeCount expected, const std::vector<ClipboardItem>& items) override {
    std::lock_guard lock(w_.mutex);
    if (w_.clipboard_refuses) return std::unexpected("the clipboard refused the write");
    std::optional<ChangeCount> written;
    // Compared and written under one lock, so no copy can fall between. With `expected` 4 and the
    // count at 4 the items land and the answer is 5; with the count already at 5 nothing is
    // written and the answer is an empty optional, which is not an error.
    if (w_.count == expected) {
      w_.land(items, "ortavo");
      written = w_.count;
    }
    w_.land_copy_after_check();
    return written;
  }

  std::expected<ChangeCount, std::string> clear() override {
    std::lock_guard lock(w_.mutex);
    if (w_.clipboard_refuses) return std::unexpected("the clipboard refused to be cleared");
    // Clearing lands an empty clipboard, so it moves the count and enters the history like any
    // other change.
    w_.land({}, "ortavo");
    return w_.count;
  }

  // Runs on the driving thread when its moment comes, as timers there do.
  bool later(std::chrono::milliseconds delay, std::function<void()> task) override {
    {
      std::lock_guard lock(w_.mutex);
      // The task is dropped unrun, and false is the only sign of it.
      if (w_.clipboard_timers_refused) return false;
    }
    w_.clock.after(delay, std::move(task));
    return true;
  }

  std::optional<std::string> plain_text() override {
    std::lock_guard lock(w_.mutex);
    return w_.plain_text();
  }

private:
  World& w_;
};

class FakeDesktop::World::KeysSeam final : public Keys {
public:
  explicit KeysSeam(World& world) : w_(world) {}

  std::string layout_id() override {
    std::lock_guard lock(w_.mutex);
    return w_.layout.id;
  }

  std::optional<KeyCode> key_code(char32_t character) override {
    std::lock_guard lock(w_.mutex);
    // Searches the layout backwards, from character to key; none means that the present layout
    // cannot type it.
    for (const auto& [code, typed] : w_.layout.keys)
      if (typed == character) return code;
    return std::nullopt;
  }

  std::expected<Modifiers, std::string> held_modifiers() override {
    std::lock_guard lock(w_.mutex);
    return w_.held;
  }

  std::expected<Point, std::string> pointer() override {
    std::lock_guard lock(w_.mutex);
    return w_.pointer;
  }

  // Acts at once, as a local editor does; the injected events reach the listener.
  // The user's modifiers named in `clear` are let go around the shortcut and
  // held again after it.
  std::expected<void, std::string> post_command_key(KeyCode key, Modifiers clear) override {
    {
      std::lock_guard lock(w_.mutex);
      // A refused post leaves no trace: neither `posted_keys` nor the input queue gets anything.
      if (w_.posts_refused) return std::unexpected("the display refused the key events");
      std::optional<char32_t> letter;
      if (const auto found = w_.layout.keys.find(key); found != w_.layout.keys.end()) letter = found->second;
      const Modifiers held = w_.held;
      // The modifiers both held and named in `clear`. With Shift and Alt held and Shift to clear,
      // `let_go` is Shift and `also` is Alt; the listener sees Shift go up, Control and the key
      // pressed and released, Shift go down, and the Alt that stays makes it another shortcut.
      const Modifiers let_go{.shift = held.shift && clear.shift,
                             .control = held.control && clear.control,
                             .alt = held.alt && clear.alt,
                             .super = held.super && clear.super};
      // Control is left out on purpose: the shortcut presses it anyway, so a held Control does not
      // make it a different one.
      const Modifiers also{.shift = held.shift && !let_go.shift,
                           .alt = held.alt && !let_go.alt,
                           .super = held.super && !let_go.super};
      // Recorded whether or not the front application will act on it, with the letter the key
      // types under the present layout.
      w_.posted_keys.push_back({key, letter, w_.front, also});
      const auto now = w_.clock.steady_now();
      const auto injected = [&](InputKind kind, KeyCode code, Modifiers with) {
        const bool modifier = code == kShiftKey || code == kControlKey || code == kAltKey || code == kSuperKey;
        w_.input.push_back(InputEvent{.kind = kind,
                                      .at = now,
                                      .position = w_.pointer,
                                      .key = code,
                                      .modifiers = with,
                                      .modifier_key = modifier,
                                      .injected = true});
      };
      const std::pair<bool, KeyCode> modifier_keys[] = {{let_go.shift, kShiftKey},
                                                        {let_go.control, kControlKey},
                                                        {let_go.alt, kAltKey},
                                                        {let_go.super, kSuperKey}};
      for (const auto& [down, code] : modifier_keys)
        if (down) injected(InputKind::KeyRelease, code, held);
      // As on X11, an event carries the modifiers from before it: Control's own press goes without
      // Control, its release with it.
      Modifiers with_control = also;
      with_control.control = true;
      injected(InputKind::KeyPress, kControlKey, also);
      injected(InputKind::KeyPress, key, with_control);
      injected(InputKind::KeyRelease, key, with_control);
      injected(InputKind::KeyRelease, kControlKey, with_control);
      // Pressed again for the listener's sake only; `held` was never changed, so `held_modifiers`
      // gives the same answer throughout.
      for (const auto& [down, code] : modifier_keys)
        if (down) injected(InputKind::KeyPress, code, also);

      FakeApp* app = w_.app(w_.front);
      // A modifier still held beside Control makes it another shortcut, which does nothing here.
      const bool other_shortcut = also.any();
      // The letter decides, not the key code: code 52 undoes under the US layout but not under the
      // German one. An application that hangs or ignores posted keys does nothing, though the
      // events above are queued all the same.
      if (app && letter && !other_shortcut && !app->behaviour.hangs && !app->behaviour.ignores_posted_keys) {
        if (*letter == U'c') w_.act(*app, "Copy");
        if (*letter == U'v') w_.act(*app, "Paste");
        if (*letter == U'z') w_.act(*app, "Undo");
      }
    }
    // Wakes `listen` after the lock is released, since its wait condition takes the mutex.
    w_.clock.notify();
    return {};
  }

  std::expected<bool, std::string> keyboard_grabbed_elsewhere() override {
    std::lock_guard lock(w_.mutex);
    ++w_.grab_probes;
    return w_.grabbed_elsewhere;
  }

  // The front application's window has the keyboard, as a window manager gives it.
  std::expected<bool, std::string> keyboard_focus_exists() override {
    std::lock_guard lock(w_.mutex);
    const FakeApp* app = w_.app(w_.front);
    return app && app->window != 0;
  }

private:
  World& w_;
};

class FakeDesktop::World::InputSeam final : public InputSource {
public:
  explicit InputSeam(World& world) : w_(world) {}

  std::expected<void, std::string> listen(const Sink& sink, const ListenWatch& watch) override {
    {
      std::lock_guard lock(w_.mutex);
      // A failure set beforehand makes the start itself fail, before `now_listening` is called.
      if (w_.input_broken) {
        auto reason = std::move(*w_.input_broken);
        w_.input_broken.reset();
        return std::unexpected(std::move(reason));
      }
    }
    watch.now_listening();
    for (;;) {
      // There is no deadline, so only a stop, a failure or an event ends the wait, and whoever
      // brings one has to notify the clock afterwards.
      w_.clock.wait_until(FakeClock::TimePoint::max(), [this] {
        std::lock_guard lock(w_.mutex);
        return w_.input_stopped || w_.input_broken || !w_.input.empty();
      });
      std::deque<InputEvent> events;
      {
        std::lock_guard lock(w_.mutex);
        // Failure and stop come before the events, so whatever is queued at that moment is not
        // delivered.
        if (w_.input_broken) {
          auto reason = std::move(*w_.input_broken);
          w_.input_broken.reset();
          return std::unexpected(std::move(reason));
        }
        if (w_.input_stopped) return {};
        // Takes the whole batch, so that `sink` runs without the lock and may call back into the
        // desktop. Events that arrive meanwhile wait for the next round.
        events.swap(w_.input);
      }
      // Asked once for each batch; if listening is no longer wanted, the batch just taken is
      // dropped.
      if (!watch.wanted()) return {};
      for (InputEvent& event : events) {
        // As on X11, where the pointer is read only where wanted.
        if ((event.kind == InputKind::KeyPress || event.kind == InputKind::Scroll) &&
            !watch.position_wanted(event))
          event.position = {};
        sink(event);
      }
    }
  }

  void stop() override {
    {
      std::lock_guard lock(w_.mutex);
      w_.input_stopped = true;
    }
    w_.clock.notify();
  }

private:
  World& w_;
};

class FakeDesktop::World::ScreensSeam final : public Screens {
public:
  explicit ScreensSeam(World& world) : w_(world) {}

  std::vector<Screen> screens() override {
    std::lock_guard lock(w_.mutex);
    return w_.screens;
  }

private:
  World& w_;
};

// Placed after the seam classes because `make_unique` needs them complete. Each seam only stores
// the reference here and does not use the World while it is being built.
FakeDesktop::World::World(FakeClock& clock)
    : clock(clock),
      workspace_seam(std::make_unique<WorkspaceSeam>(*this)),
      accessibility_seam(std::make_unique<AccessibilitySeam>(*this)),
      clipboard_seam(std::make_unique<ClipboardSeam>(*this)),
      keys_seam(std::make_unique<KeysSeam>(*this)),
      input_seam(std::make_unique<InputSeam>(*this)),
      screens_seam(std::make_unique<ScreensSeam>(*this)) {}

FakeDesktop::FakeDesktop() : spawner_(clock_), world_(std::make_unique<World>(clock_)) {}

// Threads still running use the world: end them before it goes.
FakeDesktop::~FakeDesktop() {
  // A thread inside `listen` waits without a deadline, so joining it before the stop would never
  // end.
  world_->input_seam->stop();
  spawner_.join_all();
}

// Bundles references in the order of Desktop's members. They point into this object, so the bundle
// must not outlive it.
Desktop FakeDesktop::desktop() {
  World& w = *world_;
  return Desktop{
      main_,        clock_,        spawner_,        *w.workspace_seam, *w.accessibility_seam, *w.clipboard_seam,
      *w.keys_seam, *w.input_seam, *w.screens_seam, shortcuts_,        window_hints_,         tray_,
      tray_hosts_,  services_};
}

void FakeDesktop::settle() {
  // A posted task may start something on the clock, and that may post again, so the two alternate
  // until a pump answers zero.
  do clock_.settle();
  while (main_.pump() > 0);
}

// Steps from one due time to the next, so each timer finds the clock at its own moment. With 100
// ms to run and timers at 30 and 70, the clock goes to 30, 70 and then 100, settling at each stop.
// A negative duration counts as zero.
void FakeDesktop::run_for(milliseconds duration) {
  const auto until = clock_.steady_now() + std::max(duration, milliseconds::zero());
  for (;;) {
    settle();
    // Asked again each round because the work just done may have set new timers. One due exactly
    // at the end still runs.
    const auto next = clock_.next_due();
    if (next && *next <= until) {
      clock_.advance_to(*next);
    } else if (clock_.steady_now() < until) {
      clock_.advance_to(until);
    } else {
      return;
    }
  }
}

void FakeDesktop::add_app(FakeApp app) {
  std::lock_guard lock(world_->mutex);
  // A known process id replaces that application in place, so there is one entry for each id.
  if (FakeApp* existing = world_->app(app.pid)) {
    *existing = std::move(app);
    return;
  }
  world_->apps.push_back(std::move(app));
}

void FakeDesktop::bring_to_front(std::int32_t pid) {
  std::lock_guard lock(world_->mutex);
  world_->front = pid;
}

void FakeDesktop::set_focused_text(std::int32_t pid, std::string text, TextRange selection) {
  std::lock_guard lock(world_->mutex);
  FakeApp* app = world_->app(pid);
  FakeElement* field = app ? World::focused_field(*app) : nullptr;
  if (!field) return;
  // Fitted while `text` is still whole; the next line moves it away. Without a focused field
  // nothing changes, and the edit leaves no undo step.
  field->selection = clamped(text, selection);
  field->text = std::move(text);
}

void FakeDesktop::focus(std::int32_t pid, std::string element) {
  std::lock_guard lock(world_->mutex);
  // The name is not checked: an empty or unknown one leaves the application without a focused
  // field.
  if (FakeApp* app = world_->app(pid)) app->focused = std::move(element);
}

void FakeDesktop::set_window(std::int32_t pid, std::uint64_t window, std::string title) {
  std::lock_guard lock(world_->mutex);
  if (FakeApp* app = world_->app(pid)) {
    // Window 0 takes the application out of `running_apps` and, while it is in front, leaves the
    // keyboard without a focus.
    app->window = window;
    app->window_title = std::move(title);
  }
}

void FakeDesktop::set_behaviour(std::int32_t pid, Behaviour behaviour) {
  std::lock_guard lock(world_->mutex);
  if (FakeApp* app = world_->app(pid)) app->behaviour = std::move(behaviour);
}

void FakeDesktop::set_menu_item_enabled(std::int32_t pid, std::string title, std::optional<bool> enabled) {
  std::lock_guard lock(world_->mutex);
  if (FakeApp* app = world_->app(pid))
    for (auto& menu : app->menus)
      for (auto& item : menu.items)
        if (item.title == title) item.enabled = enabled;
}

void FakeDesktop::set_accessibility_on(bool on) {
  std::lock_guard lock(world_->mutex);
  world_->accessibility_on = on;
}

void FakeDesktop::set_own_pid(std::int32_t pid) {
  std::lock_guard lock(world_->mutex);
  world_->own_pid = pid;
}

void FakeDesktop::install(std::string bundle_id, InstalledApp app) {
  std::lock_guard lock(world_->mutex);
  world_->installed[std::move(bundle_id)] = std::move(app);
}

void FakeDesktop::set_hardware_id(std::optional<std::string> id) {
  std::lock_guard lock(world_->mutex);
  world_->hardware_id = std::move(id);
}

void FakeDesktop::set_screens(std::vector<Screen> screens) {
  std::lock_guard lock(world_->mutex);
  world_->screens = std::move(screens);
}

void FakeDesktop::set_layout(FakeLayout layout) {
  std::lock_guard lock(world_->mutex);
  world_->layout = std::move(layout);
}

void FakeDesktop::hold(Modifiers modifiers, std::optional<milliseconds> release_after) {
  std::lock_guard lock(world_->mutex);
  world_->held = modifiers;
  // If hold 1 is to be released after 50 ms and hold 2 comes before that, the timer finds 2
  // instead of 1 and leaves the keys down. Holding changes only the state: no key events reach the
  // listener.
  const auto hold = ++world_->holds;
  if (!release_after) return;
  // A later hold() replaces this one, and with it this release.
  clock_.after(*release_after, [world = world_.get(), hold] {
    std::lock_guard lock(world->mutex);
    if (world->holds == hold) world->held = {};
  });
}

void FakeDesktop::set_pointer(Point at) {
  std::lock_guard lock(world_->mutex);
  world_->pointer = at;
}

void FakeDesktop::set_keyboard_grabbed_elsewhere(bool grabbed) {
  std::lock_guard lock(world_->mutex);
  world_->grabbed_elsewhere = grabbed;
}

int FakeDesktop::keyboard_grab_probes() const {
  std::lock_guard lock(world_->mutex);
  return world_->grab_probes;
}

void FakeDesktop::someone_copies(std::vector<ClipboardItem> items, std::string by) {
  std::lock_guard lock(world_->mutex);
  world_->land(std::move(items), std::move(by));
}

void FakeDesktop::refuse_posts(bool refuses) {
  std::lock_guard lock(world_->mutex);
  world_->posts_refused = refuses;
}

void FakeDesktop::clipboard_refuses(bool refuses) {
  std::lock_guard lock(world_->mutex);
  world_->clipboard_refuses = refuses;
}

void FakeDesktop::clipboard_owner_stalls_on(std::vector<std::string> types) {
  std::lock_guard lock(world_->mutex);
  // To be called after the copy it is meant for, because the next change of the clipboard clears
  // the list.
  world_->stalled_types = std::move(types);
}

void FakeDesktop::someone_copies_right_after_next_check(std::vector<ClipboardItem> items, std::string by) {
  std::lock_guard lock(world_->mutex);
  // Set off by the seam's `change_count` or `write_if_unchanged`, whichever comes first. A second
  // plan made before then replaces this one.
  world_->copy_after_check.emplace(std::move(items), std::move(by));
}

void FakeDesktop::someone_copies_right_after_next_snapshot(std::vector<ClipboardItem> items, std::string by) {
  std::lock_guard lock(world_->mutex);
  world_->copy_after_snapshot.emplace(std::move(items), std::move(by));
}

void FakeDesktop::clipboard_refuses_timers(bool refuses) {
  std::lock_guard lock(world_->mutex);
  world_->clipboard_timers_refused = refuses;
}

void FakeDesktop::feed(InputEvent event) {
  // The caller's own time is overwritten with the fake clock's.
  event.at = clock_.steady_now();
  {
    std::lock_guard lock(world_->mutex);
    world_->input.push_back(event);
  }
  clock_.notify();
  settle();
}

void FakeDesktop::break_input(std::string reason) {
  {
    std::lock_guard lock(world_->mutex);
    // A waiting `listen` fails at once; if there is none, the next one fails at its start.
    world_->input_broken = std::move(reason);
  }
  clock_.notify();
  settle();
}

std::string FakeDesktop::focused_text(std::int32_t pid) const {
  std::lock_guard lock(world_->mutex);
  FakeApp* app = world_->app(pid);
  const FakeElement* field = app ? World::focused_field(*app) : nullptr;
  // An unknown application, no focused field and a field without text all give an empty string,
  // the same as an empty text.
  return field && field->text ? *field->text : std::string();
}

TextRange FakeDesktop::focused_selection(std::int32_t pid) const {
  std::lock_guard lock(world_->mutex);
  FakeApp* app = world_->app(pid);
  const FakeElement* field = app ? World::focused_field(*app) : nullptr;
  return field ? field->selection : TextRange{};
}

std::vector<std::string> FakeDesktop::pasted() const {
  std::lock_guard lock(world_->mutex);
  return world_->pasted;
}

std::vector<PostedKey> FakeDesktop::posted_keys() const {
  std::lock_guard lock(world_->mutex);
  return world_->posted_keys;
}

std::vector<ClipboardChange> FakeDesktop::clipboard_history() const {
  std::lock_guard lock(world_->mutex);
  return world_->history;
}

std::vector<ClipboardItem> FakeDesktop::clipboard_items() const {
  std::lock_guard lock(world_->mutex);
  // Reads straight past the seam: no type stalls here, and no planned copy is set off.
  return world_->items;
}

Modifiers FakeDesktop::held() const {
  std::lock_guard lock(world_->mutex);
  return world_->held;
}

ChangeCount FakeDesktop::change_count() const {
  std::lock_guard lock(world_->mutex);
  // Unlike the seam's method of this name, it does not let a planned copy land, so it can be asked
  // at any point.
  return world_->count;
}

std::vector<std::string> FakeDesktop::opened_urls() const {
  std::lock_guard lock(world_->mutex);
  return world_->urls;
}

int FakeDesktop::accessibility_settings_opened() const {
  std::lock_guard lock(world_->mutex);
  return world_->accessibility_settings_opened;
}

int FakeDesktop::range_bounds_asked() const {
  std::lock_guard lock(world_->mutex);
  return world_->range_bounds_asked;
}

int FakeDesktop::menu_bar_walks() const {
  std::lock_guard lock(world_->mutex);
  return world_->menu_bar_walks;
}

std::vector<std::int32_t> FakeDesktop::focus_looks() const {
  std::lock_guard lock(world_->mutex);
  return world_->focus_looks;
}

// Read without the mutex: the tally is atomic, since elements may be dropped on any thread without
// the lock.
std::size_t FakeDesktop::live_elements() const { return world_->live->load(); }

}  // namespace desktop::fake
