#include "desktop/dbus/session_services_host.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace desktop::dbus {

namespace {

// A call's text, a view into its message, and the new one it answers with.
// The caller's name on the bus is watched while the call is open: once it
// leaves, nobody waits.
class CallPasteboard final : public ServicePasteboard {
public:
  CallPasteboard(std::string_view text, GDBusConnection* bus, const gchar* caller) : text_(text) {
    if (!caller) return;
    // The flag lives until the watch's destroy-notify: a vanish queued before
    // the unwatch may still be delivered after it.
    gone_ = new bool(false);
    watch_ = g_bus_watch_name_on_connection(
        bus, caller, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        +[](GDBusConnection*, const gchar*, gpointer gone) { *static_cast<bool*>(gone) = true; }, gone_,
        +[](gpointer gone) { delete static_cast<bool*>(gone); });
  }
  CallPasteboard(const CallPasteboard&) = delete;
  CallPasteboard& operator=(const CallPasteboard&) = delete;
  ~CallPasteboard() override {
    if (watch_) g_bus_unwatch_name(watch_);
  }

  std::optional<std::string_view> text() override { return text_; }
  // A D-Bus string is UTF-8 without NUL: a text that is not would go out cut
  // at its first NUL, or not at all, so it is refused whole.
  bool write(std::string_view text) override {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
    written = std::string(text);
    return true;
  }
  bool caller_gone() override { return gone_ && *gone_; }
  std::optional<std::string> written;

private:
  std::string_view text_;
  bool* gone_ = nullptr;
  guint watch_ = 0;
};

std::string path_for(const std::string& bus_name) {
  std::string path = "/";
  for (char c : bus_name) path += c == '.' ? '/' : c;
  return path + "/Services";
}

}  // namespace

struct SessionServicesHost::Offered {
  ServiceHandler handler;
  std::map<std::string, std::string, std::less<>> actions;  // method -> action
  std::string error_name;
  GDBusNodeInfo* info = nullptr;
};

SessionServicesHost::SessionServicesHost(std::string bus_name)
    : interface_(bus_name + ".Services"), path_(path_for(bus_name)) {}

SessionServicesHost::~SessionServicesHost() = default;

std::string SessionServicesHost::method_for(std::string_view action) {
  std::string method(action);
  if (!method.empty() && method[0] >= 'a' && method[0] <= 'z') method[0] = static_cast<char>(method[0] - 'a' + 'A');
  return method;
}

std::expected<void, std::string> SessionServicesHost::offer(std::span<const std::string_view> actions,
                                                            ServiceHandler handler) {
  if (offered_) return std::unexpected(std::string("the services are offered already"));
  GApplication* app = g_application_get_default();
  GDBusConnection* bus = app ? g_application_get_dbus_connection(app) : nullptr;
  if (!bus) return std::unexpected(std::string("the program has no session bus"));

  auto offered = std::make_unique<Offered>();
  offered->handler = std::move(handler);
  offered->error_name = interface_ + ".Error";
  std::string xml = "<node><interface name=\"" + interface_ + "\">";
  for (std::string_view action : actions) {
    const std::string method = method_for(action);
    offered->actions.emplace(method, std::string(action));
    xml += "<method name=\"" + method +
           "\"><arg name=\"text\" type=\"s\" direction=\"in\"/>"
           "<arg name=\"result\" type=\"s\" direction=\"out\"/></method>";
  }
  xml += "</interface></node>";
  GError* err = nullptr;
  offered->info = g_dbus_node_info_new_for_xml(xml.c_str(), &err);
  if (!offered->info) {
    std::string message = err ? err->message : "unknown error";
    g_clear_error(&err);
    return std::unexpected("the services cannot be described: " + message);
  }

  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* offered = static_cast<Offered*>(data);
        auto action = offered->actions.find(std::string_view(method));
        if (action == offered->actions.end()) {
          g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
          return;
        }
        // The child, unlike g_variant_get on the tuple, leaves the message's
        // text where it is rather than writing the whole tuple out once more.
        GVariant* argument = g_variant_get_child_value(params, 0);
        gsize length = 0;
        const gchar* text = g_variant_get_string(argument, &length);
        CallPasteboard pasteboard(std::string_view(text, length), bus, sender);
        std::optional<std::string> error;
        // The handler turns the main loop while it waits, so a second call may
        // arrive inside this one; each keeps its own invocation.
        offered->handler(action->second, &pasteboard, &error);
        if (!error && pasteboard.written)
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", pasteboard.written->c_str()));
        else
          g_dbus_method_invocation_return_dbus_error(invocation, offered->error_name.c_str(),
                                                     error ? error->c_str() : "");
        g_variant_unref(argument);
      },
      nullptr, nullptr, {}};
  const guint id = g_dbus_connection_register_object(bus, path_.c_str(), offered->info->interfaces[0], &vtable,
                                                     offered.get(), nullptr, &err);
  if (id == 0) {
    std::string message = err ? err->message : "unknown error";
    g_clear_error(&err);
    g_dbus_node_info_unref(offered->info);
    return std::unexpected("the services cannot go on the session bus: " + message);
  }
  offered_ = offered.release();
  return {};
}

Turn SessionServicesHost::turn(std::chrono::milliseconds slice) {
  if (stopped_.load(std::memory_order_relaxed)) return Turn::Stopped;
  bool timed_out = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(slice.count(), 0)));
  g_source_set_callback(
      timer,
      +[](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach(timer, nullptr);
  g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  if (stopped_.load(std::memory_order_relaxed)) return Turn::Stopped;
  return timed_out ? Turn::TimedOut : Turn::HandledSource;
}

}  // namespace desktop::dbus
