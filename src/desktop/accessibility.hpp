#pragma once
// Other applications' user interface as their accessibility trees expose it:
// the focused field and window, the selection and where it lies on screen,
// and the menu bar's items, which can be pressed.
//
// Any thread. Every call into another application is bounded by the backend's
// time-out (half a second); a call that fails, times out or meets an attribute
// of another type answers none or an error, never a guess.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "desktop/keys.hpp"
#include "desktop/screens.hpp"

namespace desktop {

// One element of another application's tree. Copies share what the backend
// holds for it; the last copy to go releases it, on whatever thread.
class Element {
public:
  // What a backend keeps alive for an element; its destructor releases it.
  class Native {
  public:
    virtual ~Native() = default;
  };

  Element(std::string identity, std::shared_ptr<const Native> native)
      : identity_(std::move(identity)), native_(std::move(native)) {}

  // Two handles with one identity are the same element, however each was found.
  const std::string& identity() const { return identity_; }

  // The backend's own object behind the handle; null when made by another backend.
  template <typename T>
  const T* native() const {
    return dynamic_cast<const T*>(native_.get());
  }

  friend bool operator==(const Element& a, const Element& b) { return a.identity_ == b.identity_; }

private:
  std::string identity_;
  std::shared_ptr<const Native> native_;
};

// A span of text in characters (Unicode scalar values); length 0 is a caret.
struct TextRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const TextRange&) const = default;
};

// One character's place: the element that holds it and its offset there.
struct TextPoint {
  Element element;
  std::int64_t offset = 0;
  bool operator==(const TextPoint&) const = default;
};

// The selected text and the range it was read from; no range for a caret.
struct SelectedText {
  std::string text{};
  std::optional<TextRange> range{};
  // Where the text was put together from other elements, the objects embedded
  // in it or the paragraphs beside it: its first and last characters' places.
  std::optional<std::pair<TextPoint, TextPoint>> ends{};
};

// Where some characters of an element lie, in the order asked, and where the
// element itself lies; each none where the application gives none.
struct Frames {
  std::vector<std::optional<Frame>> characters{};
  std::optional<Frame> element{};
};

// A selection that web content keeps as a range of its document rather than of
// one element's text, with where the range
// lies as the application reports it.
struct MarkedSelection {
  std::string text{};
  std::optional<Frame> bounds{};
};

struct FocusedWindow {
  Element element;
  std::string title;  // empty when the window has none
};

// Where an application's keyboard focus is.
struct AppFocus {
  std::optional<FocusedWindow> window;
  std::optional<Element> field;  // the focused element, when one is exposed
  // The selection a look was asked for (`FocusQuery::selection`); none when not
  // asked, or when the element has no text interface or did not answer.
  std::optional<SelectedText> selection{};
};

// One node the toolkit marks as focused. Some mark several at once: Qt marks
// the current page tab as well as the text field below it.
struct FocusedNode {
  Element element;
  // Whether it offers a text interface; asked only when several are focused.
  std::optional<bool> has_text{};
};

struct FocusedNodes {
  std::optional<FocusedWindow> window;
  std::vector<FocusedNode> nodes;           // in tree order, ancestors before descendants
  std::optional<SelectedText> selection{};  // as in AppFocus
};

// An element's selection to read along with the focus, as `selected_text_and_range`
// reads it. Where it is `expected`, its text comes with the same round trip.
struct SelectionQuestion {
  Element element;
  std::optional<TextRange> expected{};
};

// What a focus look-up must fetch beyond the elements themselves.
struct FocusQuery {
  bool window_title = true;
  std::optional<SelectionQuestion> selection{};
  // Every node with text that is marked focused, up to a few, in place of the
  // one the look-up would choose: some toolkits leave an earlier field marked.
  bool every_text_node = false;
};

// The field among the focused nodes: the last (deepest) one with a text
// interface, else the first.
inline std::optional<Element> field_among(const std::vector<FocusedNode>& nodes) {
  if (nodes.empty()) return std::nullopt;
  for (auto node = nodes.rbegin(); node != nodes.rend(); ++node)
    if (node->has_text == true) return node->element;
  return nodes.front().element;
}

// A menu item's shortcut as the application shows it: key "c" with Control.
struct KeyBinding {
  std::string key{};  // the key's name as the application gives it ("c", "C", "Delete")
  Modifiers modifiers{};
  bool operator==(const KeyBinding&) const = default;
};

struct MenuItem {
  Element element;
  std::string title;
  std::optional<bool> enabled;  // none when the application does not say
  std::optional<KeyBinding> binding;
};

