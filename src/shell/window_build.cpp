#include "shell/window_build.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <utility>

#include "diag/log.hpp"
#include "shell/assets.hpp"
#include "shell/errors.hpp"
#include "shell/message.hpp"
#include "shell/operations.hpp"
#include "shell/shell_services.hpp"

namespace shell {

namespace {

constexpr const char* kHandlerName = "ortavo";
constexpr const char* kShellPrefix = "shell|";

std::string page_script(std::string_view label) {
  auto source = assets::read("ipc.js");
  if (!source) return {};
  return "\"use strict\";\n(() => {\nconst WINDOW_LABEL = " + json(std::string(label)).dump() + ";\n" + *source +
         "\n})();\n";
}

// The bridge's script, run first in the page, and the handler its calls reach.
WebKitUserContentManager* new_content_manager(std::string_view label) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = page_script(label);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  return content;
}

WebKitWebView* new_view(WebKitWebContext* web, WebKitWebView* first_view, WebKitUserContentManager* content,
                        bool developer_tools) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, developer_tools);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Pages that are not on screen still run their timers at full rate: the
  // core page's time limits depend on it.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    std::string_view id = webkit_feature_get_identifier(f);
    if (id == "HiddenPageDOMTimerThrottling" || id == "DOMTimersThrottling")
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);

  // All pages share one web process: three processes would cost about
  // 60 MiB more for pages this small.
  auto* view =
      WEBKIT_WEB_VIEW(first_view ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view,
                                                "user-content-manager", content, "settings", settings, nullptr)
                                 : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                                content, "settings", settings, nullptr));
  g_object_unref(settings);
  return view;
}

// Some window managers (openbox) keep their minimise and maximise items
// whatever the window's functions say: the window then leaves such a state at
// once. A minimised core window would also slow its page's timers down.
gboolean leave_refused_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  const int refused = GPOINTER_TO_INT(data);
  const int now = event->new_window_state & refused;
  if (now & GDK_WINDOW_STATE_ICONIFIED) gtk_window_deiconify(GTK_WINDOW(widget));
  if (now & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(GTK_WINDOW(widget));
  return FALSE;
}

