/*
 * Draws the floating button and puts it on screen in a GTK popup. A show from the program builds
 * an Env out of the app's shared state and goes on to the general show, which makes a GtkPanel the
 * first time and moves the same one later. The panel's window holds one drawing area, whose
 * ButtonView paints it and passes a left press to the click callback. The same painting code also
 * yields the window's outline when transparent corners cannot be blended, so picture and shape
 * agree.
 */
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include "button/view.hpp"
#include "desktop/host.hpp"
#include "shell/app.hpp"
#include "shell/png.hpp"

namespace button {

namespace {

constexpr const char* kViewName = "OrtavoButtonView";
constexpr const char* kViewKey = "ortavo-button-view";

void rounded_square(cairo_t* cr, double width, double height) {
  const double r = kCornerRatio * width;
  constexpr double quarter = std::numbers::pi / 2;
  // Without a new sub-path the first arc would be joined by a line to any current point left in
  // the context.
  cairo_new_sub_path(cr);
  cairo_arc(cr, width - r, r, r, -quarter, 0);
  cairo_arc(cr, width - r, height - r, r, 0, quarter);
  cairo_arc(cr, r, height - r, r, quarter, 2 * quarter);
  cairo_arc(cr, r, r, r, 2 * quarter, 3 * quarter);
  cairo_close_path(cr);
}

// The desktop's interface font in bold at the mark's size; "Sans" without a desktop.
PangoFontDescription* mark_font() {
  PangoFontDescription* font = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    gchar* name = nullptr;
    // The property is handed out as a copy, so it is freed here; g_free accepts the null left when
    // no name is set.
    g_object_get(settings, "gtk-font-name", &name, nullptr);
    if (name) font = pango_font_description_from_string(name);
    g_free(name);
  }
  if (!font) font = pango_font_description_from_string("Sans");
  pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
  // An absolute size replaces the one in the desktop's font setting and is not scaled by the font
  // resolution, so the letter keeps its proportion to the disc. Pango counts in 1/PANGO_SCALE
  // units.
  pango_font_description_set_absolute_size(font, kMarkFontPx * PANGO_SCALE);
  return font;
}

void draw_mark(cairo_t* cr, double width, double height) {
  cairo_save(cr);
  cairo_translate(cr, width / 2, height / 2);
  // The unit circle becomes a disc that stops kMarkInset short of each edge: at 28 x 28 its radius
  // is (28 - 2) / 2 = 13.
  cairo_scale(cr, (width - 2 * kMarkInset) / 2, (height - 2 * kMarkInset) / 2);
  cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
  // The path keeps its transformed shape after the restore, while the text below is laid out in
  // unscaled coordinates again.
  cairo_restore(cr);
  cairo_set_source_rgba(cr, kMarkRed, kMarkGreen, kMarkBlue, 1);
  cairo_fill(cr);

  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = mark_font();
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, "O", -1);
  int text_width = 0, text_height = 0;
  pango_layout_get_size(layout, &text_width, &text_height);
  // The move sets the top left corner of the layout, not the baseline. A text 12 wide in a button
  // 28 wide starts at (28 - 12) / 2 = 8.
  cairo_move_to(cr, (width - static_cast<double>(text_width) / PANGO_SCALE) / 2,
                (height - static_cast<double>(text_height) / PANGO_SCALE) / 2);
  cairo_set_source_rgba(cr, 1, 1, 1, 1);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

// Without a compositor the transparent corners would show black: the window
// is cut to the button's own outline instead.
void fit_shape(GtkWidget* window) {
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
  ButtonView* self = view ? ButtonView::of(view) : nullptr;
  if (!self) return;
  GdkScreen* screen = gtk_widget_get_screen(window);
  // Both tests are needed: the visual is picked once, in the panel's constructor, so a compositor
  // that starts later does not by itself make this window's corners blend.
  const bool blends =
      gdk_screen_is_composited(screen) && gtk_widget_get_visual(window) == gdk_screen_get_rgba_visual(screen);
  cairo_region_t* shape = blends ? nullptr : self->opaque_region();
  // A null region removes an earlier cut, so the same call serves both directions when compositing
  // changes.
  gtk_widget_shape_combine_region(window, shape);
  if (shape) cairo_region_destroy(shape);
}

// One window for the panel's whole life: hiding keeps it and its view, and the next order_front
// moves and shows it again.
class GtkPanel final : public Panel {
public:
  explicit GtkPanel(std::function<void()> on_click) : window_(gtk_window_new(GTK_WINDOW_POPUP)) {
    // A popup is override-redirect: no window manager stacks it under others,
    // keeps it to one workspace or hands it the focus on a click.
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkScreen* screen = gtk_widget_get_screen(window_);
    // The visual has to be set before the window is realized, which first happens in order_front.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen))
      gtk_widget_set_visual(window_, rgba);
    // The view goes in before fit_shape runs, because fit_shape finds it as the window's child.
    gtk_container_add(GTK_CONTAINER(window_), ButtonView::create(std::move(on_click)));
    gtk_window_set_default_size(w, static_cast<int>(kSize), static_cast<int>(kSize));
    fit_shape(window_);
    // Tied to the window object, the handler goes away with it, although the screen lives on.
    g_signal_connect_object(screen, "composited-changed",
                            G_CALLBACK(+[](GdkScreen*, GtkWidget* window) { fit_shape(window); }), window_,
                            GConnectFlags{});
  }

