// The program's tray: the indicator backend, the model and the pause state
// kept by the application, the picks to the core window.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <stdexcept>

#include "desktop/x11/indicator_tray.hpp"
#include "desktop/x11/tray_hosts.hpp"
#include "diag/log.hpp"
#include "run/run.hpp"
#include "shell/app.hpp"
#include "shell/png.hpp"
#include "tray/tray.hpp"

namespace tray {

namespace {

constexpr std::string_view kIconAsset = "icons/32x32.png";

std::expected<desktop::TrayImage, std::string> icon_image() {
  GdkPixbuf* decoded = shell::embedded_png(kIconAsset);
  if (!decoded) return std::unexpected(std::string("could not decode the tray icon"));
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(decoded);
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba) != 8) {
    if (rgba) g_object_unref(rgba);
    return std::unexpected(std::string("could not decode the tray icon"));
  }
  desktop::TrayImage image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  for (int y = 0; y < image.height; ++y)
    image.rgba.insert(image.rgba.end(), pixels + y * stride, pixels + y * stride + image.width * 4);
  g_object_unref(rgba);
  return image;
}

}  // namespace

Env env_of(shell::App& app) {
  shell::App* a = &app;
  auto backend = app.state<desktop::Tray>();
  // The setup routine registers all three before any page can call.
  if (!backend || !app.state<config::DesktopState>() || !app.state<TrayModel>())
    throw std::logic_error("the tray is not set up");
  return Env{
      *backend,
      app.state<config::DesktopState>(),
      app.state<TrayModel>(),
      [a](std::string_view event, nlohmann::ordered_json payload) {
        if (!a->window("core")) return false;
        a->emit_to("core", event, payload);
        return true;
      },
      [a] { run::focus_settings(*a); },
      // The exit hooks store what the pages' store still holds first.
      [a](int status) { a->exit(status); },
      [a](std::function<void()> fn) { return a->post(std::move(fn)); },
      [] { return config::now_epoch_ms(); },
  };
}

std::expected<void, std::string> create(shell::App& app) {
  app.manage(std::make_shared<TrayModel>());
  if (!app.state<desktop::Tray>())
    app.manage(std::shared_ptr<desktop::Tray>(desktop::x11::make_indicator_tray()));
  if (!app.state<desktop::TrayHosts>())
    app.manage(std::shared_ptr<desktop::TrayHosts>(desktop::x11::make_tray_hosts()));
  watch_hosts(*app.state<desktop::TrayHosts>(), [](std::string_view line) { diag::log("native", line); });
  auto icon = icon_image();
  if (!icon) return std::unexpected(icon.error());
  return create(env_of(app), *icon);
}

}  // namespace tray