// What the window manager offers for the window (its window menu and title
// bar buttons): GTK has no call for maximise or minimise alone, so the window's
// functions are named one by one; window managers such as openbox ignore the
// "all but" form. Needs the realized window: GTK sets the functions itself
// only at realize and when the close button changes, which nothing does later.
void apply_window_functions(GtkWidget* window, const WindowDef& def) {
  if (def.maximizable && def.minimizable && def.closable) return;
  int functions = GDK_FUNC_MOVE;
  if (def.resizable) functions |= GDK_FUNC_RESIZE;
  if (def.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (def.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (def.closable) functions |= GDK_FUNC_CLOSE;
  if (GdkWindow* gdk = gtk_widget_get_window(window))
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
  g_signal_connect(window, "window-state-event", G_CALLBACK(leave_refused_state),
                   GINT_TO_POINTER((def.minimizable ? 0 : GDK_WINDOW_STATE_ICONIFIED) |
                                   (def.maximizable ? 0 : GDK_WINDOW_STATE_MAXIMIZED)));
}

// The GTK window around the view, realized, as def describes it.
GtkWidget* new_gtk_window(const WindowDef& def, WebKitWebView* view) {
  GtkWidget* gw = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk = GTK_WINDOW(gw);
  gtk_window_set_title(gtk, def.title.c_str());
  gtk_window_set_default_size(gtk, def.width, def.height);
  if (!def.resizable) gtk_widget_set_size_request(gw, def.width, def.height);
  gtk_window_set_resizable(gtk, def.resizable);
  gtk_window_set_decorated(gtk, def.decorations);
  gtk_window_set_deletable(gtk, def.closable);
  gtk_window_set_keep_above(gtk, def.always_on_top);
  gtk_window_set_skip_taskbar_hint(gtk, def.skip_taskbar);
  gtk_window_set_skip_pager_hint(gtk, def.skip_taskbar);
  gtk_window_set_accept_focus(gtk, def.focusable);
  gtk_window_set_focus_on_map(gtk, def.focus);
  if (def.all_workspaces) gtk_window_stick(gtk);
  if (def.centered) gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
  if (def.position) gtk_window_move(gtk, def.position->first, def.position->second);
  if (def.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(gw);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(gw, rgba);
    gtk_widget_set_app_paintable(gw, TRUE);
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(gw), GTK_WIDGET(view));
  // Realized now, shown or not: the X window exists from the start.
  gtk_widget_realize(gw);
  apply_window_functions(gw, def);
  // The web view is a drop target of its own; a window without drag-and-drop
  // takes no drops at all.
  if (!def.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(view));
  return gw;
}

}  // namespace

// What each of a window's signal handlers is given; the GTK window owns it.
struct Builder::WindowBuild::WindowCtx {
  App* app;
  Window* window;

  static void connect(App& app, Window& window, bool developer_tools) {
    GtkWidget* gw = GTK_WIDGET(window.gtk_);
    auto* ctx = new WindowCtx{&app, &window};
    g_object_set_data_full(G_OBJECT(gw), "ortavo-window", ctx,
                           [](gpointer p) { delete static_cast<WindowCtx*>(p); });
    g_signal_connect(window.content_, "script-message-with-reply-received::ortavo", G_CALLBACK(on_page_call), ctx);
    g_signal_connect(window.view_, "load-changed", G_CALLBACK(on_load_changed), ctx);
    g_signal_connect(window.view_, "decide-policy", G_CALLBACK(on_decide_policy), ctx);
    if (!developer_tools) g_signal_connect(window.view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(window.view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), ctx);
    g_signal_connect(gw, "delete-event", G_CALLBACK(on_delete_event), ctx);
    g_signal_connect(gw, "destroy", G_CALLBACK(on_destroy), ctx);
  }

  // A page's call: the shell's own operations by their prefix, the rest to
  // the command handler.
  static gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer data) {
    auto* c = static_cast<WindowCtx*>(data);
    Invocation inv{{}, json::object(), c->window->label(), resolver_for(reply)};
    std::string text = "null";
    if (jsc_value_is_string(message)) {
      char* raw = jsc_value_to_string(message);
      text = raw;
      g_free(raw);
    }
    auto msg = read_message(std::move(text));
    if (!msg) {
      inv.resolver.reject(msg.error());
      return TRUE;
    }
    inv.name = std::move(msg->cmd);
    inv.args = std::move(msg->args);
    App& app = *c->app;
    if (inv.name.starts_with(kShellPrefix)) {
      serve_operation(app, std::string_view(inv.name).substr(std::strlen(kShellPrefix)), inv);
    } else if (!app.commands_ || !app.commands_(app, inv)) {
      inv.resolver.reject(errors::command_not_found(inv.name));
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* c = static_cast<WindowCtx*>(data);
    if (event == WEBKIT_LOAD_STARTED) page_started(*c->app, c->window->label());
    if (event == WEBKIT_LOAD_FINISHED && std::exchange(c->window->view_waits_for_load_, false))
      gtk_widget_set_child_visible(GTK_WIDGET(view), TRUE);
    if (!c->app->page_load_) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_STARTED)
      c->app->page_load_(*c->app, *c->window, uri ? uri : "", PageLoad::Started);
    else if (event == WEBKIT_LOAD_FINISHED)
      c->app->page_load_(*c->app, *c->window, uri ? uri : "", PageLoad::Finished);
  }

  // Pages stay on their own assets; links and new windows go nowhere.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* c = static_cast<WindowCtx*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* req =
        webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
    std::string_view uri = webkit_uri_request_get_uri(req);
    if (uri.starts_with(c->app->context().page_source)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* c = static_cast<WindowCtx*>(data);
    if (c->app->exiting_) return;
    diag::log("native", "shell: the " + c->window->label() + " page ended (" +
                            (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory") +
                            "), reloading it");
    webkit_web_view_reload(view);
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* c = static_cast<WindowCtx*>(data);
    WindowEvent ev{WindowEvent::Kind::CloseRequested};
    if (c->app->window_event_) c->app->window_event_(*c->app, *c->window, ev);
    return ev.vetoed;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* c = static_cast<WindowCtx*>(data);
    WindowEvent ev{WindowEvent::Kind::Destroyed};
    if (c->app->window_event_) c->app->window_event_(*c->app, *c->window, ev);
    c->app->windows_.erase(c->window->label());
  }
};

std::unique_ptr<Window> Builder::WindowBuild::build(App& app, const WindowDef& def, WebKitWebContext* web,
                                                    WebKitWebView* first_view) {
  auto w = std::make_unique<Window>();
  w->label_ = def.label;
  w->app_ = &app;
  w->content_ = new_content_manager(def.label);
  w->view_ = new_view(web, first_view, w->content_, app.context().developer_tools);
  w->gtk_ = GTK_WINDOW(new_gtk_window(def, w->view_));
  WindowCtx::connect(app, *w, app.context().developer_tools);

  w->page_url_ = app.context().page_source + def.page;
  w->first_load_ = FirstLoad(def.page_on_first_show);
  if (w->first_load_.at_creation()) webkit_web_view_load_uri(w->view_, w->page_url_.c_str());
  // Not mapped until then, but sized as ever. The window is shown first:
  // mapping a window maps its visible child whether it is child-visible or
  // not, which GTK refuses with a critical warning.
  w->view_waits_for_load_ = def.visible && w->first_load_.requested();
  if (w->view_waits_for_load_) gtk_widget_set_child_visible(GTK_WIDGET(w->view_), FALSE);
  if (def.visible) gtk_widget_show(GTK_WIDGET(w->gtk_));
  gtk_widget_show(GTK_WIDGET(w->view_));
  return w;
}

}  // namespace shell
