/*
 * Sets up the accessibility backend and handles its desktop-wide side: starting, closing, and
 * switching accessibility on or showing its settings. The session holds the shared state, and tree
 * work goes through its thread. Switching on instead calls the session bus directly from the
 * calling thread.
 */
#include "desktop/dbus/atspi/atspi_accessibility.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "desktop/dbus/atspi/atspi_session.hpp"
#include "desktop/glib/launch.hpp"

namespace desktop::atspi {

AtspiAccessibility::AtspiAccessibility(std::shared_ptr<Session> session) : session_(std::move(session)) {}

AtspiAccessibility::~AtspiAccessibility() = default;

std::expected<std::unique_ptr<AtspiAccessibility>, std::string> AtspiAccessibility::start() {
  auto executor = glib::ThreadExecutor::start("ortavo-atspi");
  if (!executor) return std::unexpected(executor.error());
  auto session = std::make_shared<Session>(std::move(*executor));
  // The raw pointer is enough, as the local shared_ptr keeps the session alive while run() blocks.
  auto connected = session->run([s = session.get()] { return s->connect(); });
  // Two results are nested here: the outer one tells whether the work ran at all, the inner one
  // whether connecting succeeded.
  if (!connected) return std::unexpected(kNoThread);
  if (!*connected) return std::unexpected(connected->error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<AtspiAccessibility>(new AtspiAccessibility(std::move(session)));
}

void AtspiAccessibility::close() { session_->close(); }

bool AtspiAccessibility::is_on() { return session_->is_on(); }

std::expected<void, std::string> AtspiAccessibility::switch_on() {
  // GDBus is thread-safe: asked from the caller's thread.
  GError* error = nullptr;
  GVariant* done =
      g_dbus_connection_call_sync(session_->session_bus(), kBusName, kBusPath, kProperties, "Set",
                                  g_variant_new("(ssv)", kStatus, "IsEnabled", g_variant_new_boolean(TRUE)),
                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (!done) {
    // Takes ownership of the GError so that it is freed on return.
    GErrorPtr owned(error);
    return std::unexpected("the accessibility bus refused to switch accessibility on");
  }
  g_variant_unref(done);
  // Reached only after the bus accepted the change, so a refusal leaves the session's state
  // untouched.
  session_->note_switched_on();
  return {};
}

void AtspiAccessibility::open_settings() {
  // GNOME's and XFCE's panels run only on their own desktops, and say so in
  // their entries; KDE's runs anywhere, so it comes last.
  for (const char* id :
       {"gnome-universal-access-panel.desktop", "xfce4-accessibility-settings.desktop", "kcm_access.desktop"}) {
    GObjectPtr<GDesktopAppInfo> settings{g_desktop_app_info_new(id)};
    // The pointer is null when no such entry is installed; a null desktop name makes GIO check
    // against the current desktop.
    if (settings && g_desktop_app_info_get_show_in(settings.get(), nullptr)) {
      g_app_info_launch(G_APP_INFO(settings.get()), nullptr, glib::launch_context().get(), nullptr);
      return;
    }
  }
}

}  // namespace desktop::atspi