// One menu of the menu bar with its own items, in order; submenus are not opened.
struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

class Accessibility {
public:
  Accessibility() : serial_(next_serial()) {}
  virtual ~Accessibility() = default;
  Accessibility(const Accessibility&) = delete;
  Accessibility& operator=(const Accessibility&) = delete;

  // Tells backends apart for what callers keep of their answers: no two in a
  // process's life share one.
  std::uint64_t serial() const { return serial_; }

  // Whether the session's accessibility is on (switched on, or a screen
  // reader running), so that trees can be read at all. Answers from kept
  // state: it never waits on the bus.
  virtual bool is_on() = 0;
  // Switches the session's accessibility on; the screen reader is left alone.
  virtual std::expected<void, std::string> switch_on() = 0;
  // Opens the desktop's own accessibility settings, where it has them.
  virtual void open_settings() = 0;

  // The focused window and the nodes marked focused in the application with
  // this process id. An error when it has no tree or does not answer in time.
  virtual std::expected<FocusedNodes, std::string> focused_nodes(std::int32_t pid, FocusQuery query) = 0;

  // The focused window and field, the field chosen by `field_among`.
  std::expected<AppFocus, std::string> focus_of(std::int32_t pid, FocusQuery query = {}) {
    auto found = focused_nodes(pid, std::move(query));
    if (!found) return std::unexpected(std::move(found.error()));
    return AppFocus{std::move(found->window), field_among(found->nodes), std::move(found->selection)};
  }

  // The element's role in the toolkit's words ("text", "entry", "password text").
  virtual std::optional<std::string> role(const Element& element) = 0;
  // The selected text; empty for a caret; none without a text interface.
  virtual std::optional<std::string> selected_text(const Element& element) = 0;
  virtual std::optional<TextRange> selected_range(const Element& element) = 0;
  // Both of the above from one read of the selection; none without a text interface.
  virtual std::optional<SelectedText> selected_text_and_range(const Element& element) {
    auto text = selected_text(element);
    if (!text) return std::nullopt;
    auto range = text->empty() ? std::nullopt : selected_range(element);
    return SelectedText{std::move(*text), range};
  }
  // The element's whole text.
  virtual std::optional<std::string> text_value(const Element& element) = 0;
  // Where the range lies, as the application reports it (checking it is the caller's).
  // Toolkits compute it in time that grows with the range.
  virtual std::optional<Frame> bounds_of_range(const Element& element, TextRange range) = 0;
  // Where one character lies; the same cost at any offset.
  virtual std::optional<Frame> bounds_of_character(const Element& element, std::int64_t offset) = 0;
  // Where the element itself lies on screen.
  virtual std::optional<Frame> bounds(const Element& element) = 0;
  // The two above at once: a backend may put every question to the
  // application before the first answer comes back.
  virtual Frames frames_of(const Element& element, std::span<const std::int64_t> offsets) {
    Frames frames;
    for (const std::int64_t offset : offsets) frames.characters.push_back(bounds_of_character(element, offset));
    frames.element = bounds(element);
    return frames;
  }
  // A password field: its text must never be read or copied.
  virtual std::optional<bool> is_secure(const Element& element) = 0;
  virtual std::optional<bool> is_editable(const Element& element) = 0;
  // None at the top of the tree.
  virtual std::optional<Element> parent(const Element& element) = 0;
  // The document-range selection seen from this element; none where the
  // toolkit keeps no such ranges, which is why it need not be overridden.
  virtual std::optional<MarkedSelection> marked_selection(const Element&) { return std::nullopt; }

  // The menus of the application's menu bar, in order; an error when it has
  // none or does not answer in time.
  virtual std::expected<std::vector<Menu>, std::string> menu_bar(std::int32_t pid) = 0;
  // The first item of the menu bar, in its order, whose shortcut `matches`;
  // none when no item's does. Backends may stop reading at the first match.
  virtual std::expected<std::optional<MenuItem>, std::string> menu_item_where(
      std::int32_t pid, const std::function<bool(const KeyBinding&)>& matches) {
    auto menus = menu_bar(pid);
    if (!menus) return std::unexpected(menus.error());
    for (auto& menu : *menus)
      for (auto& item : menu.items)
        if (item.binding && matches(*item.binding)) return std::move(item);
    return std::nullopt;
  }
  // Whether a menu item is enabled now; none when it is gone or does not answer.
  virtual std::optional<bool> is_enabled(const Element& item) = 0;
  // Activates a menu item as a click would.
  virtual std::expected<void, std::string> press(const Element& item) = 0;

private:
  static std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }

  std::uint64_t serial_;
};

}  // namespace desktop
