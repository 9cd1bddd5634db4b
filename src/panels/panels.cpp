#include "panels/panels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/host.hpp"
#include "desktop/window_hints.hpp"
#include "diag/log.hpp"
#include "panels/keyboard_loan.hpp"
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

// Snapshots that come back smaller than the view are taken again, a few times.
constexpr int kSnapshotTries = 5;
constexpr guint kSnapshotRetryMs = 20;

void say(std::string_view line) { diag::log("native", line); }

using RegionPtr = std::unique_ptr<cairo_region_t, decltype(&cairo_region_destroy)>;

// What the toast panel keeps beside its window: the keyboard it borrowed, and
// the shape of the box its page paints.
struct ToastLife {
  explicit ToastLife(std::shared_ptr<desktop::WindowHints> h) : hints(std::move(h)), loan(*hints) {}
  std::shared_ptr<desktop::WindowHints> hints;
  KeyboardLoan loan;

  // Every show starts a new generation; a snapshot of an older one is dropped.
  std::uint64_t generation = 0;
  // A snapshot is due once the web view has this size.
  bool awaiting_size = false;
  int want_width = 0, want_height = 0;
  // The box in window coordinates, and the window height it was taken at;
  // none before the first snapshot, which shows nothing.
  RegionPtr box{nullptr, cairo_region_destroy};
  int box_height = 0;
  bool told_no_shapes = false;

  // The first show's work done once beforehand, where no screen shows it.
  enum class Ahead { Due, Drawing, Done } ahead = Ahead::Due;
  guint ahead_limit = 0;
  // The window's frame before, given back after, so none of it outlasts the draw.
  int before_width = 0, before_height = 0;
};

// After the core page is ready, once the start's own work has settled.
constexpr guint kDrawAheadDelayMs = 300;
// A page that gives no picture of itself is not waited for longer.
constexpr guint kDrawAheadLimitMs = 2000;
// Left of and above the root window, whose top-left every screen shares.
constexpr int kOutOfSightGap = 1000;

// The toast window once it is a panel; null before setup.
shell::Window* find_toast_window(shell::App& app) {
  auto registry = app.state<Registry>();
  if (!registry) return nullptr;
  auto panel = registry->panels.find(kToast);
  if (panel == registry->panels.end()) return nullptr;
  return app.window(panel->second.label);
}

GtkWindow* find_toast(shell::App& app) {
  shell::Window* window = find_toast_window(app);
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
  auto host = app.state<desktop::Host>();
  if (!host) return std::unexpected(std::string("no window hints on this desktop"));
  return host->desktop().window_hints.takes_focus_hints(w);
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

// Ends a draw ahead: the window out of sight is unmapped and becomes one the
// window manager handles again. From here on none is drawn ahead.
void end_draw_ahead(GtkWindow* w, ToastLife& life) {
  const bool drawing = life.ahead == ToastLife::Ahead::Drawing;
  life.ahead = ToastLife::Ahead::Done;
  if (!drawing) return;
  if (life.ahead_limit) g_source_remove(std::exchange(life.ahead_limit, 0));
  gtk_widget_hide(GTK_WIDGET(w));
  gtk_window_resize(w, life.before_width, life.before_height);
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) {
    gdk_window_set_override_redirect(gdk, FALSE);
    // GTK configures a hidden window only at its next show.
    gdk_window_resize(gdk, life.before_width, life.before_height);
  }
}

// Hides the panel, giving the keyboard back first when it borrowed it, so
// that the next show takes no keyboard.
void hide_toast(shell::App& app, GtkWindow* w) {
  auto life = app.state<ToastLife>();
  if (life) end_draw_ahead(w, *life);
  if (life && life->loan.give_back()) gtk_window_set_accept_focus(w, FALSE);
  gtk_widget_hide(GTK_WIDGET(w));
}

// Clicks go through beside the box everywhere; where nothing composites the
// transparent window, it would show black around the box, so the window
// itself is cut to the box there.
void apply_shape(GtkWindow* w, ToastLife& life) {
  GtkWidget* widget = GTK_WIDGET(w);
  GdkDisplay* display = gtk_widget_get_display(widget);
  const bool shapes = gdk_display_supports_shapes(display);
  const bool input_shapes = gdk_display_supports_input_shapes(display);
  if ((!shapes || !input_shapes) && !life.told_no_shapes) {
    life.told_no_shapes = true;
    say("toast: the display cannot shape windows, the panel keeps its whole frame");
  }
  RegionPtr empty{nullptr, cairo_region_destroy};
  cairo_region_t* region = life.box.get();
  if (!region) {
    empty.reset(cairo_region_create());
    region = empty.get();
  }
  if (input_shapes) gtk_widget_input_shape_combine_region(widget, region);
  if (shapes)
    gtk_widget_shape_combine_region(widget,
                                    gdk_screen_is_composited(gtk_widget_get_screen(widget)) ? nullptr : region);
}

