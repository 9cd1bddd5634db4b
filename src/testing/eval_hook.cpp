#include "testing/eval_hook.hpp"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "shell/app.hpp"

namespace testing_hook {

namespace {

constexpr const char* kPath = "/app/ortavo/Ortavo/Test";
constexpr const char* kXml = R"(<node>
  <interface name="app.ortavo.Test">
    <method name="Eval">
      <arg name="label" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="result" type="s" direction="out"/>
    </method>
    <method name="Xid">
      <arg name="label" type="s" direction="in"/>
      <arg name="xid" type="t" direction="out"/>
    </method>
    <method name="Snapshot">
      <arg name="label" type="s" direction="in"/>
      <arg name="path" type="s" direction="in"/>
    </method>
    <method name="Emit">
      <arg name="label" type="s" direction="in"/>
      <arg name="event" type="s" direction="in"/>
      <arg name="payload" type="s" direction="in"/>
    </method>
  </interface>
</node>)";

shell::App* g_app = nullptr;

void eval_done(GObject* source, GAsyncResult* res, gpointer data) {
  auto* invocation = static_cast<GDBusMethodInvocation*>(data);
  GError* err = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
  nlohmann::json out;
  if (!value) {
    out = {{"error", err ? err->message : "unknown"}};
    g_clear_error(&err);
  } else {
    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    out = {{"value", text ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json()}};
    g_free(text);
    g_object_unref(value);
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", out.dump().c_str()));
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Eval") == 0) {
    const gchar *label, *body;
    g_variant_get(params, "(&s&s)", &label, &body);
    shell::Window* w = g_app->window(label);
    if (!w) {
      g_dbus_method_invocation_return_dbus_error(invocation, "app.ortavo.Test.NoWindow", label);
      return;
    }
    webkit_web_view_call_async_javascript_function(w->view(), body, -1, nullptr, nullptr,
                                                   nullptr, nullptr, eval_done, invocation);
    return;
  }
  if (g_strcmp0(method, "Xid") == 0) {
    const gchar* label;
    g_variant_get(params, "(&s)", &label);
    shell::Window* w = g_app->window(label);
    GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w->gtk())) : nullptr;
    if (!gdk) {
      g_dbus_method_invocation_return_dbus_error(invocation, "app.ortavo.Test.NoWindow", label);
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(t)", static_cast<guint64>(gdk_x11_window_get_xid(gdk))));
    return;
  }
  if (g_strcmp0(method, "Snapshot") == 0) {
    const gchar *label, *path;
    g_variant_get(params, "(&s&s)", &label, &path);
    shell::Window* w = g_app->window(label);
    if (!w) {
      g_dbus_method_invocation_return_dbus_error(invocation, "app.ortavo.Test.NoWindow", label);
      return;
    }
    struct Job {
      GDBusMethodInvocation* invocation;
      std::string path;
    };
    webkit_web_view_get_snapshot(
        w->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
          if (!surface) {
            g_dbus_method_invocation_return_dbus_error(job->invocation, "app.ortavo.Test.Failed",
                                                       "no snapshot");
            return;
          }
          cairo_surface_write_to_png(surface, job->path.c_str());
          cairo_surface_destroy(surface);
          g_dbus_method_invocation_return_value(job->invocation, nullptr);
        },
        new Job{invocation, path});
    return;
  }
  if (g_strcmp0(method, "Emit") == 0) {
    const gchar *label, *event, *payload;
    g_variant_get(params, "(&s&s&s)", &label, &event, &payload);
    g_app->emit_to(label, event, nlohmann::json::parse(payload, nullptr, false));
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "app.ortavo.Test.Unknown", method);
}

}  // namespace

void install() {
  shell::set_after_setup_hook([](shell::App& app) {
    g_app = &app;
    GApplication* gapp = g_application_get_default();
    GDBusConnection* bus = gapp ? g_application_get_dbus_connection(gapp) : nullptr;
    if (!bus) return;
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, kPath, info->interfaces[0], &vtable, nullptr, nullptr,
                                      nullptr);
  });
}

}  // namespace testing_hook
