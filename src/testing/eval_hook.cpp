/*
 * Puts an object on the application's session bus connection through which a test can run script
 * in a window's page, ask for its X11 id, save a picture of it or send it an event. install leaves
 * a setup hook, which stores the App, watches the page loads of the windows that exist then and
 * registers on_call. Eval and Snapshot pass through when_loaded and are answered later, from
 * WebKit's completion callbacks, which carry the pending invocation; Xid and Emit are answered
 * within on_call.
 */
#include "testing/eval_hook.hpp"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace testing_hook {

namespace {

constexpr const char* kPath = "/app/ortavo/Ortavo/Test";
// GDBus checks a call's arguments against these signatures before on_call runs, so the format
// strings there must change together with them.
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

// Views whose first page load has finished, and what waits for that.
std::set<WebKitWebView*> g_loaded;
std::map<WebKitWebView*, std::vector<std::function<void(bool)>>> g_waiting;

// Counts only a view's first finished load: insert reports false for a later one, such as a
// reload. The list is moved out and its entry erased before a callback runs, so a callback may
// call when_loaded again without disturbing the loop; the view is in g_loaded by then, so that
// call runs at once.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || !g_loaded.insert(view).second) return;
  auto waiting = std::move(g_waiting[view]);
  g_waiting.erase(view);
  for (auto& fn : waiting) fn(true);
}

// A test may reach a page the program has not loaded yet (one loaded on its
// window's first show): load it, as a show would, and run fn once the load has
// finished; fn learns whether it waited.
void when_loaded(shell::Window& w, std::function<void(bool)> fn) {
  // Called on each request, for a loaded page too, so load_page has to be harmless when repeated.
  w.load_page();
  if (g_loaded.contains(w.view()))
    fn(false);
  else
    g_waiting[w.view()].push_back(std::move(fn));
}

// WebKit may report a load finished before the document's load event: a script
// that waited for the load also waits for that. (A page's own start may still
// be waiting on its catalogues; a test that needs it waits for its start line.)
constexpr const char* kAfterLoadEvent =
    "if (document.readyState !== 'complete')\n"
    "  await new Promise((r) => addEventListener('load', r, { once: true }));\n";

// Answers an Eval with one JSON object. A script that returns 2 gives {"value":2}, one that
// returns nothing gives {"value":null}, and one that throws gives {"error": message}, still as an
// ordinary reply. Returning the value also gives up the invocation, which must not be used
// afterwards.
void eval_done(GObject* source, GAsyncResult* res, gpointer data) {
  auto* invocation = static_cast<GDBusMethodInvocation*>(data);
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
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

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Eval") == 0) {
    const gchar *label, *body;
    g_variant_get(params, "(&s&s)", &label, &body);
    shell::Window* w = g_app->window(label);
    if (!w) {
      g_dbus_method_invocation_return_dbus_error(invocation, "app.ortavo.Test.NoWindow", label);
      return;
    }
    // The body is copied because it points into params, which may be gone when the load finishes.
    // WebKit runs the script as the body of an async function, so it hands over its result with
    // return, and the await in kAfterLoadEvent is allowed.
    when_loaded(*w, [view = w->view(), body = std::string(body), invocation](bool waited) {
      std::string script = waited ? kAfterLoadEvent + body : body;
      webkit_web_view_call_async_javascript_function(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                     eval_done, invocation);
    });
    return;
  }
  if (g_strcmp0(method, "Xid") == 0) {
    const gchar* label;
    g_variant_get(params, "(&s)", &label);
    shell::Window* w = g_app->window(label);
    // An unrealized widget has no GdkWindow yet, so NoWindow here can also mean a known window
    // that is not realized.
    GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w->gtk())) : nullptr;
    if (!gdk) {
      g_dbus_method_invocation_return_dbus_error(invocation, "app.ortavo.Test.NoWindow", label);
      return;
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(t)", static_cast<guint64>(gdk_x11_window_get_xid(gdk))));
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
    // The job passes through a C callback as a bare pointer; the unique_ptr there takes it over
    // first, so both outcomes free it.
    when_loaded(*w, [view = w->view(), job = new Job{invocation, path}](bool) {
      webkit_web_view_get_snapshot(
          view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          +[](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
            if (!surface) {
              g_dbus_method_invocation_return_dbus_error(job->invocation, "app.ortavo.Test.Failed", "no snapshot");
              return;
            }
            cairo_surface_write_to_png(surface, job->path.c_str());
            cairo_surface_destroy(surface);
            g_dbus_method_invocation_return_value(job->invocation, nullptr);
          },
          job);
    });
    return;
  }
  if (g_strcmp0(method, "Emit") == 0) {
    const gchar *label, *event, *payload;
    g_variant_get(params, "(&s&s&s)", &label, &event, &payload);
    // Nothing here waits for the page's load, and the empty reply says only that the event was
    // handed to emit_to.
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
    // Before the loop runs: no page has finished loading yet.
    for (const shell::WindowDef& def : app.context().windows)
      if (shell::Window* w = app.window(def.label))
        g_signal_connect(w->view(), "load-changed", G_CALLBACK(on_load_changed), nullptr);
    GApplication* gapp = g_application_get_default();
    GDBusConnection* bus = gapp ? g_application_get_dbus_connection(gapp) : nullptr;
    // Without a default application or a bus connection the program runs on, with no test object.
    if (!bus) return;
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, kPath, info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  });
}

}  // namespace testing_hook
