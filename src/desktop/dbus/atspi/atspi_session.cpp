#include <gio/gio.h>

#include <string_view>

#include "desktop/dbus/atspi/atspi_session.hpp"

// The session's connections: the session bus for the accessibility switch,
// our own connection to the accessibility bus, and the applications on it.

namespace desktop::atspi {

namespace {

// Runs on GDBus's own thread as each message arrives, in the bus's order, so
// a switch is seen before any later request of a page is answered.
GDBusMessage* watch_status(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
  const char* path = g_dbus_message_get_path(message);
  const char* member = g_dbus_message_get_member(message);
  const char* interface = g_dbus_message_get_interface(message);
  if (!path || !member || !interface || std::string_view(path) != kBusPath ||
      std::string_view(member) != "PropertiesChanged" || std::string_view(interface) != kProperties)
    return message;
  GVariant* body = g_dbus_message_get_body(message);
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)"))) return message;
  const gchar* name = nullptr;
  GVariant* changed = nullptr;
  g_variant_get(body, "(&s@a{sv}@as)", &name, &changed, nullptr);
  VariantPtr owned(changed);
  if (name && std::string_view(name) == kStatus) (*static_cast<std::shared_ptr<Status>*>(data))->take(changed);
  return message;
}

void release_status(gpointer data) { delete static_cast<std::shared_ptr<Status>*>(data); }

// The subscription is there for its match rule; the filter has read the signal.
void status_seen(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer) {}

// Focus events arrive on the AT-SPI thread, whose context was the thread's
// default when they were subscribed; each subscription holds its own share.
void focus_changed(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                   GVariant* body, gpointer data) {
  if (!sender || !path || g_variant_n_children(body) < 2) return;
  VariantPtr detail(g_variant_get_child_value(body, 0));
  VariantPtr gained(g_variant_get_child_value(body, 1));
  if (!g_variant_is_of_type(detail.get(), G_VARIANT_TYPE_STRING) ||
      !g_variant_is_of_type(gained.get(), G_VARIANT_TYPE_INT32) ||
      std::string_view(g_variant_get_string(detail.get(), nullptr)) != "focused")
    return;
  (*static_cast<std::shared_ptr<FocusCache>*>(data))
      ->focused(sender, path, g_variant_get_int32(gained.get()) != 0);
}

void name_lost(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* body,
               gpointer data) {
  const gchar* name = nullptr;
  const gchar* new_owner = nullptr;
  if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) return;
  g_variant_get(body, "(&s&s&s)", &name, nullptr, &new_owner);
  if (name && new_owner && *new_owner == '\0') (*static_cast<std::shared_ptr<FocusCache>*>(data))->left(name);
}

void release_focus_cache(gpointer data) { delete static_cast<std::shared_ptr<FocusCache>*>(data); }

}  // namespace

std::expected<void, std::string> AtspiAccessibility::Session::connect() {
  session_bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!session_bus_) return std::unexpected("there is no session bus");

  // The match rule brings the signal here; the filter reads it in order. The
  // filter holds its own share of the status, for a call still running after removal.
  filter_ = g_dbus_connection_add_filter(session_bus_.get(), &watch_status, new std::shared_ptr<Status>(status_),
                                         &release_status);
  subscription_ =
      g_dbus_connection_signal_subscribe(session_bus_.get(), kBusName, kProperties, "PropertiesChanged", kBusPath,
                                         kStatus, G_DBUS_SIGNAL_FLAGS_NONE, &status_seen, nullptr, nullptr);

  GVariant* address = g_dbus_connection_call_sync(session_bus_.get(), kBusName, kBusPath, kBusName, "GetAddress",
                                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kCallTimeoutMs, nullptr, nullptr);
  if (!address) return std::unexpected("the accessibility bus is not running");
  VariantPtr owned_address(address);
  const gchar* where = nullptr;
  g_variant_get(address, "(&s)", &where);

  GVariant* all = g_dbus_connection_call_sync(session_bus_.get(), kBusName, kBusPath, kProperties, "GetAll",
                                              g_variant_new("(s)", kStatus), G_VARIANT_TYPE("(a{sv})"),
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
  if (all) {
    VariantPtr owned_all(all);
    VariantPtr properties(g_variant_get_child_value(all, 0));
    status_->take(properties.get());
  }

  GError* error = nullptr;
  bus_.reset(g_dbus_connection_new_for_address_sync(
      where,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus_) {
    GErrorPtr owned(error);
    return std::unexpected("cannot connect to the accessibility bus");
  }
  g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);

  // The registry is started by the bus on first contact, which may take longer.
  GVariant* root = g_dbus_connection_call_sync(bus_.get(), kRegistryName, kRootPath, kAccessible, "GetRole",
                                               nullptr, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                               kRegistryStartMs, nullptr, nullptr);
  if (!root) return std::unexpected("the accessibility registry does not answer");
  g_variant_unref(root);
  GVariant* owner =
      g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kRegistryName),
                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (!owner) return std::unexpected("the accessibility registry does not answer");
  VariantPtr owned_owner(owner);
  const gchar* unique = nullptr;
  g_variant_get(owner, "(&s)", &unique);
  registry_owner_ = unique ? unique : "";
  watch_focus();
  return {};
}

void AtspiAccessibility::Session::watch_focus() {
  focus_subscriptions_[0] = g_dbus_connection_signal_subscribe(
      bus_.get(), nullptr, "org.a11y.atspi.Event.Object", "StateChanged", nullptr, "focused",
      G_DBUS_SIGNAL_FLAGS_NONE, &focus_changed, new std::shared_ptr<FocusCache>(focus_), &release_focus_cache);
  focus_subscriptions_[1] = g_dbus_connection_signal_subscribe(
      bus_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &name_lost, new std::shared_ptr<FocusCache>(focus_),
      &release_focus_cache);
  // ATK's bridge and Qt's send only the events some listener registered for;
  // GTK 4 sends them all. Nothing waits on the answer.
  g_dbus_connection_call(
      bus_.get(), kRegistryName, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent",
      g_variant_new("(s@ass)", "object:state-changed:focused", g_variant_new_strv(nullptr, 0), ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
}

std::expected<std::vector<Ref>, std::string> AtspiAccessibility::Session::apps_of(std::int32_t pid) {
  auto apps = children_of(Ref{kRegistryName, kRootPath});
  if (!apps) return std::unexpected("the accessibility registry does not answer");
  std::vector<Ref> found;
  for (auto& app : *apps) {
    auto known = pids_.find(app.bus);
    if (known == pids_.end()) {
      // Asked of the bus itself, never of the application: a hung one costs nothing here.
      GVariant* reply = g_dbus_connection_call_sync(
          bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "GetConnectionUnixProcessID", g_variant_new("(s)", app.bus.c_str()), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, closing_.get(), nullptr);
      if (!reply) continue;
      guint32 app_pid = 0;
      g_variant_get(reply, "(u)", &app_pid);
      g_variant_unref(reply);
      known = pids_.emplace(app.bus, static_cast<std::int32_t>(app_pid)).first;
    }
    if (known->second == pid) found.push_back(std::move(app));
  }
  return found;
}

}  // namespace desktop::atspi
