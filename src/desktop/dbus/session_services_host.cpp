#include "desktop/dbus/session_services_host.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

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
  if (!method.empty() && method[0] >= 'a' && method[0] <= 'z')
    method[0] = static_cast<char>(method[0] - 'a' + 'A');
  return method;
}

namespace {

void answer_call(SessionServicesHost::Offered* offered, GDBusConnection* bus, const gchar* sender,
                 const gchar* method, GVariant* params, GDBusMethodInvocation* invocation);

// Published before the program owns its bus name, so that a call that starts
// the program finds the object; calls that come before there is a handler
// wait here for it.
SessionServicesHost::Offered* published = nullptr;
std::vector<GDBusMethodInvocation*> early_calls;

const GDBusInterfaceVTable kVTable = {
    +[](GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
      auto* offered = static_cast<SessionServicesHost::Offered*>(data);
      if (!offered->handler) {
        early_calls.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
        return;
      }
      answer_call(offered, bus, sender, method, params, invocation);
    },
    nullptr,
    nullptr,
    {}};

std::expected<std::unique_ptr<SessionServicesHost::Offered>, std::string> describe(
    const std::string& interface, std::span<const std::string_view> actions) {
  auto offered = std::make_unique<SessionServicesHost::Offered>();
  offered->error_name = interface + ".Error";
  std::string xml = "<node><interface name=\"" + interface + "\">";
  for (std::string_view action : actions) {
    const std::string method = SessionServicesHost::method_for(action);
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
  return offered;
}

std::expected<void, std::string> put_on_bus(GDBusConnection* bus, const std::string& path,
                                            SessionServicesHost::Offered* offered) {
  GError* err = nullptr;
  const guint id = g_dbus_connection_register_object(bus, path.c_str(), offered->info->interfaces[0], &kVTable,
                                                     offered, nullptr, &err);
  if (id != 0) return {};
  std::string message = err ? err->message : "unknown error";
  g_clear_error(&err);
  return std::unexpected("the services cannot go on the session bus: " + message);
}

void answer_call(SessionServicesHost::Offered* offered, GDBusConnection* bus, const gchar* sender,
                 const gchar* method, GVariant* params, GDBusMethodInvocation* invocation) {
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
}

}  // namespace

std::expected<void, std::string> SessionServicesHost::publish(const std::string& bus_name,
                                                              std::span<const std::string_view> actions) {
  if (published) return {};
  GError* err = nullptr;
  // The session bus connection is shared: the application takes its name on this one.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string message = err ? err->message : "unknown error";
    g_clear_error(&err);
    return std::unexpected("the program has no session bus: " + message);
  }
  SessionServicesHost names(bus_name);
  auto offered = describe(names.interface_, actions);
  if (!offered) return std::unexpected(offered.error());
  if (auto on = put_on_bus(bus, names.path_, offered->get()); !on) {
    g_dbus_node_info_unref((*offered)->info);
    return on;
  }
  // Both the connection and the object stay for the life of the process.
  published = offered->release();
  return {};
}

std::expected<void, std::string> SessionServicesHost::offer(std::span<const std::string_view> actions,
                                                            ServiceHandler handler) {
  if (offered_) return std::unexpected(std::string("the services are offered already"));
  GApplication* app = g_application_get_default();
  GDBusConnection* bus = app ? g_application_get_dbus_connection(app) : nullptr;
  if (!bus) return std::unexpected(std::string("the program has no session bus"));

  if (published && !published->handler && published->actions.size() == actions.size()) {
    published->handler = std::move(handler);
    offered_ = published;
    // The calls that came first are answered from the loop, each as if it had just come.
    if (!early_calls.empty())
      g_idle_add(
          +[](gpointer) -> gboolean {
            std::vector<GDBusMethodInvocation*> calls = std::move(early_calls);
            early_calls.clear();
            for (GDBusMethodInvocation* call : calls) {
              answer_call(published, g_dbus_method_invocation_get_connection(call),
                          g_dbus_method_invocation_get_sender(call),
                          g_dbus_method_invocation_get_method_name(call),
                          g_dbus_method_invocation_get_parameters(call), call);
              g_object_unref(call);
            }
            return G_SOURCE_REMOVE;
          },
          nullptr);
    return {};
  }

  auto offered = describe(interface_, actions);
  if (!offered) return std::unexpected(offered.error());
  (*offered)->handler = std::move(handler);
  if (auto on = put_on_bus(bus, path_, offered->get()); !on) {
    g_dbus_node_info_unref((*offered)->info);
    return on;
  }
  offered_ = offered->release();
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
