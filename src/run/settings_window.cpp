#include "run/settings_window.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <gtk/gtk.h>

#include "desktop/host.hpp"
#include "shell/app.hpp"

namespace run {

std::optional<SettingsPlace> settings_place(const std::vector<desktop::Screen>& screens,
                                            std::optional<desktop::Point> pointer, desktop::Insets frame,
                                            double width, double height) {
  const desktop::Screen* screen = pointer           ? desktop::screen_under(screens, *pointer)
                                  : screens.empty() ? nullptr
                                                    : &screens.front();
  if (!screen) return std::nullopt;
  const desktop::Frame& area = screen->work_area;
  const double across = frame.left + frame.right, down = frame.top + frame.bottom;
  SettingsPlace place;
  place.outer.width = std::min(width + across, std::max(0.0, area.width - 2 * kSettingsMarginPx));
  place.outer.height = std::min(height + down, std::max(0.0, area.height - 2 * kSettingsMarginPx));
  place.outer.x = area.x + std::floor((area.width - place.outer.width) / 2);
  place.outer.y = area.y + std::floor((area.height - place.outer.height) / 2);
  place.width = std::max(1.0, place.outer.width - across);
  place.height = std::max(1.0, place.outer.height - down);
  return place;
}

std::optional<SettingsPlace> settings_place(desktop::Desktop desktop, GtkWindow* window, double width,
                                            double height) {
  auto frame = desktop.window_hints.frame_extents(window);
  if (!frame) desktop.window_hints.ask_frame_extents(window);
  // Where the pointer cannot be had, the primary screen.
  const auto pointer = desktop.keys.pointer();
  return settings_place(desktop.screens.screens(), pointer ? std::optional(*pointer) : std::nullopt,
                        frame.value_or(kFrameGuess), width, height);
}

void fit_settings(shell::App& app, shell::Window& settings) {
  auto host = app.state<desktop::Host>();
  const auto& windows = app.context().windows;
  auto def = std::find_if(windows.begin(), windows.end(),
                          [&](const shell::WindowDef& w) { return w.label == settings.label(); });
  if (!host || def == windows.end()) return;
  auto place = settings_place(host->desktop(), settings.gtk(), def->width, def->height);
  if (!place) return;
  const int x = static_cast<int>(std::lround(place->outer.x));
  const int y = static_cast<int>(std::lround(place->outer.y));
  const int width = static_cast<int>(std::lround(place->width));
  const int height = static_cast<int>(std::lround(place->height));
  // GTK keeps the size for the show and asks for the place at the first map
  // only; a window shown before would map where it was, at its old size, and
  // the window manager would push it back inside the work area at its edge.
  // Moved before it maps, the frame's corner goes where it is asked for.
  gtk_window_resize(settings.gtk(), width, height);
  gtk_window_move(settings.gtk(), x, y);
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(settings.gtk())))
    gdk_window_move_resize(gdk, x, y, width, height);
}

}  // namespace run
