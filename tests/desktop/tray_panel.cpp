// A panel of our own for the end-to-end tests: a strip of one ground colour
// that gives its icons its foreground colour, as desktop panels do. It is the
// screen's XEmbed tray (it owns _NET_SYSTEM_TRAY_S<screen>, advertises its
// foreground in _NET_SYSTEM_TRAY_COLORS and docks each icon that asks in a
// GtkSocket, so the icon draws itself), and it draws a StatusNotifier item's
// icon by name from the item's theme path as a GTK host does.
//
// Commands, one JSON array per line on stdin; each answers one JSON line:
//   ["colours", BG, FG]   the panel's ground and foreground, "#rrggbb"; an icon
//                         docked over XEmbed takes them when it docks
//   ["item", NAME, PATH]  shows the icon NAME, PATH added to the theme's search
//                         path; answers {"symbolic"}: whether GTK recoloured it
//   ["docked"]            {"icons": N}, the XEmbed icons plugged in so far
//   ["xid"]               {"xid"} of the panel's window, for a screenshot
//
// The first line is {"ready": true} once the tray selection is owned.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr int kIconSize = 22;

struct Panel {
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* item = nullptr;  // the StatusNotifier item's icon
  GtkCssProvider* css = nullptr;
  GdkWindow* manager = nullptr;
  std::vector<GtkWidget*> sockets;
  int docked = 0;
  GdkRGBA ground{1, 1, 1, 1};
  std::string item_name, item_path;
} g;

void say(const json& line) {
  std::puts(line.dump().c_str());
  std::fflush(stdout);
}

Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }
Atom atom(const char* name) { return XInternAtom(xdisplay(), name, False); }

// The socket's own X background is what a docked icon without an alpha
// channel clears to (its background is parent-relative).
void paint_ground(GtkWidget* socket) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (GdkWindow* w = gtk_widget_get_window(socket)) gdk_window_set_background_rgba(w, &g.ground);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_queue_draw(socket);
}

bool draw_item() {
  if (g.item_name.empty()) return false;
  GtkIconTheme* theme = gtk_icon_theme_new();
  gtk_icon_theme_append_search_path(theme, g.item_path.c_str());
  GtkIconInfo* info =
      gtk_icon_theme_lookup_icon(theme, g.item_name.c_str(), kIconSize, GTK_ICON_LOOKUP_FORCE_SIZE);
  gboolean symbolic = FALSE;
  if (info) {
    GdkPixbuf* pixbuf =
        gtk_icon_info_load_symbolic_for_context(info, gtk_widget_get_style_context(g.item), &symbolic, nullptr);
    gtk_image_set_from_pixbuf(GTK_IMAGE(g.item), pixbuf);
    if (pixbuf) g_object_unref(pixbuf);
    g_object_unref(info);
  }
  g_object_unref(theme);
  return info && symbolic;
}

void set_colours(const std::string& bg, const std::string& fg) {
  GdkRGBA fore{};
  gdk_rgba_parse(&g.ground, bg.c_str());
  gdk_rgba_parse(&fore, fg.c_str());
  const std::string rules = "window, box, image, socket { background-color: " + bg + "; color: " + fg + "; }";
  gtk_css_provider_load_from_data(g.css, rules.c_str(), -1, nullptr);
  // Foreground, error, warning and success, 16 bits a channel.
  std::vector<long> colours;
  for (const GdkRGBA& c : {fore, GdkRGBA{0.8, 0, 0, 1}, GdkRGBA{0.96, 0.47, 0, 1}, GdkRGBA{0.3, 0.6, 0.02, 1}})
    for (double v : {c.red, c.green, c.blue}) colours.push_back(static_cast<long>(v * 65535 + 0.5));
  XChangeProperty(xdisplay(), GDK_WINDOW_XID(g.manager), atom("_NET_SYSTEM_TRAY_COLORS"), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(colours.data()),
                  static_cast<int>(colours.size()));
  for (GtkWidget* socket : g.sockets) paint_ground(socket);
  draw_item();
}

