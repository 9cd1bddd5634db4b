#include "panels/panels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include <gtk/gtk.h>

#include "desktop/host.hpp"
#include "desktop/window_hints.hpp"
#include "shell/app.hpp"
#include "shell/errors.hpp"

namespace panels {

namespace toast_panel {

// What the panel support keeps under a window's label once that window is a
// panel: enough to reach the shell's window again, never a reference of its own.
struct ToastPanel {
  std::string label;
};

}  // namespace toast_panel

namespace {

// The panels by window label; operations find their panel here.
struct Registry {
  std::map<std::string, toast_panel::ToastPanel, std::less<>> panels;
};

bool holds(const desktop::Frame& f, desktop::Point p) {
  return p.x >= f.x && p.x < f.x + f.width && p.y >= f.y && p.y < f.y + f.height;
}

// The toast window once it is a panel; null before setup.
GtkWindow* find_toast(shell::App& app) {
  auto registry = app.state<Registry>();
  if (!registry) return nullptr;
  auto panel = registry->panels.find(kToast);
  if (panel == registry->panels.end()) return nullptr;
  shell::Window* window = app.window(panel->second.label);
  return window ? window->gtk() : nullptr;
}

std::expected<GtkWindow*, std::string> checked_panel(shell::App& app, std::string_view label) {
  if (label != kToast) return std::unexpected(no_such_panel(label));
  if (!app.on_main_thread()) return std::unexpected(std::string(kOffMainThread));
  GtkWindow* panel = find_toast(app);
  if (!panel) return std::unexpected(std::string(kNotReady));
  return panel;
}

// The window system's own hints; without them the panel keeps what GTK gives it.
std::expected<void, std::string> non_activating(shell::App& app, GtkWindow* w) {
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  auto hints = app.state<desktop::WindowHints>();
  if (!hints) return std::unexpected(std::string("no window hints on this desktop"));
  return hints->takes_focus_hints(w);
}

std::expected<desktop::Point, std::string> pointer_position(GtkWindow* w) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return desktop::Point{};  // no pointer: the first screen
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return desktop::Point{static_cast<double>(x), static_cast<double>(y)};
}

}  // namespace

std::string no_such_panel(std::string_view label) {
  return "there is no panel called " + std::string(label);
}

std::expected<desktop::Frame, std::string> place(const std::vector<desktop::Screen>& screens,
                                                 desktop::Point pointer, double height, bool rtl) {
  if (screens.empty()) return std::unexpected(std::string(kNoScreens));
  auto under = std::find_if(screens.begin(), screens.end(),
                            [&](const desktop::Screen& s) { return holds(s.frame, pointer); });
  const desktop::Frame& area = (under == screens.end() ? screens.front() : *under).work_area;
  desktop::Frame f;
  f.width = std::min(kPanelWidth, area.width);
  f.height = std::min(std::max(height, kMinContentHeight) + kExtraHeight, area.height);
  f.x = rtl ? area.x : area.x + area.width - f.width;
  f.y = area.y + area.height - f.height;
  return f;
}

std::expected<void, std::string> setup(shell::App& app) {
  shell::Window* window = app.window(kToast);
  if (!window) return std::unexpected(shell::errors::window_not_found(kToast));
  GtkWindow* w = window->gtk();
  if (!w) return std::unexpected(std::string(shell::errors::kNoNativeHandle));

  // A utility window floats beside the others; with no input hint and no user
  // time on map the window manager neither focuses nor activates it.
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_keep_above(w, TRUE);
  if (auto ok = non_activating(app, w); !ok)
    std::fprintf(stderr, "[ortavo] the toast panel did not take the non-activating style: %s\n",
                 ok.error().c_str());
  gtk_window_set_decorated(w, FALSE);
  gtk_window_stick(w);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  // A close request only hides it: the window and its page live for the whole process.
  g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) {
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   nullptr);

  auto registry = app.state<Registry>();
  if (!registry) {
    registry = std::make_shared<Registry>();
    app.manage(registry);
  }
  registry->panels.insert_or_assign(std::string(kToast),
                                    toast_panel::ToastPanel{std::string(kToast)});
  return {};
}

std::expected<void, std::string> show_panel(shell::App& app, std::string_view label, double height,
                                            bool rtl) {
  auto panel = checked_panel(app, label);
  if (!panel) return std::unexpected(panel.error());
  GtkWindow* w = *panel;
  auto host = app.state<desktop::Host>();
  auto screens = host ? host->desktop().screens.screens() : std::vector<desktop::Screen>{};
  auto pointer = pointer_position(w);
  auto frame = place(screens, *pointer, height, rtl);
  if (!frame) return std::unexpected(frame.error());

  gtk_window_resize(w, static_cast<int>(std::lround(frame->width)),
                    static_cast<int>(std::lround(frame->height)));
  gtk_window_move(w, static_cast<int>(std::lround(frame->x)),
                  static_cast<int>(std::lround(frame->y)));
  // Shown and raised, never presented: presenting would ask for the focus.
  gtk_widget_show(GTK_WIDGET(w));
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_raise(gdk);
  return {};
}

std::expected<void, std::string> hide_panel(shell::App& app, std::string_view label) {
  auto panel = checked_panel(app, label);
  if (!panel) return std::unexpected(panel.error());
  gtk_widget_hide(GTK_WIDGET(*panel));
  return {};
}

KeyHolder release_key_window(shell::App& app) {
  if (!app.on_main_thread()) return KeyHolder::Nobody;
  GtkWindow* panel = find_toast(app);
  if (panel && gtk_window_is_active(panel)) {
    gtk_widget_hide(GTK_WIDGET(panel));
    return gtk_window_is_active(panel) ? KeyHolder::ToastStillKey : KeyHolder::Nobody;
  }
  GList* all = gtk_window_list_toplevels();
  bool own = false;
  for (GList* it = all; it; it = it->next)
    if (GTK_WINDOW(it->data) != panel && gtk_window_is_active(GTK_WINDOW(it->data))) own = true;
  g_list_free(all);
  return own ? KeyHolder::OwnWindowKey : KeyHolder::Nobody;
}

}  // namespace panels
