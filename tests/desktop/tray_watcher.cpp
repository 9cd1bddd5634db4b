// A StatusNotifier watcher of its own on the session bus, for the end-to-end
// tests: it records the item that registers, and reads and clicks that item's
// menu over dbusmenu as a tray host would.
//
// Commands, one JSON array per line on stdin; each answers one JSON line:
//   ["item"]          {"service", "path"} of the registered item, once there is one
//   ["props"]         the item's properties
//   ["layout"]        the menu: {"id", "props", "children"} nodes
//   ["click", ID]     sends the item ID the "clicked" event
//   ["secondary"]     the icon's secondary activation (a middle click)
//
// The first line is {"ready": true} once the watcher's name is owned.

#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Parsed in main, which registers interfaces[0], so the interface has to stay the first in this
// XML. A property added here also needs a branch of its own in get_property, whose last return
// answers with an int32.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

GDBusConnection* g_bus = nullptr;
// Empty until an item registers; a later registration replaces it whole. Both keys, "service" and
// "path", are always set together, and call reads them without checking.
std::optional<json> g_item;
// Set when "item" is asked before a registration; method_call then prints the answer that run
// still owes.
bool g_waiting_for_item = false;

void say(const json& line) {
  // A stdout that is a pipe is block-buffered, so without the flush the reader would wait for an
  // answer stuck in the buffer.
  std::puts(line.dump().c_str());
  std::fflush(stdout);
}

// Turns a D-Bus value into JSON by recursion. Tuples and arrays both become JSON arrays, so a
// reply holding one value arrives as a one-element array and callers take [0]. Strings are copied,
// so the result outlives the GVariant.
json to_json(GVariant* v) {
  // Variants are unwrapped first and leave no trace in the JSON: an a{sv} entry "visible" holding
  // a boxed true becomes "visible": true.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    json out = to_json(inner);
    g_variant_unref(inner);
    return out;
  }
  switch (g_variant_classify(v)) {
    case G_VARIANT_CLASS_BOOLEAN: return static_cast<bool>(g_variant_get_boolean(v));
    case G_VARIANT_CLASS_BYTE: return g_variant_get_byte(v);
    case G_VARIANT_CLASS_INT16: return g_variant_get_int16(v);
    case G_VARIANT_CLASS_UINT16: return g_variant_get_uint16(v);
    case G_VARIANT_CLASS_INT32: return g_variant_get_int32(v);
    case G_VARIANT_CLASS_UINT32: return g_variant_get_uint32(v);
    case G_VARIANT_CLASS_INT64: return g_variant_get_int64(v);
    case G_VARIANT_CLASS_UINT64: return g_variant_get_uint64(v);
    case G_VARIANT_CLASS_DOUBLE: return g_variant_get_double(v);
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE: return g_variant_get_string(v, nullptr);
    default: break;
  }
  const bool dict = g_variant_is_of_type(v, G_VARIANT_TYPE_DICTIONARY);
  json out = dict ? json::object() : json::array();
  const gsize n = g_variant_n_children(v);
  for (gsize i = 0; i < n; ++i) {
    GVariant* child = g_variant_get_child_value(v, i);
    // A dictionary's children are key and value pairs. The key is read as a string, which fits the
    // a{sv} maps of properties and menu items.
    if (dict) {
      GVariant* key = g_variant_get_child_value(child, 0);
      GVariant* value = g_variant_get_child_value(child, 1);
      out[g_variant_get_string(key, nullptr)] = to_json(value);
      g_variant_unref(key);
      g_variant_unref(value);
    } else {
      out.push_back(to_json(child));
    }
    g_variant_unref(child);
  }
  return out;
}

// Expects a dbusmenu node (ia{sv}av) already passed through to_json, whose unwrapping gives
// children the same three-element shape as their parent. For example [0, {}, [[1, {"label":
// "Fix"}, []]]] gives id 0 with one child, id 1, whose own children are empty.
json layout_node(const json& tuple) {
  json node = {{"id", tuple[0]}, {"props", tuple[1]}, {"children", json::array()}};
  for (const auto& child : tuple[2]) node["children"].push_back(layout_node(child));
  return node;
}

