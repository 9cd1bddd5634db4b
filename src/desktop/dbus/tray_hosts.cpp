/*
 * Answers whether a StatusNotifier host is on the session bus and reports changes of that answer.
 * The constructor asks the watcher once and blocks for the reply; after that a bus-name watch
 * drives `appeared` and `vanished`, and while the watcher has an owner its signals lead to
 * asynchronous reads of one property. These later outcomes end in `set`, which keeps `host_` and
 * calls the callback when the value flips. The bus callbacks carry a bare pointer to the object,
 * so the destructor has to cancel reads in flight and drop both watches.
 */
#include "desktop/dbus/tray_hosts.hpp"

#include <gio/gio.h>

#include <string>
#include <utility>

namespace desktop::dbus {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

class StatusNotifierHosts final : public TrayHosts {
public:
  StatusNotifierHosts() {
    cancel_ = g_cancellable_new();
    // Read before the name watch starts, so that the watch's first report is compared with a real
    // answer and stays quiet if nothing differs.
    host_ = host_registered_now();
    name_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, appeared,
                                   vanished, this, nullptr);
  }

  ~StatusNotifierHosts() override {
    // A read still in flight then ends with the cancelled error, which tells `host_read` not to
    // touch its data pointer.
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    forget_watcher();
    if (name_watch_) g_bus_unwatch_name(name_watch_);
  }

  bool present() const override { return host_; }

  void watch(std::function<void(bool)> changed) override { changed_ = std::move(changed); }

private:
  void set(bool now) {
    if (now == host_) return;
    host_ = now;
    if (changed_) changed_(now);
  }

  // Known before start-up goes on; the name watch below follows it from then.
  static bool host_registered_now() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    // The no-auto-start flag keeps the question from launching a watcher, and 2000 ms bounds how
    // long construction can block. An error gives a null reply, which counts as no host.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    g_object_unref(bus);
    return reply && registered(reply);
  }

  // Takes `reply`, a (v).
  static bool registered(GVariant* reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // A value that is not a boolean counts as no host.
    const bool yes = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return yes;
  }

  static void appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<StatusNotifierHosts*>(data);
    self->forget_watcher();
    self->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    self->owner_ = owner;
    // Subscribed before the read below, so a host that registers between the two still sets off
    // another read.
    self->signal_ = g_dbus_connection_signal_subscribe(bus, owner, kWatcherName, nullptr, kWatcherPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, host_signal, self, nullptr);
    self->read_host();
  }

  static void vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierHosts*>(data);
    self->forget_watcher();
    self->set(false);
  }

  void forget_watcher() {
    if (bus_ && signal_) g_dbus_connection_signal_unsubscribe(bus_, signal_);
    signal_ = 0;
    if (bus_) g_object_unref(bus_);
    bus_ = nullptr;
    owner_.clear();
  }

  // Hosts come and go behind the watcher's name: each of its signals sends us to read again.
  static void host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*,
                          gpointer data) {
    // Covers both the registered and the unregistered signal of a host; signals about items are
    // passed over.
    if (g_str_has_prefix(name, "StatusNotifierHost")) static_cast<StatusNotifierHosts*>(data)->read_host();
  }

  void read_host() {
    if (!bus_) return;
    g_dbus_connection_call(bus_, owner_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancel_, host_read, this);
  }

  static void host_read(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
      // Cancelled: the object is gone.
      const bool gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_error_free(error);
      if (!gone) static_cast<StatusNotifierHosts*>(data)->set(false);
      return;
    }
    auto* self = static_cast<StatusNotifierHosts*>(data);
    self->set(registered(reply));
  }

  std::function<void(bool)> changed_;
  GCancellable* cancel_ = nullptr;
  guint name_watch_ = 0;
  GDBusConnection* bus_ = nullptr;
  std::string owner_;
  guint signal_ = 0;
  bool host_ = false;
};

}  // namespace

std::unique_ptr<TrayHosts> make_status_notifier_hosts() { return std::make_unique<StatusNotifierHosts>(); }

}  // namespace desktop::dbus
