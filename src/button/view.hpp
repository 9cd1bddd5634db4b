#pragma once
// The button's view and window on GTK: a popup that the window manager never
// sees, so it neither takes the focus nor activates the program.

#include <functional>
#include <memory>
#include <string_view>

#include "button/button.hpp"

typedef struct _cairo cairo_t;
typedef struct _cairo_region cairo_region_t;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkWidget GtkWidget;

namespace button {

inline constexpr std::string_view kImageAsset = "icons/128x128.png";
inline constexpr double kCornerRatio = 0.28;  // of the width, for both radii
inline constexpr double kMarkInset = 1;
inline constexpr double kMarkFontPx = 15;
inline constexpr double kMarkRed = 0.145, kMarkGreen = 0.388, kMarkBlue = 0.922;

// The button within width x height: the image scaled into the rounded square,
// or, without one, the drawn mark (a blue disc with a white bold "O").
void draw(cairo_t* cr, double width, double height, GdkPixbuf* image);

// What a view shows and does; owned by its widget.
class ButtonView {
public:
  // A kSize square widget named "OrtavoButtonView" showing the embedded image,
  // or the drawn mark when the image cannot be decoded; a left press calls
  // `on_click` and goes no further.
  static GtkWidget* create(std::function<void()> on_click);
  // The view of such a widget.
  static ButtonView* of(GtkWidget* widget);

  ButtonView(std::function<void()> on_click, GdkPixbuf* image);
  ~ButtonView();
  ButtonView(const ButtonView&) = delete;
  ButtonView& operator=(const ButtonView&) = delete;

  bool has_image() const { return image_ != nullptr; }
  // Where the drawn button is at least half opaque, in the view's points: the
  // window's shape where nothing composites its transparent corners.
  cairo_region_t* opaque_region() const;

  void paint(cairo_t* cr, double width, double height) const { draw(cr, width, height, image_); }
  void pressed() const { on_click_(); }

private:
  std::function<void()> on_click_;
  GdkPixbuf* image_;  // owned; null: the drawn mark
};

// The panel the program uses: a popup window above all others on every workspace.
std::unique_ptr<Panel> make_gtk_panel(std::function<void()> on_click);

}  // namespace button
