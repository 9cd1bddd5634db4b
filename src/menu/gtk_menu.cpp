#include <cmath>
#include <stdexcept>
#include <utility>

#include <gtk/gtk.h>

#include "desktop/host.hpp"
#include "desktop/window_hints.hpp"
#include "menu/menu.hpp"
#include "shell/app.hpp"
#include "shell/errors.hpp"

namespace menu {

namespace {

constexpr const char* kKeysKey = "ortavo-menu-keys";

// The keys of one level's items, for the level's key handler.
struct Accelerator {
  guint keyval;
  GtkWidget* item;
};
using Accelerators = std::vector<Accelerator>;

// A one-character key is that character on any layout; a longer one is a key name.
guint keyval_of(const std::string& key) {
  if (key.empty() || !g_utf8_validate(key.c_str(), -1, nullptr)) return 0;
  if (g_utf8_strlen(key.c_str(), -1) == 1) return gdk_unicode_to_keyval(g_utf8_get_char(key.c_str()));
  const guint named = gdk_keyval_from_name(key.c_str());
  return named == GDK_KEY_VoidSymbol ? 0 : named;
}

// The keypad's 4 picks the item of key "4" as the row's 4 does; letters in either case.
bool same_key(guint pressed, guint wanted) {
  if (gdk_keyval_to_lower(pressed) == gdk_keyval_to_lower(wanted)) return true;
  const gunichar a = gdk_keyval_to_unicode(pressed), b = gdk_keyval_to_unicode(wanted);
  return a != 0 && g_unichar_tolower(a) == g_unichar_tolower(b);
}

gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
  constexpr guint modifiers = GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK;
  if (event->state & modifiers) return FALSE;
  auto* keys = static_cast<Accelerators*>(g_object_get_data(G_OBJECT(widget), kKeysKey));
  if (!keys) return FALSE;
  for (const Accelerator& a : *keys) {
    if (!same_key(event->keyval, a.keyval) || !gtk_widget_is_sensitive(a.item)) continue;
    // Closes every level, then activates the item, as a click would.
    gtk_menu_shell_activate_item(GTK_MENU_SHELL(widget), a.item, TRUE);
    return TRUE;
  }
  return FALSE;
}

// Whether the event is over a menu item: the widget GTK delivers it to is one or lies inside one.
bool on_item(GdkEvent* event) {
  for (GtkWidget* w = gtk_get_event_widget(event); w; w = gtk_widget_get_parent(w))
    if (GTK_IS_MENU_ITEM(w)) return true;
  return false;
}

// GTK takes the release of a press held since before the menu opened for a
// click outside and closes the menu when it comes more than half a second
// after the opening, or when a busy machine reads it only after the opening.
void follow_presses(GtkWidget* level, OpeningPress& press) {
  g_signal_connect(level, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer data) {
                     static_cast<OpeningPress*>(data)->pressed();
                     return FALSE;
                   }),
                   &press);
  g_signal_connect(
      level, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
        return static_cast<OpeningPress*>(data)->ignores_release(on_item(reinterpret_cast<GdkEvent*>(event)));
      }),
      &press);
}

GtkWidget* make_level(const Menu& menu, OpeningPress& press) {
  GtkWidget* level = gtk_menu_new();
  // A submenu carries its item's title where assistive tools read it.
  if (!menu.title.empty()) atk_object_set_name(gtk_widget_get_accessible(level), menu.title.c_str());
  auto* keys = new Accelerators;
  g_object_set_data_full(G_OBJECT(level), kKeysKey, keys,
                         [](gpointer p) { delete static_cast<Accelerators*>(p); });
  g_signal_connect(level, "key-press-event", G_CALLBACK(on_key), nullptr);
  follow_presses(level, press);
  for (const MenuEntry& entry : menu.entries) {
    if (entry.separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(level), gtk_separator_menu_item_new());
      continue;
    }
    // A plain label: a title's underscores are not mnemonics.
    GtkWidget* item = gtk_menu_item_new_with_label(entry.title.c_str());
    gtk_widget_set_sensitive(item, entry.enabled);
    if (entry.submenu) gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), make_level(*entry.submenu, press));
    if (entry.target) {
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                         const auto* e = static_cast<const MenuEntry*>(data);
                         e->target->menu_pick(e);
                       }),
                       const_cast<MenuEntry*>(&entry));
      if (const guint keyval = entry.key ? keyval_of(*entry.key) : 0) {
        if (auto* label = gtk_bin_get_child(GTK_BIN(item)); label && GTK_IS_ACCEL_LABEL(label))
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), keyval, GdkModifierType(0));
        keys->push_back({keyval, item});
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(level), item);
  }
  gtk_widget_show_all(level);
  return level;
}