// Calls the registered item and blocks for up to 5000 ms; g_item must be set. On failure it has
// already printed the error line, so a caller prints only when it gets a value.
std::optional<json> call(const std::string& path, const char* interface, const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(g_bus, (*g_item)["service"].get<std::string>().c_str(), path.c_str(), interface,
                                  method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    say({{"error", error->message}});
    g_error_free(error);
    return std::nullopt;
  }
  json out = to_json(reply);
  g_variant_unref(reply);
  return out;
}

// Properties.Get returns (v), which to_json makes into a one-element array holding the menu's
// object path.
std::string menu_path() {
  auto props = call((*g_item)["path"], "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  return props ? (*props)[0].get<std::string>() : "/";
}

// A command of the wrong shape, such as an empty array or a missing ID, makes the JSON accessors
// throw; on_stdin turns that into an error line.
void run(const json& command) {
  const std::string name = command.at(0);
  if (name == "item") {
    if (g_item)
      say(*g_item);
    else
      g_waiting_for_item = true;
    return;
  }
  if (!g_item) return say({{"error", "no item has registered"}});
  if (name == "props") {
    if (auto props = call((*g_item)["path"], "org.freedesktop.DBus.Properties", "GetAll",
                          g_variant_new("(s)", "org.kde.StatusNotifierItem")))
      say((*props)[0]);
  } else if (name == "layout") {
    // Parent 0 is the root, depth -1 takes the whole tree, and the empty name list asks for all
    // properties. The reply is the layout's revision followed by the root node, hence [1].
    if (auto layout = call(menu_path(), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))))
      say(layout_node((*layout)[1]));
  } else if (name == "click") {
    if (call(menu_path(), "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", command.at(1).get<int>(), "clicked", g_variant_new_int32(0), 0u)))
      say({{"ok", true}});
  } else if (name == "secondary") {
    if (call((*g_item)["path"], "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0)))
      say({{"ok", true}});
  } else {
    say({{"error", "unknown command"}});
  }
}

void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item names either its object path (on the sender) or a bus name.
    const bool is_path = service[0] == '/';
    // With sender ":1.42", the argument "/org/x/Item" gives service ":1.42" and path
    // "/org/x/Item"; the argument "org.x.Item" gives that name as the service and the default
    // path.
    g_item = json{{"service", is_path ? sender : service}, {"path", is_path ? service : "/StatusNotifierItem"}};
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_emit_signal(g_bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", service), nullptr);
    if (g_waiting_for_item) {
      g_waiting_for_item = false;
      say(*g_item);
    }
    return;
  }
  // A host registration is acknowledged with an empty reply and not recorded.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                       gpointer) {
  if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (g_item) g_variant_builder_add(&items, "s", (*g_item)["service"].get<std::string>().c_str());
    return g_variant_builder_end(&items);
  }
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer loop) {
  gchar* line = nullptr;
  // End of input lands here too: quitting the loop is how the program ends when its stdin closes.
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  try {
    run(json::parse(line));
  } catch (const std::exception& e) {
    say({{"error", e.what()}});
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!g_bus) return say({{"ready", false}}), 1;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
  // The object is registered before the name is requested, so a client that sees the name appear
  // can call it at once.
  g_dbus_connection_register_object(g_bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      g_bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer) {
        say({{"ready", true}});
      },
      [](GDBusConnection*, const gchar*, gpointer l) {
        say({{"ready", false}});
        g_main_loop_quit(static_cast<GMainLoop*>(l));
      },
      loop, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  // The hang-up condition wakes on_stdin when the writer closes the pipe, even with no data left
  // to read.
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, loop);
  g_main_loop_run(loop);
  return 0;
}