struct SnapshotAsk {
  shell::App* app;
  std::uint64_t generation;
  int width, height;
  int tries;
};

void take_snapshot(shell::App& app, WebKitWebView* view, SnapshotAsk ask);

void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotAsk> ask(static_cast<SnapshotAsk*>(data));
  auto* view = WEBKIT_WEB_VIEW(source);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(view, result, &error);
  if (error) g_error_free(error);
  shell::App& app = *ask->app;
  auto life = app.state<ToastLife>();
  GtkWindow* w = find_toast(app);
  if (!life || !w || ask->generation != life->generation) {
    if (surface) cairo_surface_destroy(surface);
    return;
  }
  if (!surface) {
    say("toast: the page gave no picture of itself, the panel keeps its shape");
    return;
  }
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(surface, &sx, &sy);
  const int width = static_cast<int>(std::lround(cairo_image_surface_get_width(surface) / sx));
  const int height = static_cast<int>(std::lround(cairo_image_surface_get_height(surface) / sy));
  // The page may not have taken the view's new size yet: its picture would
  // put the box where it was.
  if ((width != ask->width || height != ask->height) && ask->tries + 1 < kSnapshotTries) {
    cairo_surface_destroy(surface);
    auto* again = new SnapshotAsk{*ask};
    again->tries++;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kSnapshotRetryMs,
        +[](gpointer p) -> gboolean {
          auto* a = static_cast<SnapshotAsk*>(p);
          if (shell::Window* toast = find_toast_window(*a->app)) take_snapshot(*a->app, toast->view(), *a);
          return G_SOURCE_REMOVE;
        },
        again, +[](gpointer p) { delete static_cast<SnapshotAsk*>(p); });
    return;
  }
  // Pixels more than half opaque: the box, without its soft shadow. A picture
  // of another height still has the box at its bottom.
  life->box.reset(gdk_cairo_region_create_from_surface(surface));
  cairo_region_translate(life->box.get(), 0, ask->height - height);
  life->box_height = ask->height;
  cairo_surface_destroy(surface);
  apply_shape(w, *life);
}

void take_snapshot(shell::App& app, WebKitWebView* view, SnapshotAsk ask) {
  ask.app = &app;
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr, snapshot_done,
                               new SnapshotAsk{ask});
}

// Before a show of `width` x `height`: the box found for the last show stays
// at the bottom, where the page paints it, until the new one is known; then
// the new one is asked for as soon as the page has the new size.
void reshape_for(shell::App& app, ToastLife& life, GtkWindow* w, WebKitWebView* view, int width, int height) {
  life.generation++;
  if (life.box && life.box_height != height) {
    cairo_region_translate(life.box.get(), 0, height - life.box_height);
    life.box_height = height;
  }
  apply_shape(w, life);
  GtkAllocation now;
  gtk_widget_get_allocation(GTK_WIDGET(view), &now);
  life.want_width = width;
  life.want_height = height;
  life.awaiting_size = !(now.width == width && now.height == height);
  if (!life.awaiting_size) take_snapshot(app, view, {&app, life.generation, width, height, 0});
}