// The spot a menu opens at: a 1 x 1 override-redirect window moved there and
// never mapped, so nothing shows and no window manager sees it.
GtkWidget* anchor() {
  static GtkWidget* anchor = [] {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(w), 1, 1);
    gtk_widget_realize(w);
    return w;
  }();
  return anchor;
}

GdkWindow* anchor_at(Point at) {
  GdkWindow* gdk = gtk_widget_get_window(anchor());
  gdk_window_move(gdk, static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)));
  return gdk;
}

Point pointer() {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  if (device) gdk_device_get_position(device, nullptr, &x, &y);
  return {static_cast<double>(x), static_cast<double>(y)};
}

// What GTK takes the menu's grab for: the keyboard, at `time`.
GdkEvent* opening_event(GdkWindow* anchor, std::uint32_t time) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(anchor));
  event->key.time = time;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(anchor));
  if (GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr) gdk_event_set_device(event, keyboard);
  return event;
}

struct Session {
  GMainLoop* loop;
  bool closed = false;
  OpeningPress press{};
};

class GtkPopup final : public Popup {
public:
  explicit GtkPopup(desktop::WindowHints* hints) : hints_(hints) {}

  std::expected<void, std::string> pop_up(const Menu& menu, std::optional<Point> at) override {
    Session session{g_main_loop_new(nullptr, FALSE)};
    GtkWidget* widget = make_level(menu, session.press);
    GtkMenu* top = GTK_MENU(widget);
    // GTK ends the menu before it activates the chosen item: the loop ends
    // on an idle after that, when the pick has landed.
    const gulong closed = g_signal_connect(
        widget, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
          auto* s = static_cast<Session*>(data);
          s->closed = true;
          g_idle_add_full(
              G_PRIORITY_DEFAULT_IDLE,
              [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
              },
              g_main_loop_ref(s->loop), [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
        }),
        &session);
    // A command carries no pointer event to open at: the pointer is asked where it is.
    const GdkRectangle spot{0, 0, 1, 1};
    GdkWindow* spot_window = anchor_at(at ? *at : pointer());
    // GTK's first half second, in which a release is no click, runs from
    // this time: the window system's, not "now".
    const std::uint32_t now = hints_ ? hints_->server_time(GTK_WINDOW(anchor())) : GDK_CURRENT_TIME;
    GdkEvent* trigger = opening_event(spot_window, now);
    gtk_menu_popup_at_rect(top, spot_window, &spot, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
    // A menu that could not grab the pointer and keyboard never showed and never closes.
    const bool shown = session.closed || gtk_widget_get_visible(widget);
    if (shown) g_main_loop_run(session.loop);
    g_signal_handler_disconnect(widget, closed);
    gtk_widget_destroy(widget);
    g_main_loop_unref(session.loop);
    if (!shown) return std::unexpected(std::string("another client holds the pointer or the keyboard"));
    return {};
  }

private:
  desktop::WindowHints* hints_;  // null: no window system clock
};

}  // namespace

std::expected<bool, std::string> show_menu(shell::App& app, std::shared_ptr<config::DesktopState> state,
                                           const std::vector<MenuItemSpec>& items, std::optional<double> x,
                                           std::optional<double> y) {
  auto host = app.state<desktop::Host>();
  if (!host) throw std::logic_error("the action menu has no desktop");
  auto menus = app.state<MenuState>();
  if (!menus) throw std::logic_error("the action menu has no state");
  GtkPopup popup(&host->desktop().window_hints);
  const Env env{
      .desktop = host->desktop(),
      .state = std::move(state),
      .menus = *menus,
      .popup = popup,
      .emit = [&app](std::string_view event, nlohmann::ordered_json payload) -> std::expected<void, std::string> {
        if (!app.window("core")) return std::unexpected(shell::errors::window_not_found("core"));
        app.emit_to("core", event, payload);
        return {};
      },
  };
  return show_menu(env, items, x, y);
}

}  // namespace menu
