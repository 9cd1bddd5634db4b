// Reads another application's focused field through the AT-SPI backend and
// prints one JSON object, for the end-to-end tests:
//
//   selection_probe (PID|front) [--reads N] [--climb] [--menus] [--press MENU/ITEM]
//
// {"pid", "on", "read": {"ms", "error"?, "window"?, "field"?: {"role", "text",
//  "range", "bounds", "secure", "editable"}}, "climb"?: {"roles", "windowAmongThem",
//  "value"}, "warm"?: {"reads", "alike",
//  "medianMs", "maxMs"}, "menus"?: [...], "pressed"?: true|text,
//  "fieldAfterPress"?: the selected text of the field focused before it, "startError"?}
//
// "front" is the application of the active window. --climb follows the
// field's parents to the top and reads its whole text. --reads repeats the read,
// times the repeats and says whether each answered as the first; --press runs
// before the read.

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/dbus/atspi/atspi_accessibility.hpp"
#include "desktop/x11/x11_workspace.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

template <typename T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

json frame_json(const std::optional<desktop::Frame>& f) {
  if (!f) return nullptr;
  return {{"x", f->x}, {"y", f->y}, {"width", f->width}, {"height", f->height}};
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What the selection read asks of the focused field, timed from the focus look-up on.
json read_selection(desktop::Accessibility& ax, std::int32_t pid) {
  const auto start = Clock::now();
  json out;
  auto focus = ax.focus_of(pid);
  if (!focus) {
    out["error"] = focus.error();
  } else {
    out["window"] = focus->window ? json(focus->window->title) : json(nullptr);
    if (focus->field) {
      const auto& field = *focus->field;
      auto range = ax.selected_range(field);
      json f = {{"role", or_null(ax.role(field))}, {"text", or_null(ax.selected_text(field))}};
      f["range"] = range ? json{{"start", range->start}, {"length", range->length}} : json(nullptr);
      f["bounds"] = range ? frame_json(ax.bounds_of_range(field, *range)) : json(nullptr);
      f["secure"] = or_null(ax.is_secure(field));
      f["editable"] = or_null(ax.is_editable(field));
      out["field"] = f;
    } else {
      out["field"] = nullptr;
    }
  }
  out["ms"] = ms_since(start);
  return out;
}

// The roles from the field's parent up to the top, and whether the focused
// window is one of those ancestors.
json climb_json(desktop::Accessibility& ax, std::int32_t pid) {
  auto focus = ax.focus_of(pid);
  if (!focus || !focus->field) return nullptr;
  json roles = json::array();
  bool window_among = false;
  auto at = ax.parent(*focus->field);
  for (int depth = 0; at && depth < 32; ++depth, at = ax.parent(*at)) {
    roles.push_back(or_null(ax.role(*at)));
    window_among = window_among || (focus->window && *at == focus->window->element);
  }
  return {{"roles", roles}, {"windowAmongThem", window_among}, {"value", or_null(ax.text_value(*focus->field))}};
}

json menus_json(const std::vector<desktop::Menu>& menus) {
  json out = json::array();
  for (const auto& menu : menus) {
    json items = json::array();
    for (const auto& item : menu.items) {
      json binding = nullptr;
      if (item.binding) {
        const auto& m = item.binding->modifiers;
        binding = {{"key", item.binding->key},
                   {"shift", m.shift},
                   {"control", m.control},
                   {"alt", m.alt},
                   {"super", m.super}};
      }
      items.push_back({{"title", item.title}, {"enabled", or_null(item.enabled)}, {"binding", binding}});
    }
    out.push_back({{"title", menu.title}, {"items", items}});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The probe is a GTK program with GTK's own accessibility bridge on, as the
  // program itself has it: the reader's connection must stay apart from it.
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("selection_probe: cannot open the display\n", stderr);
    return 1;
  }
  if (args.empty()) {
    std::fputs("usage: selection_probe (PID|front) [--reads N] [--climb] [--menus] [--press MENU/ITEM]\n", stderr);
    return 2;
  }

  std::int32_t pid = 0;
  if (args[0] == "front") {
    desktop::x11::X11Workspace workspace;
    auto front = workspace.front_app();
    pid = front ? front->pid : 0;
  } else {
    pid = std::atoi(args[0].c_str());
  }
  json out = {{"pid", pid}};

  auto started = desktop::atspi::AtspiAccessibility::start();
  if (!started) {
    out["startError"] = started.error();
    std::puts(out.dump().c_str());
    return 0;
  }
  desktop::Accessibility& ax = **started;
  out["on"] = ax.is_on();

  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--press" && i + 1 < args.size()) {
      const std::string wanted = args[++i];
      // The field is read again after the press: GTK leaves the focus nowhere then.
      auto before = ax.focus_of(pid);
      auto menus = ax.menu_bar(pid);
      if (!menus) {
        out["pressed"] = menus.error();
        continue;
      }
      out["pressed"] = "no such menu item";
      for (const auto& menu : *menus)
        for (const auto& item : menu.items)
          if (menu.title + "/" + item.title == wanted) {
            auto pressed = ax.press(item.element);
            out["pressed"] = pressed ? json(true) : json(pressed.error());
          }
      out["fieldAfterPress"] = before && before->field ? or_null(ax.selected_text(*before->field)) : json(nullptr);
    } else if (args[i] == "--climb") {
      out["climb"] = climb_json(ax, pid);
    } else if (args[i] == "--menus") {
      auto menus = ax.menu_bar(pid);
      out["menus"] = menus ? menus_json(*menus) : json(menus.error());
    }
  }

  out["read"] = read_selection(ax, pid);

  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] != "--reads") continue;
    const int reads = std::max(1, std::atoi(args[i + 1].c_str()));
    json first = out["read"];
    first.erase("ms");
    std::vector<double> times;
    bool alike = true;
    for (int r = 0; r < reads; ++r) {
      json again = read_selection(ax, pid);
      times.push_back(again["ms"].get<double>());
      again.erase("ms");
      alike = alike && again == first;
    }
    std::sort(times.begin(), times.end());
    out["warm"] = {
        {"reads", reads}, {"alike", alike}, {"medianMs", times[times.size() / 2]}, {"maxMs", times.back()}};
  }

  std::puts(out.dump().c_str());
  return 0;
}