void watch_toast(shell::App& app, GtkWindow* w, WebKitWebView* view) {
  // Seen before the page handles the press, which it still gets.
  g_signal_connect(view, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                     auto& app = *static_cast<shell::App*>(data);
                     auto life = app.state<ToastLife>();
                     GtkWindow* panel = find_toast(app);
                     if (!life || !panel || event->type != GDK_BUTTON_PRESS) return FALSE;
                     gtk_window_set_accept_focus(panel, TRUE);
                     if (auto taken = life->loan.borrow(panel, event->time); !taken)
                       say("toast: could not take the keyboard: " + taken.error());
                     return FALSE;
                   }),
                   &app);
  g_signal_connect(w, "notify::is-active", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                     auto& app = *static_cast<shell::App*>(data);
                     auto life = app.state<ToastLife>();
                     if (!life) return;
                     auto* panel = GTK_WINDOW(object);
                     const bool lent = life->loan.stage() == KeyboardLoan::Stage::Lent;
                     life->loan.active_changed(gtk_window_is_active(panel));
                     if (lent && life->loan.stage() == KeyboardLoan::Stage::None)
                       gtk_window_set_accept_focus(panel, FALSE);
                   }),
                   &app);
  g_signal_connect(view, "size-allocate",
                   G_CALLBACK(+[](GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
                     auto& app = *static_cast<shell::App*>(data);
                     auto life = app.state<ToastLife>();
                     if (!life || !life->awaiting_size || allocation->width != life->want_width ||
                         allocation->height != life->want_height)
                       return;
                     life->awaiting_size = false;
                     take_snapshot(app, WEBKIT_WEB_VIEW(widget),
                                   {&app, life->generation, allocation->width, allocation->height, 0});
                   }),
                   &app);
  g_signal_connect(gtk_widget_get_screen(GTK_WIDGET(w)), "composited-changed",
                   G_CALLBACK(+[](GdkScreen*, gpointer data) {
                     auto& app = *static_cast<shell::App*>(data);
                     auto life = app.state<ToastLife>();
                     if (GtkWindow* panel = find_toast(app); life && panel) apply_shape(panel, *life);
                   }),
                   &app);
}

}  // namespace

std::string no_such_panel(std::string_view label) { return "there is no panel called " + std::string(label); }

std::expected<desktop::Frame, std::string> place(const std::vector<desktop::Screen>& screens,
                                                 desktop::Point pointer, double height, bool rtl) {
  const desktop::Screen* screen = desktop::screen_under(screens, pointer);
  if (!screen) return std::unexpected(std::string(kNoScreens));
  const desktop::Frame& area = screen->work_area;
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
  g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) {
                     hide_toast(*static_cast<shell::App*>(data), GTK_WINDOW(widget));
                     return TRUE;
                   }),
                   &app);
  // Without the window system's hints the panel never takes the keyboard.
  if (auto host = app.state<desktop::Host>()) {
    // What keeps the hints keeps the host they belong to.
    app.manage(
        std::make_shared<ToastLife>(std::shared_ptr<desktop::WindowHints>(host, &host->desktop().window_hints)));
    watch_toast(app, w, window->view());
  }

  auto registry = app.state<Registry>();
  if (!registry) {
    registry = std::make_shared<Registry>();
    app.manage(registry);
  }
  registry->panels.insert_or_assign(std::string(kToast), toast_panel::ToastPanel{std::string(kToast)});
  return {};
}

std::expected<void, std::string> show_panel(shell::App& app, std::string_view label, double height, bool rtl) {
  auto panel = checked_panel(app, label);
  if (!panel) return std::unexpected(panel.error());
  GtkWindow* w = *panel;
  if (auto life = app.state<ToastLife>()) end_draw_ahead(w, *life);
  auto host = app.state<desktop::Host>();
  auto screens = host ? host->desktop().screens.screens() : std::vector<desktop::Screen>{};
  auto pointer = pointer_position(w);
  auto frame = place(screens, *pointer, height, rtl);
  if (!frame) return std::unexpected(frame.error());

  const int frame_width = static_cast<int>(std::lround(frame->width));
  const int frame_height = static_cast<int>(std::lround(frame->height));
  auto life = app.state<ToastLife>();
  shell::Window* window = find_toast_window(app);
  if (life && window) reshape_for(app, *life, w, window->view(), frame_width, frame_height);
  gtk_window_resize(w, frame_width, frame_height);
  gtk_window_move(w, static_cast<int>(std::lround(frame->x)), static_cast<int>(std::lround(frame->y)));
  // A window manager drops a window's workspaces when it is hidden, and GTK
  // then maps it again on the current workspace alone: every show asks anew.
  gtk_window_stick(w);
  // Shown and raised, never presented: presenting would ask for the focus.
  gtk_widget_show(GTK_WIDGET(w));
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_raise(gdk);
  return {};
}

std::expected<void, std::string> hide_panel(shell::App& app, std::string_view label) {
  auto panel = checked_panel(app, label);
  if (!panel) return std::unexpected(panel.error());
  hide_toast(app, *panel);
  return {};
}

