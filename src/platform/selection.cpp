#include "platform/selection.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "desktop/shortcuts.hpp"
#include "diag/log.hpp"
#include "platform/on_main.hpp"

namespace platform {

namespace {

constexpr int kMaxAncestors = 10;

// The browsers by their ids here: desktop-file ids of the usual packages, and
// the reverse-DNS ids that Flatpak builds of the same browsers carry.
constexpr std::array<std::string_view, 14> kCanvasBrowsers = {
    "firefox",
    "firefox-esr",
    "chromium",
    "google-chrome",
    "brave-browser",
    "vivaldi-stable",
    "microsoft-edge",
    "com.google.Chrome",
    "com.brave.Browser",
    "org.mozilla.firefox",
    "com.vivaldi.Vivaldi",
    "com.microsoft.Edge",
    "org.chromium.Chromium",
    "company.thebrowser.Browser",
};

void say(std::string_view line) { diag::log("native", line); }

// The lines an operation gives up with: not trusted, nothing in front, this
// program in front.
struct PreambleLines {
  std::string_view untrusted;
  std::string_view no_front;
  std::string_view own_front;
};

PreambleLines lines_of(Operation operation) {
  using enum Operation;
  switch (operation) {
    case Read:
      return {"read: the desktop has not granted Accessibility to this build", "read: no app is in front",
              "read: ortavo itself is in front, so there is no selection of the user's to read"};
    case Copy:
      return {"copy: the desktop has not granted Accessibility to this build", "copy: no app is in front",
              "copy: ortavo itself is in front, so no cmd+c is sent"};
    case Replace:
      return {"not trusted, leaving the text on the clipboard",
              "no app in front, leaving the text on the clipboard",
              "ortavo itself is in front, so the result stays on the clipboard"};
    case Undo:
      return {"undo: the desktop has not granted Accessibility to this build", "undo: no app is in front",
              "undo: ortavo itself is in front, so no cmd+z is posted"};
  }
  return {};
}

bool focused_role_is_terminal(desktop::Accessibility& accessibility, std::int32_t pid) {
  const auto focus = accessibility.focus_of(pid, {.window_title = false});
  return focus && focus->field && accessibility.role(*focus->field) == kTerminalRole;
}

std::optional<FoundSelection> own_selected_text(desktop::Accessibility& accessibility,
                                                const desktop::Element& element) {
  // The range comes with the text: asking for it again costs two more round trips.
  auto selected = accessibility.selected_text_and_range(element);
  // An object the application did not spell out would be sent as a stand-in
  // character, and the paste would put the answer over all it holds.
  if (!selected || selected->text.empty() || holds_object(selected->text)) return std::nullopt;
  std::optional<Rect> rect;
  if (selected->ends) {
    const auto frame = selection_frame(accessibility, element, selected->ends->first, selected->ends->second);
    if (frame) rect = Rect::counting(*frame);
  } else if (selected->range) {
    rect = bounds_for_range(accessibility, element, *selected->range);
  }
  return FoundSelection{Selection{selected->text, rect},
                        SelectionSeen{element, selected->range, selected->text, false, selected->ends}};
}

std::optional<FoundSelection> marked_selection(desktop::Accessibility& accessibility,
                                               const desktop::Element& element) {
  auto marked = accessibility.marked_selection(element);
  if (!marked || marked->text.empty() || holds_object(marked->text)) return std::nullopt;
  auto rect = marked->bounds ? Rect::counting(*marked->bounds) : std::nullopt;
  return FoundSelection{Selection{marked->text, rect},
                        SelectionSeen{element, std::nullopt, marked->text, /*marked=*/true}};
}

// The frame from the first character's to the last's; over several lines the
// lines between run the width of the field that `field_frame` answers.
template <typename FieldFrame>
desktop::Frame spanning(const desktop::Frame& first, const desktop::Frame& last, FieldFrame field_frame) {
  double left = std::min(first.x, last.x);
  double right = std::max(first.x + first.width, last.x + last.width);
  const double top = std::min(first.y, last.y);
  const double bottom = std::max(first.y + first.height, last.y + last.height);
  if (last.y >= first.y + first.height) {
    if (const std::optional<desktop::Frame> field = field_frame()) {
      left = std::min(left, field->x);
      right = std::max(right, field->x + field->width);
    }
  }
  return desktop::Frame{left, top, right - left, bottom - top};
}

}  // namespace

bool holds_object(std::string_view text) { return text.find("\xEF\xBF\xBC") != std::string_view::npos; }

std::optional<Rect> Rect::counting(const desktop::Frame& frame) {
  const bool finite = std::isfinite(frame.x) && std::isfinite(frame.y) && std::isfinite(frame.width) &&
                      std::isfinite(frame.height);
  if (!finite || !(frame.width > 0) || !(frame.height > 0)) return std::nullopt;
  return Rect{frame.x, frame.y, frame.width, frame.height};
}

nlohmann::ordered_json to_json(const Rect& rect) {
  nlohmann::ordered_json out;
  out["x"] = rect.x;
  out["y"] = rect.y;
  out["width"] = rect.width;
  out["height"] = rect.height;
  return out;
}

Source Source::now(const desktop::Clock& clock, std::int32_t pid, Way way, Focus focus) {
  return Source{clock.steady_now(), std::move(focus), pid, way};
}

std::string_view way_words(Source::Way way) {
  return way == Source::Way::Pasteboard ? "off the pasteboard" : "through the accessibility api";
}

nlohmann::ordered_json to_json(const SelectionAnswer& answer) {
  nlohmann::ordered_json out;
  out["text"] = answer.text;
  out["rect"] = answer.rect ? to_json(*answer.rect) : nlohmann::ordered_json(nullptr);
  out["app"] = nlohmann::ordered_json(to_json(answer.app));
  out["sourceId"] = answer.source_id;
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

bool canvas_page(std::string_view bundle_id, std::string_view window_title) {
  bool browser = false;
  for (std::string_view id : kCanvasBrowsers) browser = browser || id == bundle_id;
  return browser && (window_title.find("Google Maps") != std::string_view::npos ||
                     window_title.find("Google Earth") != std::string_view::npos);
}

void learn_front_focus(const desktop::Desktop& desktop, std::int32_t pid, const AppInfo& app,
                       const config::Exclusions& excluded) {
  if (!desktop.accessibility.is_on() || pid == desktop.workspace.own_pid() || app.terminal ||
      excluded.matches(app.bundle_id))
    return;
  (void)desktop.accessibility.focus_of(pid, {.window_title = false});
}

std::optional<SelectionRead> read_selection(const desktop::Desktop& desktop, const config::Exclusions& excluded,
                                            std::optional<std::chrono::steady_clock::time_point> handed_back) {
  auto front = preamble(desktop, Operation::Read, excluded);
  if (!front) return std::nullopt;
  // Applications expose their trees once the session's accessibility is on;
  // there is no per-application switch to set first.

  // The front application's own focus: a session-wide focused element may lie
  // in another application than the front one, and pairing it with the front
  // window would name a place that never held the text.
  desktop::Accessibility& accessibility = desktop.accessibility;
  auto focus = accessibility.focus_of(front->pid, {.window_title = false});
  // X gives the keyboard back when the shortcut is let go, or the toast lets it
  // go, and the application shows its focused field again only once it has
  // seen that.
  auto released = desktop::shortcut_released_at();
  if (handed_back && (!released || *handed_back > *released)) released = handed_back;
  const auto returning = [&] {
    const auto since = desktop.clock.steady_now() - *released;
    return since >= std::chrono::nanoseconds::zero() && since < kFocusReturnLimit;
  };
  // Until then the application may show a panel of its window as focused, or
  // the field without its selection yet: it is looked at again meanwhile.
  std::optional<FoundSelection> found;
  std::optional<std::string> role;
  for (;; desktop.clock.sleep_for(kFocusReturnPoll),
          focus = accessibility.focus_of(front->pid, {.window_title = false})) {
    const bool again = released && returning();
    if (!focus || !focus->field) {
      if (again) continue;
      say("read: the app in front reports no focused element");
      return std::nullopt;
    }
    role = accessibility.role(*focus->field);
    if (role == kTerminalRole) {
      say_terminal(front->app);
      return std::nullopt;
    }
    found = find_selection(accessibility, *focus->field);
    // Some toolkits mark more than the field as focused: LibreOffice a panel
    // as it starts, or after an undo the paragraph it replaced, beside the one
    // that holds the caret and the selection.
    if (!found) {
      const auto marked =
          accessibility.focused_nodes(front->pid, {.window_title = false, .every_text_node = true});
      for (const auto& node : marked ? marked->nodes : std::vector<desktop::FocusedNode>()) {
        if (node.element == *focus->field) continue;
        if ((found = find_selection(accessibility, node.element))) {
          focus->field = node.element;
          role = accessibility.role(node.element);
          break;
        }
      }
    }
    if (found || !again) break;
  }
  if (!found) {
    say("read: a focused element, but nothing selected that the accessibility api exposes");
    return std::nullopt;
  }
  say("read " + std::to_string(scalar_count(found->selection.text)) + " characters " +
      std::string(way_words(Source::Way::Accessibility)));

  Focus where;
  if (focus->window) where.window = focus->window->element;
  if (role == kParagraphRole) where.document = accessibility.parent(*focus->field);
  where.field = std::move(focus->field);
  auto source = Source::now(desktop.clock, front->pid, Source::Way::Accessibility, std::move(where));
  source.selection = std::move(found->seen);
  return SelectionRead{std::move(found->selection), std::move(front->app), std::move(source)};
}

}  // namespace platform

namespace platform {

Focus Focus::around(desktop::Accessibility& accessibility, std::int32_t pid,
                    std::optional<desktop::Element> field) {
  Focus focus;
  if (auto app = accessibility.focus_of(pid, {.window_title = false}); app && app->window)
    focus.window = app->window->element;
  focus.field = std::move(field);
  return focus;
}

std::optional<Front> preamble(const desktop::Desktop& desktop, Operation operation,
                              const config::Exclusions& excluded) {
  const PreambleLines lines = lines_of(operation);
  if (!desktop.accessibility.is_on()) {
    say(lines.untrusted);
    return std::nullopt;
  }
  desktop::Workspace& workspace = desktop.workspace;
  auto front = on_main(desktop.main, desktop.clock, [&workspace] { return frontmost_on_main(workspace); });
  if (!front || !*front) {
    say(lines.no_front);
    return std::nullopt;
  }
  auto [pid, app] = std::move(**front);
  if (pid == workspace.own_pid()) {
    say(lines.own_front);
    return std::nullopt;
  }
  // A read looks at the role of the field it finds: right after a shortcut
  // the application may not show its focused field yet.
  if (app.terminal || (operation != Operation::Read && focused_role_is_terminal(desktop.accessibility, pid))) {
    say_terminal(app);
    return std::nullopt;
  }
  if (is_quiet_in(app, excluded)) return std::nullopt;
  return Front{pid, std::move(app)};
}

std::optional<desktop::Frame> selection_frame(desktop::Accessibility& accessibility,
                                              const desktop::Element& element, desktop::TextRange range) {
  if (range.length <= 0) return std::nullopt;
  // The field's own frame is asked with the characters: over several lines it
  // is needed, and asked together it costs no round trip of its own.
  const std::int64_t ends[] = {range.start, range.start + range.length - 1};
  const desktop::Frames frames = accessibility.frames_of(element, std::span(ends, range.length == 1 ? 1 : 2));
  // A character's frame without height is a toolkit's way of saying none.
  const auto character = [&](std::size_t at) -> std::optional<desktop::Frame> {
    if (at >= frames.characters.size()) return std::nullopt;
    const auto& frame = frames.characters[at];
    if (!frame || !(frame->height > 0)) return std::nullopt;
    return frame;
  };
  const auto first = character(0);
  const auto last = range.length == 1 ? first : character(1);
  if (!first || !last) return std::nullopt;
  return spanning(*first, *last, [&] { return frames.element; });
}

std::optional<desktop::Frame> selection_frame(desktop::Accessibility& accessibility, const desktop::Element& field,
                                              const desktop::TextPoint& first, const desktop::TextPoint& last) {
  const auto character = [&](const desktop::TextPoint& at) -> std::optional<desktop::Frame> {
    auto frame = accessibility.bounds_of_character(at.element, at.offset);
    if (!frame || !(frame->height > 0)) return std::nullopt;
    return frame;
  };
  const auto start = character(first);
  const auto end = first == last ? start : character(last);
  if (!start || !end) return std::nullopt;
  return spanning(*start, *end, [&] { return accessibility.bounds(field); });
}

std::optional<Rect> bounds_for_range(desktop::Accessibility& accessibility, const desktop::Element& element,
                                     desktop::TextRange range) {
  auto frame = selection_frame(accessibility, element, range);
  if (!frame) return std::nullopt;
  return Rect::counting(*frame);
}

std::optional<Selection> selection_on(desktop::Accessibility& accessibility, const desktop::Element& element) {
  auto found = find_selection(accessibility, element);
  if (!found) return std::nullopt;
  return std::move(found->selection);
}

std::optional<FoundSelection> find_selection(desktop::Accessibility& accessibility,
                                             const desktop::Element& element) {
  if (auto own = own_selected_text(accessibility, element)) return own;
  if (auto marked = marked_selection(accessibility, element)) return marked;
  // Web content often keeps the selection on a container above the focused
  // element, and as a document range rather than as one element's text.
  std::optional<desktop::Element> at = element;
  for (int climbed = 0; climbed < kMaxAncestors; ++climbed) {
    at = accessibility.parent(*at);
    if (!at) return std::nullopt;
    if (auto marked = marked_selection(accessibility, *at)) return marked;
    if (auto own = own_selected_text(accessibility, *at)) return own;
  }
  return std::nullopt;
}

}  // namespace platform
