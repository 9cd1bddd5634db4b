#include "desktop/x11/x11_window_hints.hpp"

#include <gtk/gtk.h>

// Last: Xlib's macros (ButtonPress, ...) would break the headers above.
#include <gdk/gdkx.h>

namespace desktop::x11 {

std::expected<void, std::string> X11WindowHints::takes_focus_hints(GtkWindow* window) {
  // GDK writes the input hint and the user time only on an X11 window.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk))
    return std::unexpected(std::string("no focus-refusing hints on a window that is not an X11 window"));
  return {};
}

}  // namespace desktop::x11