void draw_ahead(shell::App& app) {
  auto life = app.state<ToastLife>();
  if (!life || life->ahead != ToastLife::Ahead::Due) return;
  g_timeout_add(
      kDrawAheadDelayMs,
      +[](gpointer data) -> gboolean {
        // At the main loop's next idle moment.
        g_idle_add_full(
            G_PRIORITY_LOW,
            +[](gpointer data) -> gboolean {
              auto& app = *static_cast<shell::App*>(data);
              auto life = app.state<ToastLife>();
              shell::Window* window = find_toast_window(app);
              GtkWindow* w = window ? window->gtk() : nullptr;
              GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
              if (!life || life->ahead != ToastLife::Ahead::Due) return G_SOURCE_REMOVE;
              life->ahead = ToastLife::Ahead::Done;
              if (!gdk || gtk_widget_get_visible(GTK_WIDGET(w))) return G_SOURCE_REMOVE;
              // The frame a first toast gets, the loading one's.
              auto host = app.state<desktop::Host>();
              auto screens = host ? host->desktop().screens.screens() : std::vector<desktop::Screen>{};
              auto frame = place(screens, *pointer_position(w), 0, false);
              if (!frame) return G_SOURCE_REMOVE;
              const int width = static_cast<int>(std::lround(frame->width));
              const int height = static_cast<int>(std::lround(frame->height));
              // Mapped outside every screen and past the window manager, which so
              // neither shows, lists nor focuses it.
              life->ahead = ToastLife::Ahead::Drawing;
              gtk_window_get_size(w, &life->before_width, &life->before_height);
              gdk_window_set_override_redirect(gdk, TRUE);
              gtk_window_resize(w, width, height);
              gtk_window_move(w, -width - kOutOfSightGap, -height - kOutOfSightGap);
              gtk_widget_show(GTK_WIDGET(w));
              life->ahead_limit = g_timeout_add(
                  kDrawAheadLimitMs,
                  +[](gpointer data) -> gboolean {
                    auto& app = *static_cast<shell::App*>(data);
                    auto life = app.state<ToastLife>();
                    if (life) life->ahead_limit = 0;
                    if (GtkWindow* w = find_toast(app); life && w) end_draw_ahead(w, *life);
                    return G_SOURCE_REMOVE;
                  },
                  &app);
              // The page paints a picture of itself at that size, as for a show's shape.
              webkit_web_view_get_snapshot(
                  window->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                  nullptr,
                  +[](GObject* source, GAsyncResult* result, gpointer data) {
                    if (cairo_surface_t* surface =
                            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
                      cairo_surface_destroy(surface);
                    auto& app = *static_cast<shell::App*>(data);
                    auto life = app.state<ToastLife>();
                    if (GtkWindow* w = find_toast(app); life && w) end_draw_ahead(w, *life);
                  },
                  &app);
              return G_SOURCE_REMOVE;
            },
            data, nullptr);
        return G_SOURCE_REMOVE;
      },
      &app);
}

platform::KeyHolder release_key_window(shell::App& app) {
  if (!app.on_main_thread()) return platform::KeyHolder::Nobody;
  GtkWindow* panel = find_toast(app);
  auto life = app.state<ToastLife>();
  KeyboardLoan* loan = life ? &life->loan : nullptr;
  if (panel && loan && loan->stage() == KeyboardLoan::Stage::Lent) hide_toast(app, panel);
  if (panel && loan && loan->stage() == KeyboardLoan::Stage::Returning) {
    // GTK hears that the panel lost the keyboard only later: ask where it is now.
    return loan->still_held(panel) ? platform::KeyHolder::ToastStillKey : platform::KeyHolder::ToastGaveBack;
  }
  if (panel && gtk_window_is_active(panel)) {
    hide_toast(app, panel);
    // GTK may not have heard yet that the keyboard already went elsewhere.
    const bool still = gtk_window_is_active(panel) && (!life || life->hints->holds_keyboard(panel));
    return still ? platform::KeyHolder::ToastStillKey : platform::KeyHolder::ToastGaveBack;
  }
  GList* all = gtk_window_list_toplevels();
  bool own = false;
  for (GList* it = all; it; it = it->next)
    if (GTK_WINDOW(it->data) != panel && gtk_window_is_active(GTK_WINDOW(it->data))) own = true;
  g_list_free(all);
  return own ? platform::KeyHolder::OwnWindowKey : platform::KeyHolder::Nobody;
}

}  // namespace panels
