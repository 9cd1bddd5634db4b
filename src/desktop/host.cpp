/*
 * Chooses and owns the desktop backends, and hands them out as one Desktop. The constructor tries
 * the accessibility, clipboard and keys backends and puts a substitute in place of each that
 * cannot start, so the program still comes up with less to offer. The choices and the reasons for
 * failure are gathered into one log line. close() winds the parts down in a fixed order while the
 * objects stay alive; the destructor then frees them.
 */
#include "desktop/host.hpp"

#include <string>

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <utility>

#include "desktop/dbus/atspi/atspi_accessibility.hpp"
#include "desktop/dbus/atspi/no_accessibility.hpp"
#include "desktop/dbus/indicator_tray.hpp"
#include "desktop/dbus/session_services_host.hpp"
#include "desktop/dbus/tray_hosts.hpp"
#include "desktop/gdk/gdk_screens.hpp"
#include "desktop/glib/main_executor.hpp"
#include "desktop/glib/system_clock.hpp"
#include "desktop/glib/thread_spawner.hpp"
#include "desktop/x11/no_clipboard.hpp"
#include "desktop/x11/no_keys.hpp"
#include "desktop/x11/x11_clipboard.hpp"
#include "desktop/x11/x11_input.hpp"
#include "desktop/x11/x11_keys.hpp"
#include "desktop/x11/x11_shortcuts.hpp"
#include "desktop/x11/x11_tray_selection.hpp"
#include "desktop/x11/x11_window_hints.hpp"
#include "desktop/x11/x11_workspace.hpp"
#include "diag/log.hpp"

namespace desktop {

namespace {

// GTK's double-click time and distance; read on the GTK thread.
x11::ClickRule gtk_click_rule() {
  // The rule's own defaults stand wherever GTK gives no usable value.
  x11::ClickRule rule;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return rule;
  gint time = 0, distance = 0;
  g_object_get(settings, "gtk-double-click-time", &time, "gtk-double-click-distance", &distance, nullptr);
  if (time > 0) rule.time = std::chrono::milliseconds(time);
  // Zero is accepted here, unlike for the time: it is a valid distance, while a time of zero would
  // allow no double click.
  if (distance >= 0) rule.distance = distance;
  return rule;
}

}  // namespace

// Members are built in the order written and destroyed in reverse, so a backend that points to
// another must be declared after it.
struct Host::Backends {
  Backends(std::shared_ptr<glib::MainExecutor> main, const std::string& bus_name)
      : main(std::move(main)), services(bus_name) {}

  std::shared_ptr<glib::MainExecutor> main;
  glib::SystemClock clock;
  glib::ThreadSpawner spawner;
  x11::X11Workspace workspace;
  std::unique_ptr<Accessibility> accessibility;
  // Does not own the object; null when the substitute is in use, which close() checks.
  atspi::AtspiAccessibility* atspi = nullptr;  // the same, when the bus was reached
  std::unique_ptr<Clipboard> clipboard;
  std::unique_ptr<Keys> keys;
  std::unique_ptr<InputSource> input;
  gdk::GdkScreens screens;
  x11::X11Shortcuts shortcuts;
  x11::X11WindowHints window_hints;
  std::unique_ptr<Tray> tray = dbus::make_indicator_tray();
  std::unique_ptr<TrayHosts> tray_hosts =
      either_tray_hosts(x11::make_tray_selection(), dbus::make_status_notifier_hosts());
  dbus::SessionServicesHost services;
};

Host::Host(std::shared_ptr<glib::MainExecutor> main, const std::string& bus_name)
    : backends_(std::make_unique<Backends>(std::move(main), bus_name)) {
  std::string picked = "desktop: x11 backends, ";
  if (auto atspi = atspi::AtspiAccessibility::start()) {
    // Read before the move on the next line, which leaves *atspi empty.
    backends_->atspi = atspi->get();
    backends_->accessibility = std::move(*atspi);
    picked += "at-spi accessibility";
  } else {
    backends_->accessibility = std::make_unique<atspi::NoAccessibility>(atspi.error());
    picked += "no accessibility (" + atspi.error() + ")";
  }
  if (auto clipboard = x11::X11Clipboard::start()) {
    backends_->clipboard = std::move(*clipboard);
    picked += ", x11 clipboard";
  } else {
    backends_->clipboard = std::make_unique<x11::NoClipboard>();
    picked += ", no clipboard (" + clipboard.error() + ")";
  }
  // The root window is asked for only when there is a display; without one the scale falls back to
  // 1.
  GdkWindow* root = gdk_display_get_default() ? gdk_get_default_root_window() : nullptr;
  const int scale = root ? gdk_window_get_scale_factor(root) : 1;
  // A borrowed pointer for the input backend, null when the keys could not start. backends_->keys
  // owns the object and is declared before input, so it is destroyed after it.
  x11::X11Keys* own_keys = nullptr;
  if (auto keys = x11::X11Keys::start(scale)) {
    own_keys = keys->get();
    backends_->keys = std::move(*keys);
    picked += ", x11 keys";
  } else {
    backends_->keys = std::make_unique<x11::NoKeys>();
    picked += ", no keys (" + keys.error() + ")";
  }
  // Opened by each listen on the tap thread, which answers when it cannot.
  backends_->input = std::make_unique<x11::X11Input>(gtk_click_rule(), scale, own_keys);
  diag::log("native", picked +
                          ", xinput2 raw input, x11 shortcuts, x11 window hints, ayatana tray, "
                          "statusnotifier and xembed tray hosts, d-bus services");
}

// Defined here because destroying the unique_ptr needs the complete Backends type.
Host::~Host() = default;

void Host::close() {
  if (backends_->atspi) backends_->atspi->close();
  // From here on, tasks for the main thread are refused and waiting ones are dropped, so anything
  // the services post while stopping is not run there.
  backends_->main->close();
  backends_->services.stop();
}

Desktop Host::desktop() {
  // The executor and the clock cannot be copied, so Desktop refers to the ones held here, and Host
  // must outlive it. The values are matched to Desktop's fields by position alone, so a change of
  // order there must be repeated here.
  Backends& b = *backends_;
  return Desktop{*b.main,  b.clock,   b.spawner,   b.workspace,    *b.accessibility, *b.clipboard,  *b.keys,
                 *b.input, b.screens, b.shortcuts, b.window_hints, *b.tray,          *b.tray_hosts, b.services};
}

std::expected<void, std::string> Host::publish_services(const std::string& bus_name,
                                                        std::span<const std::string_view> actions) {
  return dbus::SessionServicesHost::publish(bus_name, actions);
}

}  // namespace desktop