  // The window lives as long as the process.
  ~GtkPanel() override = default;

  void order_front(const config::ButtonFrame& frame) override {
    // Moved before it is shown, so it does not appear at its old place first. Coordinates are
    // rounded to the nearest whole one: 100.6 becomes 101.
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(frame.x)),
                    static_cast<int>(std::lround(frame.y)));
    gtk_widget_show_all(window_);
    // Showing a window that is already visible does not restack it, so it is raised each time.
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_raise(gdk);
    gtk_widget_queue_draw(window_);
  }

  void order_out() override { gtk_widget_hide(window_); }

private:
  GtkWidget* window_;  // a toplevel: GTK holds it
};

}  // namespace

void draw(cairo_t* cr, double width, double height, GdkPixbuf* image) {
  cairo_save(cr);
  rounded_square(cr, width, height);
  cairo_clip(cr);
  if (image) {
    const int image_width = gdk_pixbuf_get_width(image), image_height = gdk_pixbuf_get_height(image);
    cairo_save(cr);
    // Width and height scale separately, so an image that is not square is stretched to fill. An
    // image 128 pixels wide drawn at 28 is scaled by 28 / 128 = 0.21875.
    cairo_scale(cr, width / image_width, height / image_height);
    // The source is placed under the matrix in force when it is set, so the scaling comes first;
    // the filter belongs to this source and comes after.
    gdk_cairo_set_source_pixbuf(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_paint(cr);
    cairo_restore(cr);
  } else {
    draw_mark(cr, width, height);
  }
  cairo_restore(cr);
}

// Takes over the caller's reference to the image, which the destructor drops; null is allowed.
ButtonView::ButtonView(std::function<void()> on_click, GdkPixbuf* image)
    : on_click_(std::move(on_click)), image_(image) {}

ButtonView::~ButtonView() {
  if (image_) g_object_unref(image_);
}

GtkWidget* ButtonView::create(std::function<void()> on_click) {
  auto* self = new ButtonView(std::move(on_click), shell::embedded_png(kImageAsset));
  GtkWidget* view = gtk_drawing_area_new();
  gtk_widget_set_name(view, kViewName);
  gtk_widget_set_size_request(view, static_cast<int>(kSize), static_cast<int>(kSize));
  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK);
  // The widget owns the view object and deletes it when its data is cleared, so the signal
  // handlers can hold the plain pointer.
  g_object_set_data_full(G_OBJECT(view), kViewKey, self,
                         [](gpointer data) { delete static_cast<ButtonView*>(data); });
  g_signal_connect(view, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, ButtonView* v) -> gboolean {
                     // A transparent window starts from nothing, not from the theme's background.
                     cairo_save(cr);
                     // With SOURCE the transparent colour replaces the pixels; the default OVER
                     // would leave them as they were.
                     cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                     cairo_set_source_rgba(cr, 0, 0, 0, 0);
                     cairo_paint(cr);
                     cairo_restore(cr);
                     v->paint(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
                     return TRUE;
                   }),
                   self);
  g_signal_connect(view, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, ButtonView* v) -> gboolean {
                     // The first press acts: there is no drag and no release to wait for.
                     if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) v->pressed();
                     return TRUE;
                   }),
                   self);
  return view;
}

// Null for a widget that create did not make, as the key is then not set; fit_shape relies on
// this.
ButtonView* ButtonView::of(GtkWidget* widget) {
  return static_cast<ButtonView*>(g_object_get_data(G_OBJECT(widget), kViewKey));
}

// A new image surface starts fully transparent, so only what paint draws counts. The caller owns
// the region and must destroy it.
cairo_region_t* ButtonView::opaque_region() const {
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kSize), static_cast<int>(kSize));
  cairo_t* cr = cairo_create(surface);
  paint(cr, kSize, kSize);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(surface);
  cairo_surface_destroy(surface);
  return region;
}

std::unique_ptr<Panel> make_gtk_panel(std::function<void()> on_click) {
  return std::make_unique<GtkPanel>(std::move(on_click));
}

namespace {

// Built anew for each call, but the first show's click handler outlives it, holding the slot's
// address and the app reference. Both must therefore stay valid as long as the panel. Missing
// shared state is a setup error and throws instead of returning a message.
Env program_env(shell::App& app, std::shared_ptr<config::DesktopState> state) {
  auto host = app.state<desktop::Host>();
  if (!host) throw std::logic_error("the floating button has no desktop");
  auto slot = app.state<PanelSlot>();
  if (!slot) throw std::logic_error("the floating button has no panel slot");
  return Env{
      .desktop = host->desktop(),
      .state = std::move(state),
      .slot = *slot,
      .make_panel = make_gtk_panel,
      .emit =
          [&app](std::string_view event, nlohmann::ordered_json payload) {
            // Checked first so that the caller learns from false that the event had nowhere to go.
            if (!app.window("core")) return false;
            app.emit_to("core", event, payload);
            return true;
          },
  };
}

}  // namespace

std::expected<void, std::string> show(shell::App& app, std::shared_ptr<config::DesktopState> state, double x,
                                      double y) {
  return show(program_env(app, std::move(state)), x, y);
}

std::expected<void, std::string> hide(shell::App& app, std::shared_ptr<config::DesktopState> state) {
  return hide(program_env(app, std::move(state)));
}

}  // namespace button
