#include "platform/a11y_status.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "platform/apps.hpp"

namespace platform {

namespace {
constexpr int kTimeoutMs = 500;
}

bool accessibility_enabled() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  bool enabled = false;
  GVariant* address = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
  if (address) {
    g_variant_unref(address);
    GVariant* status = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
    if (status) {
      GVariant* inner = nullptr;
      g_variant_get(status, "(v)", &inner);
      if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN))
        enabled = g_variant_get_boolean(inner);
      if (inner) g_variant_unref(inner);
      g_variant_unref(status);
    }
  }
  g_object_unref(bus);
  return enabled;
}

void ax_prompt() {
  // Turning accessibility on makes applications expose their text; the screen
  // reader switch is left alone, since it starts a screen reader.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariant* done = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
    if (done) g_variant_unref(done);
    g_object_unref(bus);
  }
  // The desktop's own accessibility settings, where it has them.
  for (const char* id : {"gnome-universal-access-panel.desktop", "kcm_access.desktop"}) {
    if (GDesktopAppInfo* settings = g_desktop_app_info_new(id)) {
      g_app_info_launch(G_APP_INFO(settings), nullptr, nullptr, nullptr);
      g_object_unref(settings);
      break;
    }
  }
}

}  // namespace platform
