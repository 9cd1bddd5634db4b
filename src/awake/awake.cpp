/*
 * Reshapes the core window in place, after checking the thread, the window and its native handle
 * in that order, so that these three failures leave it untouched.
 */
#include "awake/awake.hpp"

#include <gtk/gtk.h>

#include "shell/app.hpp"
#include "shell/errors.hpp"

namespace awake {

std::expected<void, std::string> keep_core_awake(shell::App& app) {
  if (!app.on_main_thread()) return std::unexpected(std::string(shell::errors::kNotMainThread));
  shell::Window* core = app.window("core");
  if (!core) return std::unexpected(shell::errors::window_not_found("core"));
  GtkWindow* w = core->gtk();
  if (!w) return std::unexpected(std::string(shell::errors::kNoNativeHandle));

  gtk_window_set_keep_above(w, TRUE);
  gtk_window_stick(w);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_decorated(w, FALSE);
  gtk_window_move(w, 0, 0);
  gtk_window_resize(w, 2, 2);
  // Showing realizes the widget, and only then does it have the GdkWindow that the input shape
  // needs.
  gtk_widget_show(GTK_WIDGET(w));

  // Clicks pass through: an empty input shape takes no pointer events.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gdk) return std::unexpected(std::string(shell::errors::kNoNativeHandle));
  // The region must exist though it is empty: a null one would remove the input shape and let the
  // window take clicks again.
  cairo_region_t* empty = cairo_region_create();
  gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
  cairo_region_destroy(empty);
  gdk_window_raise(gdk);
  return {};
}

}  // namespace awake
