#pragma once
// Other applications' user interface as their accessibility trees expose it:
// the focused field and window, the selection and where it lies on screen,
// and the menu bar's items, which can be pressed.
//
// Any thread. Every call into another application is bounded by the backend's
// time-out (half a second); a call that fails, times out or meets an attribute
// of another type answers none or an error, never a guess.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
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
};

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
  virtual ~Accessibility() = default;

  // Whether the session's accessibility is on, so that trees can be read at all.
  virtual bool is_on() = 0;

  // The focused window and field of the application with this process id.
  // An error when the application has no tree or does not answer in time.
  virtual std::expected<AppFocus, std::string> focus_of(std::int32_t pid) = 0;

  // The element's role in the toolkit's words ("text", "entry", "password text").
  virtual std::optional<std::string> role(const Element& element) = 0;
  // The selected text; empty for a caret; none without a text interface.
  virtual std::optional<std::string> selected_text(const Element& element) = 0;
  virtual std::optional<TextRange> selected_range(const Element& element) = 0;
  // The element's whole text.
  virtual std::optional<std::string> text_value(const Element& element) = 0;
  // Where the range lies, as the application reports it (checking it is the caller's).
  virtual std::optional<Frame> bounds_of_range(const Element& element, TextRange range) = 0;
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
  // Activates a menu item as a click would.
  virtual std::expected<void, std::string> press(const Element& item) = 0;
};

}  // namespace desktop