// A socket shows once its icon is in: an icon that asks and then makes its
// window anew (for the tray's visual) leaves an empty socket behind.
void dock(Window icon) {
  GtkWidget* socket = gtk_socket_new();
  gtk_box_pack_start(GTK_BOX(g.box), socket, FALSE, FALSE, 0);
  g_signal_connect(socket, "plug-added", G_CALLBACK(+[](GtkSocket* s, gpointer) {
                     ++g.docked;
                     gtk_widget_show(GTK_WIDGET(s));
                     paint_ground(GTK_WIDGET(s));
                   }),
                   nullptr);
  g_signal_connect(socket, "plug-removed", G_CALLBACK(+[](GtkSocket* s, gpointer) -> gboolean {
                     std::erase(g.sockets, GTK_WIDGET(s));
                     return FALSE;  // the socket goes
                   }),
                   nullptr);
  g.sockets.push_back(socket);
  gtk_socket_add_id(GTK_SOCKET(socket), icon);
}

GdkFilterReturn on_manager_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(xevent);
  // SYSTEM_TRAY_REQUEST_DOCK is opcode 0; messages and balloons are not shown.
  if (event->type == ClientMessage && event->xclient.message_type == atom("_NET_SYSTEM_TRAY_OPCODE") &&
      event->xclient.data.l[1] == 0) {
    dock(static_cast<Window>(event->xclient.data.l[2]));
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

// Owns the tray selection and tells the screen's clients, as a tray manager does.
bool become_tray() {
  GtkWidget* invisible = gtk_invisible_new();
  gtk_widget_realize(invisible);
  g.manager = gtk_widget_get_window(invisible);
  const Window manager = GDK_WINDOW_XID(g.manager);
  Display* dpy = xdisplay();
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
  const Atom selection = atom(name.c_str());
  long horizontal = 0;
  XChangeProperty(dpy, manager, atom("_NET_SYSTEM_TRAY_ORIENTATION"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&horizontal), 1);
  long size = kIconSize;
  XChangeProperty(dpy, manager, atom("_NET_SYSTEM_TRAY_ICON_SIZE"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&size), 1);
  const Time now = gdk_x11_get_server_time(g.manager);
  XSetSelectionOwner(dpy, selection, manager, now);
  if (XGetSelectionOwner(dpy, selection) != manager) return false;
  gdk_window_add_filter(g.manager, on_manager_event, nullptr);
  XClientMessageEvent message{};
  message.type = ClientMessage;
  message.window = DefaultRootWindow(dpy);
  message.message_type = atom("MANAGER");
  message.format = 32;
  message.data.l[0] = static_cast<long>(now);
  message.data.l[1] = static_cast<long>(selection);
  message.data.l[2] = static_cast<long>(manager);
  XSendEvent(dpy, DefaultRootWindow(dpy), False, StructureNotifyMask, reinterpret_cast<XEvent*>(&message));
  XFlush(dpy);
  return true;
}

gboolean on_line(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* text = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &text, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  const json command = json::parse(std::string(text, length), nullptr, false);
  g_free(text);
  if (!command.is_array() || command.empty() || !command[0].is_string()) {
    say({{"error", "not a command"}});
    return TRUE;
  }
  const std::string verb = command[0];
  if (verb == "colours" && command.size() == 3) {
    set_colours(command[1], command[2]);
    say({{"ok", true}});
  } else if (verb == "item" && command.size() == 3) {
    g.item_name = command[1];
    g.item_path = command[2];
    say({{"symbolic", draw_item()}});
  } else if (verb == "docked") {
    say({{"icons", g.docked}});
  } else if (verb == "xid") {
    say({{"xid", GDK_WINDOW_XID(gtk_widget_get_window(g.window))}});
  } else {
    say({{"error", "unknown command"}});
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g.css = gtk_css_provider_new();
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(g.css),
                                            GTK_STYLE_PROVIDER_PRIORITY_USER);
  g.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(g.window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(g.window), TRUE);
  gtk_window_move(GTK_WINDOW(g.window), 100, 100);
  gtk_window_set_default_size(GTK_WINDOW(g.window), 96, 32);
  g.box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(g.box), 5);
  g.item = gtk_image_new();
  gtk_box_pack_start(GTK_BOX(g.box), g.item, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(g.window), g.box);
  gtk_widget_show_all(g.window);
  if (!become_tray()) {
    say({{"error", "another tray owns the selection"}});
    return 1;
  }
  set_colours("#ffffff", "#000000");
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_line, nullptr);
  say({{"ready", true}});
  gtk_main();
  return 0;
}
