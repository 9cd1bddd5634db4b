#pragma once
// Reading the user's selection in the front application through its
// accessibility tree, without touching the clipboard; and what the selection
// operations (read, copy, replace, undo) share: their common preamble, the
// record of where a text came from, and the JSON shapes of the answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/desktop.hpp"
#include "platform/apps.hpp"

namespace platform {

// Global top-left coordinates, as the accessibility tree reports them.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;

  // The rectangle only when all four values are finite and both sizes are
  // above 0; anything else counts as no rectangle.
  static std::optional<Rect> counting(const desktop::Frame& frame);
  bool operator==(const Rect&) const = default;
};
// Keys "x", "y", "width", "height", in that order.
nlohmann::ordered_json to_json(const Rect& rect);

struct Selection {
  std::string text;  // never empty
  std::optional<Rect> rect;
  bool operator==(const Selection&) const = default;
};

}  // namespace platform

namespace platform {

// Where the application's keyboard focus was: its focused window and the
// field a text was read from. Copies share the elements; the last one to go
// releases them.
struct Focus {
  std::optional<desktop::Element> window;
  std::optional<desktop::Element> field;
  // The document the field is a paragraph of, where each paragraph is an
  // element of its own (office documents): a paste that joins paragraphs
  // leaves the caret in another element of the same document.
  std::optional<desktop::Element> document{};

  // The focused window of `pid` paired with `field` (which may be none); no
  // window when the application does not answer.
  static Focus around(desktop::Accessibility& accessibility, std::int32_t pid,
                      std::optional<desktop::Element> field);
};

}  // namespace platform

namespace platform {

// A selection as a read found it: the element that held it (the field or one
// of its ancestors), its range there, none for a document-range selection,
// and its text.
struct SelectionSeen {
  desktop::Element element;
  std::optional<desktop::TextRange> range;
  std::string text;
  bool marked = false;
  // Where the text was put together from several elements (`SelectedText::ends`).
  std::optional<std::pair<desktop::TextPoint, desktop::TextPoint>> ends{};
};

struct Source {
  // How the text was taken.
  enum class Way : std::uint8_t { Accessibility = 0, Pasteboard = 1 };

  std::chrono::steady_clock::time_point at;  // when it was taken
  Focus focus;
  std::int32_t pid = 0;
  Way way = Way::Accessibility;
  // What a read through accessibility saw; none off the pasteboard.
  std::optional<SelectionSeen> selection{};

  // Stamped with the clock's present moment.
  static Source now(const desktop::Clock& clock, std::int32_t pid, Way way, Focus focus);
};

// "through the accessibility api" or "off the pasteboard", as log lines say it.
std::string_view way_words(Source::Way way);

struct SelectionRead {
  Selection selection;
  AppInfo app;
  Source source;  // way Accessibility
};

// What the read_selection command answers the page.
struct SelectionAnswer {
  std::string text;
  std::optional<Rect> rect;
  AppInfo app;
  std::uint64_t source_id = 0;
};
// Keys "text", "rect" (null when none), "app", "sourceId", in that order.
nlohmann::ordered_json to_json(const SelectionAnswer& answer);

// The selected text and where it lies in the front application, unless it is
// this program itself or matches one of the `excluded` bundle-id patterns.
// Every way of finding nothing logs one line. A worker thread: the front
// application is asked for on the main thread, and waited for.
// `handed_back`: when the toast just gave the keyboard back to the front
// application, which is then looked at again for a moment, as after a shortcut.
std::optional<SelectionRead> read_selection(const desktop::Desktop& desktop, const config::Exclusions& excluded,
                                            std::optional<std::chrono::steady_clock::time_point> handed_back = {});

// The focus an application took before this program listened came with no
// event: the one in front at start is asked once where its focus is, so that
// a first read there finds the field as later ones do. Nothing of its text is
// read; this program, terminals and excluded applications are left alone, and
// nothing is logged. A worker thread.
void learn_front_focus(const desktop::Desktop& desktop, std::int32_t pid, const AppInfo& app,
                       const config::Exclusions& excluded);

// A browser page that draws on a canvas, where the Copy menu item's state
// says nothing about a selection.
bool canvas_page(std::string_view bundle_id, std::string_view window_title);

// The number of Unicode scalar values in UTF-8 text.
std::size_t scalar_count(std::string_view text);

}  // namespace platform

namespace platform {

enum class Operation { Read, Copy, Replace, Undo };

struct Front {
  std::int32_t pid = 0;
  AppInfo app;
};

// The checks every selection operation makes first: accessibility is on, an
// application with a bundle id is in front, it is not this program, and it is
// not excluded. Answers the front application, or none after the
// operation's own line (an excluded one logs is_quiet_in's line instead).
std::optional<Front> preamble(const desktop::Desktop& desktop, Operation operation,
                              const config::Exclusions& excluded);

// The selection of one element: its own selected text, then its marked
// selection, then those of up to ten ancestors (marked selection first).
std::optional<Selection> selection_on(desktop::Accessibility& accessibility, const desktop::Element& element);

struct FoundSelection {
  Selection selection;
  SelectionSeen seen;
};
// The same, with where it was found.
std::optional<FoundSelection> find_selection(desktop::Accessibility& accessibility,
                                             const desktop::Element& element);

// Where a range lies, from its first and last characters alone (and, over
// several lines, the field's width), so the cost does not grow with the range.
// None for a caret or when a character's frame is missing.
std::optional<desktop::Frame> selection_frame(desktop::Accessibility& accessibility,
                                              const desktop::Element& element, desktop::TextRange range);

// The bounds of a range of the element, when they count.
std::optional<Rect> bounds_for_range(desktop::Accessibility& accessibility, const desktop::Element& element,
                                     desktop::TextRange range);

// Where a text put together from several elements lies: from its first and
// last characters, in whichever elements they are, and over several lines
// the width of `field`, which holds them all.
std::optional<desktop::Frame> selection_frame(desktop::Accessibility& accessibility, const desktop::Element& field,
                                              const desktop::TextPoint& first, const desktop::TextPoint& last);

// Whether a text still holds the character that stands for an embedded object
// (U+FFFC), which no one may take for what the user selected.
bool holds_object(std::string_view text);

// How long after a grab ends (a shortcut let go, the toast handing the
// keyboard back) the application in front may still be taking its focus
// back, and how often to look meanwhile.
inline constexpr std::chrono::milliseconds kFocusReturnLimit{300};
inline constexpr std::chrono::milliseconds kFocusReturnPoll{20};

// The role names read and place checks look for.
inline constexpr std::string_view kParagraphRole = "paragraph";

}  // namespace platform
