/*
 * Lists the monitors of GDK's default display, each with its full frame, work area, scale and
 * primary flag. The list is built afresh on each call, and nothing is kept between calls.
 */
#include "desktop/gdk/gdk_screens.hpp"

#include <algorithm>

#include <gdk/gdk.h>

namespace desktop::gdk {

namespace {

Frame frame_of(const GdkRectangle& r) {
  return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
          static_cast<double>(r.height)};
}

}  // namespace

std::vector<Screen> GdkScreens::screens() {
  GdkDisplay* display = gdk_display_get_default();
  // No display gives an empty list, so callers must not count on a first screen.
  if (!display) return {};
  std::vector<Screen> out;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);  // owned by the display
    if (!monitor) continue;
    GdkRectangle geometry{}, work_area{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work_area);
    out.push_back({.frame = frame_of(geometry),
                   .work_area = frame_of(work_area),
                   .scale = static_cast<double>(gdk_monitor_get_scale_factor(monitor)),
                   .primary = gdk_monitor_is_primary(monitor) != FALSE});
  }
  // Stable, so the rest keep GDK's order: of monitors 0, 1 and 2 with 2 primary, the result is 2,
  // 0, 1.
  std::stable_partition(out.begin(), out.end(), [](const Screen& s) { return s.primary; });
  return out;
}

}  // namespace desktop::gdk
