#include "desktop/x11/x11_window_hints.hpp"

#include <optional>
#include <vector>

#include <gtk/gtk.h>

// Last: Xlib's macros (ButtonPress, ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "desktop/x11/x11_display.hpp"

namespace desktop::x11 {

namespace {

// Deeper than any window manager's frames around a client.
constexpr int kMaxDepth = 16;

GdkDisplay* x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display) ? display : nullptr;
}

bool ewmh_active_window(GdkDisplay* display) {
  return gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display),
                                             gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"));
}

// The 32-bit items of `window`'s property `name`, when it is of `type` and holds exactly `count`.
std::optional<std::vector<unsigned long>> property_items(GdkDisplay* display, Window window, const char* name,
                                                         Atom type, long count) {
  gdk_x11_display_error_trap_push(display);
  auto p = read_property(gdk_x11_display_get_xdisplay(display), window,
                         gdk_x11_get_xatom_by_name_for_display(display, name), type, false, count);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (!p || p->type != type || p->longs().size() != static_cast<std::size_t>(count)) return std::nullopt;
  return std::vector<unsigned long>(p->longs().begin(), p->longs().end());
}

Window net_active_window(GdkDisplay* display) {
  Display* x = gdk_x11_display_get_xdisplay(display);
  auto active = property_items(display, DefaultRootWindow(x), "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
  return active ? static_cast<Window>(active->front()) : None;
}

// A request about `window` to the window manager, sent to the root window.
XEvent root_request(GdkDisplay* display, Window window, const char* type) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, type);
  event.xclient.format = 32;
  return event;
}

// The window with the keyboard, and its parents up to the root: GTK may put
// the focus on a child of its top-level.
std::vector<Window> focus_chain(GdkDisplay* display) {
  Display* x = gdk_x11_display_get_xdisplay(display);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(x, &focus, &revert);
  std::vector<Window> chain;
  if (focus == None || focus == PointerRoot) return chain;
  gdk_x11_display_error_trap_push(display);
  for (Window at = focus; at != None && chain.size() < kMaxDepth;) {
    chain.push_back(at);
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x, at, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root) break;
    at = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return chain;
}

Window xid_of(GtkWindow* window) {
  GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  return gdk && GDK_IS_X11_WINDOW(gdk) ? GDK_WINDOW_XID(gdk) : None;
}

}  // namespace

std::expected<void, std::string> X11WindowHints::takes_focus_hints(GtkWindow* window) {
  // GDK writes the input hint and the user time only on an X11 window.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk))
    return std::unexpected(std::string("no focus-refusing hints on a window that is not an X11 window"));
  return {};
}

std::uint64_t X11WindowHints::active_window() {
  GdkDisplay* display = x11_display();
  if (!display) return 0;
  if (ewmh_active_window(display)) return net_active_window(display);
  // Without a window manager the top-level that has the keyboard is the active one.
  auto chain = focus_chain(display);
  return chain.empty() ? 0 : chain.back();
}

std::uint32_t X11WindowHints::server_time(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return GDK_CURRENT_TIME;
  return gdk_x11_get_server_time(gdk);
}

bool X11WindowHints::holds_keyboard(GtkWindow* window) {
  GdkDisplay* display = x11_display();
  const Window own = xid_of(window);
  if (!display || own == None) return false;
  for (Window at : focus_chain(display))
    if (at == own) return true;
  // The window manager names the new active window only after the focus has
  // moved, and may name none in between: until it names another one, the
  // front application still reads as the old one, or as none.
  if (!ewmh_active_window(display)) return false;
  const Window active = net_active_window(display);
  return active == own || active == None;
}

std::expected<void, std::string> X11WindowHints::take_keyboard(GtkWindow* window, std::uint32_t time) {
  GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::unexpected(std::string("the window is not an X11 window"));
  // A _NET_ACTIVE_WINDOW request from an application, with the press's time,
  // or the input focus set directly where no window manager takes such requests.
  gdk_window_focus(gdk, time);
  return {};
}

std::expected<void, std::string> X11WindowHints::give_keyboard(std::uint64_t window) {
  GdkDisplay* display = x11_display();
  if (!display) return std::unexpected(std::string("the display is not an X11 display"));
  if (window == 0) return {};
  Display* x = gdk_x11_display_get_xdisplay(display);
  const Window target = static_cast<Window>(window);
  gdk_x11_display_error_trap_push(display);
  if (ewmh_active_window(display)) {
    XEvent event = root_request(display, target, "_NET_ACTIVE_WINDOW");
    event.xclient.data.l[0] = 2;  // as a pager: the user's own choice, never refused as focus stealing
    event.xclient.data.l[1] = static_cast<long>(gdk_x11_display_get_user_time(display));
    event.xclient.data.l[2] = None;
    XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XSetInputFocus(x, target, RevertToPointerRoot, CurrentTime);
  }
  XFlush(x);
  if (gdk_x11_display_error_trap_pop(display) != 0)
    return std::unexpected(std::string("the window to give the keyboard to is gone"));
  return {};
}

void X11WindowHints::ask_frame_extents(GtkWindow* window) {
  GdkDisplay* display = x11_display();
  const Window own = xid_of(window);
  if (!display || own == None ||
      !gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display),
                                           gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS")))
    return;
  Display* x = gdk_x11_display_get_xdisplay(display);
  XEvent event = root_request(display, own, "_NET_REQUEST_FRAME_EXTENTS");
  gdk_x11_display_error_trap_push(display);
  XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(x);
  gdk_x11_display_error_trap_pop_ignored(display);
}

std::optional<Insets> X11WindowHints::frame_extents(GtkWindow* window) {
  GdkDisplay* display = x11_display();
  const Window own = xid_of(window);
  if (!display || own == None) return std::nullopt;
  std::optional<Insets> named;
  // Device pixels, in the order left, right, top, bottom.
  if (auto v = property_items(display, own, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4)) {
    const double scale = gdk_window_get_scale_factor(gtk_widget_get_window(GTK_WIDGET(window)));
    named = Insets{
        .left = (*v)[0] / scale, .right = (*v)[1] / scale, .top = (*v)[2] / scale, .bottom = (*v)[3] / scale};
  }
  const bool shown = gtk_widget_get_mapped(GTK_WIDGET(window));
  if (named && (shown || *named != Insets{})) {
    frames_[own] = *named;
    return named;
  }
  auto known = frames_.find(own);
  return known != frames_.end() ? std::optional(known->second) : named;
}

}  // namespace desktop::x11
