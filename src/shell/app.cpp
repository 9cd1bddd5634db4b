#include "shell/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <list>
#include <mutex>
#include <utility>

#include "diag/log.hpp"
#include "shell/assets.hpp"
#include "shell/languages.hpp"
#include "shell/message.hpp"
#include "shell/operations.hpp"
#include "shell/png.hpp"
#include "shell/services.hpp"
#include "shell/single_instance.hpp"
#include "shell/store.hpp"

// Lambdas hold commas, which G_CALLBACK alone would split.
#define CALLBACK(...) G_CALLBACK((__VA_ARGS__))

namespace shell {

namespace {

constexpr const char* kScheme = "ortavo";
constexpr const char* kHandlerName = "ortavo";
constexpr const char* kShellPrefix = "shell|";
constexpr guint kWebProcessMemoryLimitMiB = 96;
constexpr int kDesktopThreads = 16;
constexpr int kNetworkThreads = 64;
constexpr int kFilesThreads = 1;
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

std::function<void(App&)>& after_setup_hook() {
  static std::function<void(App&)> hook;
  return hook;
}
std::function<void(Context&)>& before_windows_hook() {
  static std::function<void(Context&)> hook;
  return hook;
}

// The GTK thread's queue: a closure per idle callback, freed by its destroy
// notify whether it ran or not.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// What App::post queued for the GTK thread and it has not run yet. Closed
// when the program begins to end: what waits is dropped unrun and nothing new
// is taken, so a worker waiting on one hears at once that the main thread is
// gone, instead of waiting out its limit on a loop that will not turn again.
class MainQueue {
public:
  void open() {
    std::lock_guard lock(lock_);
    open_ = true;
  }
  bool post(std::function<void()> fn) {
    std::lock_guard lock(lock_);
    if (!open_) return false;
    const auto queued = waiting_.insert(waiting_.end(), std::move(fn));
    g_idle_add_full(G_PRIORITY_DEFAULT, run_one, new Entry{this, queued},
                    [](gpointer data) { delete static_cast<Entry*>(data); });
    return true;
  }
  void close() {
    std::list<std::function<void()>> dropped;
    {
      std::lock_guard lock(lock_);
      open_ = false;
      dropped.swap(waiting_);
    }
  }

private:
  struct Entry {
    MainQueue* queue;
    std::list<std::function<void()>>::iterator at;  // valid only while the queue is open
  };
  static gboolean run_one(gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    std::function<void()> fn;
    {
      std::lock_guard lock(entry->queue->lock_);
      if (!entry->queue->open_) return G_SOURCE_REMOVE;
      fn = std::move(*entry->at);
      entry->queue->waiting_.erase(entry->at);
    }
    fn();
    return G_SOURCE_REMOVE;
  }

  std::mutex lock_;
  bool open_ = false;
  std::list<std::function<void()>> waiting_;
};

MainQueue g_main_queue;

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  free_posted);
}

std::string envelope_ok(const nlohmann::ordered_json& value) {
  return page_json(nlohmann::ordered_json{{"ok", value}});
}
std::string envelope_err(const std::string& text) { return page_json(json{{"err", text}}); }

}  // namespace

void set_after_setup_hook(std::function<void(App&)> hook) { after_setup_hook() = std::move(hook); }
void set_before_windows_hook(std::function<void(Context&)> hook) {
  before_windows_hook() = std::move(hook);
}

// ---------------------------------------------------------------------------
// Replies

struct Resolver::Reply {
  WebKitScriptMessageReply* reply = nullptr;  // owned; touched on the GTK thread only
  std::atomic<bool> answered{false};

  void answer(std::string envelope) {
    if (answered.exchange(true)) return;
    WebKitScriptMessageReply* r = reply;
    reply = nullptr;
    // The answer goes back as the text of the reply's error channel, which
    // the page's bridge reads for both outcomes: a reply value would have to
    // be made in WebKit's shared script context, which WebKit drops after
    // 10 s idle, and a value of any other context (an older one kept alive, or
    // one of our own) corrupts WebKit's serialisation of it. Text carries no
    // script value at all. A page that reloaded or whose window went away
    // meanwhile still gets its answer; WebKit drops what no page waits for.
    auto send = [r, envelope = std::move(envelope)] {
      webkit_script_message_reply_return_error_message(r, envelope.c_str());
      webkit_script_message_reply_unref(r);
    };
    // On the GTK thread it goes at once: posting it would add a turn of the
    // main loop, behind whatever else is queued, to every call a page makes.
    if (g_main_context_is_owner(g_main_context_default()))
      send();
    else
      post_to_main(std::move(send));
  }

  ~Reply() {
    if (!answered) answer(envelope_err("the native call failed"));
  }
};

void Resolver::resolve(nlohmann::ordered_json value) const { reply_->answer(envelope_ok(value)); }
void Resolver::reject(std::string text) const { reply_->answer(envelope_err(text)); }

// ---------------------------------------------------------------------------
// Windows

void Window::show() {
  load_page();
  gtk_widget_show_all(GTK_WIDGET(gtk_));
}
void Window::hide() { gtk_widget_hide(GTK_WIDGET(gtk_)); }
void Window::unminimize() { gtk_window_deiconify(gtk_); }
// Presenting also maps the window.
void Window::focus() {
  load_page();
  gtk_window_present(gtk_);
}
bool Window::visible() const { return gtk_widget_get_visible(GTK_WIDGET(gtk_)); }
void Window::load_page() {
  if (first_load_.at_show()) webkit_web_view_load_uri(view_, page_url_.c_str());
}

struct App::Impl {
  GThreadPool* desktop_pool = nullptr;
  GThreadPool* network_pool = nullptr;
  GThreadPool* files_pool = nullptr;
  WebKitWebContext* web = nullptr;
  std::unique_ptr<SingleInstance> instance;
  bool first_activate_seen = false;
  SecondLaunch second_launch;
};

App::~App() {
  if (impl_) {
    for (GThreadPool* pool : {impl_->desktop_pool, impl_->network_pool, impl_->files_pool})
      if (pool) g_thread_pool_free(pool, FALSE, TRUE);
    delete impl_;
  }
}

Window* App::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

bool App::post(std::function<void()> fn) { return g_main_queue.post(std::move(fn)); }

namespace {
void run_task(gpointer data, gpointer) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  try {
    (*fn)();
  } catch (...) {
    // A task's own failure is answered by its caller; nothing escapes the pool.
  }
}
}  // namespace

std::string page_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string page_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void App::spawn(std::function<void()> fn, Work work) {
  GThreadPool* pool = work == Work::Network ? impl_->network_pool
                      : work == Work::Files ? impl_->files_pool
                                            : impl_->desktop_pool;
  g_thread_pool_push(pool, new std::function<void()>(std::move(fn)), nullptr);
}

void App::emit_to(std::string_view label, std::string_view event, const json& payload) {
  emit_text_to(label, event, page_json(payload));
}

void App::emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) {
  emit_text_to(label, event, page_json(payload));
}

void App::emit_text_to(std::string_view label, std::string_view event, const std::string& payload) {
  Window* w = window(label);
  // A page not asked for yet has no listener, and a script run in its empty
  // view would only make WebKit set up a page for it.
  if (!w || !w->page_requested()) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "e", "s", std::string(event).c_str());
  g_variant_dict_insert(&dict, "p", "s", payload.c_str());
  // WebKit only borrows the arguments: the floating dictionary is ours to sink and drop.
  GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
  webkit_web_view_call_async_javascript_function(
      w->view_, "if (window.__ortavoDispatch) window.__ortavoDispatch(e, p);", -1, arguments, nullptr, nullptr,
      nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
}

void App::exit(int status) {
  if (exiting_) return;
  exiting_ = true;
  exit_status_ = status;
  g_main_queue.close();
  for (auto& hook : exit_hooks_) hook();
  g_application_quit(application_);
}

// ---------------------------------------------------------------------------
// Builder

Builder& Builder::single_instance(SecondLaunch cb) {
  second_launch_ = std::move(cb);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler h) {
  commands_ = std::move(h);
  return *this;
}
Builder& Builder::on_page_load(PageLoadHandler h) {
  page_load_ = std::move(h);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler h) {
  window_event_ = std::move(h);
  return *this;
}
Builder& Builder::setup(SetupRoutine r) {
  setup_ = std::move(r);
  return *this;
}

namespace {

struct WindowCtx {
  App* app;
  Window* window;
};

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  auto bytes = assets::read(path);
  if (!bytes) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", path.c_str(),
                              bytes.error().c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* owned = new std::string(std::move(*bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  std::string mime(assets::mime_type(path));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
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
  // Some window managers (openbox) keep their minimise and maximise items
  // whatever the functions say: the window then leaves such a state at once.
  // A minimised core window would also slow its page's timers down.
  g_signal_connect(window, "window-state-event",
                   CALLBACK(+[](GtkWidget* widget, GdkEventWindowState* event,
                                gpointer data) -> gboolean {
                     const int refused = GPOINTER_TO_INT(data);
                     const int now = event->new_window_state & refused;
                     if (now & GDK_WINDOW_STATE_ICONIFIED) gtk_window_deiconify(GTK_WINDOW(widget));
                     if (now & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(GTK_WINDOW(widget));
                     return FALSE;
                   }),
                   GINT_TO_POINTER((def.minimizable ? 0 : GDK_WINDOW_STATE_ICONIFIED) |
                                   (def.maximizable ? 0 : GDK_WINDOW_STATE_MAXIMIZED)));
}

std::string page_script(std::string_view label) {
  auto source = assets::read("ipc.js");
  if (!source) return {};
  return "\"use strict\";\n(() => {\nconst WINDOW_LABEL = " + json(std::string(label)).dump() +
         ";\n" + *source + "\n})();\n";
}

}  // namespace

std::expected<int, std::string> Builder::run(Context context) {
  // Pages are drawn in software (hardware acceleration is off), so the DMA-BUF
  // path buys nothing; without it the UI process starts sooner and holds about
  // 5 MiB less. The user's own setting wins.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // The web process reads JavaScriptCore's options from the environment it
  // inherits. Our pages run little hot code: without the optimising JIT tier
  // it holds about 6 MiB less and starts as fast. (With no JIT at all it saves
  // about 4.5 MiB more, but the core page is ready about 60 ms later.) The
  // user's own setting wins.
  g_setenv("JSC_useDFGJIT", "0", FALSE);
  g_set_prgname("ortavo");
  gdk_set_program_class(context.identity.product_name.c_str());
  // X11 only: Wayland keeps other applications' input out of reach.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("cannot open the X display (is DISPLAY set?)"));

  auto app = std::unique_ptr<App>(new App());
  App& a = *app;
  a.context_ = std::move(context);
  a.main_thread_ = std::this_thread::get_id();
  a.impl_ = new App::Impl();
  a.commands_ = std::move(commands_);
  a.page_load_ = std::move(page_load_);
  a.window_event_ = std::move(window_event_);
  a.impl_->second_launch = std::move(second_launch_);

  // The pages' store files; whatever is unsaved is written on an orderly exit.
  auto store = std::make_shared<StoreService>(
      store_folder(a.context_.identity.identifier),
      [&a](const std::string& label, const json& payload) {
        a.emit_to(label, kStoreChangeEvent, payload);
      },
      [](std::chrono::milliseconds delay, std::function<void()> fire) {
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_posted,
                           new std::function<void()>(std::move(fire)), free_posted);
      });
  a.manage(store);
  a.on_exit([store] { store->flush(); });

  // Threads start on demand. Network work has a pool of its own: requests may
  // each wait up to 25 s, and hung ones must not hold up the selection and
  // desktop commands, which wait on other programs in theirs.
  for (auto [pool, threads] : {std::pair{&a.impl_->desktop_pool, kDesktopThreads},
                               std::pair{&a.impl_->network_pool, kNetworkThreads},
                               std::pair{&a.impl_->files_pool, kFilesThreads}}) {
    GError* err = nullptr;
    *pool = g_thread_pool_new(run_task, nullptr, threads, FALSE, &err);
    if (!*pool) {
      std::string msg = err ? err->message : "unknown error";
      g_clear_error(&err);
      return std::unexpected("cannot start the task pool: " + msg);
    }
  }

  // A plain GApplication: no window is ever added to it, and a GtkApplication
  // would spend about 30 ms of each start on session-bus calls for window
  // tracking and session management, before the first window is made.
  a.application_ = g_application_new(a.context_.identity.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GApplication* gapp = a.application_;

  // A second launch tells the first one and ends here.
  auto claim = SingleInstance::claim(gapp, a.context_.identity.identifier, [&a] {
    if (a.impl_->second_launch) a.impl_->second_launch(a);
  });
  if (!claim) {
    g_object_unref(a.application_);
    return std::unexpected(claim.error());
  }
  if (!*claim) {
    g_object_unref(a.application_);
    return 0;
  }
  a.impl_->instance = std::move(*claim);

  g_signal_connect(gapp, "activate", CALLBACK(+[](GApplication*, gpointer data) {
                     App& self = *static_cast<App*>(data);
                     // The first activation is our own start; later ones are second launches.
                     if (!self.impl_->first_activate_seen) {
                       self.impl_->first_activate_seen = true;
                       return;
                     }
                     if (self.impl_->second_launch) self.impl_->second_launch(self);
                   }),
                   &a);

  // Page assets from our own scheme: secure and CORS-enabled, so the pages get
  // a secure context and module scripts load.
  // Our pages are small: let the web process give memory back early instead of
  // growing to a share of the machine's memory.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMiB);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.8);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  // Nothing of the pages is kept on disk by WebKit: settings live in our own
  // store, and an ephemeral data manager spares the network process its caches.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  a.impl_->web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT,
                                                 "memory-pressure-settings", pressure,
                                                 "website-data-manager", data, nullptr));
  g_object_unref(data);
  webkit_memory_pressure_settings_free(pressure);
  WebKitWebContext* web = a.impl_->web;
  webkit_web_context_register_uri_scheme(web, kScheme, serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // navigator.language is then the user's own, which the pages' texts follow.
  // Under the C locale it is English, the pages' own fallback: left alone,
  // WebKit would answer "C", which is no language tag at all.
  std::vector<std::string> languages = preferred_languages();
  if (languages.empty()) languages.emplace_back("en");
  std::vector<const char*> list;
  for (const auto& l : languages) list.push_back(l.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(web, list.data());

  if (GdkPixbuf* icon = embedded_png(a.context_.default_icon)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  if (before_windows_hook()) before_windows_hook()(a.context_);
  WebKitWebView* first_view = nullptr;
  for (const WindowDef& def : a.context_.windows) {
    auto w = std::make_unique<Window>();
    w->label_ = def.label;
    w->app_ = &a;
    w->content_ = webkit_user_content_manager_new();
    std::string script = page_script(def.label);
    WebKitUserScript* user_script = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content_, user_script);
    webkit_user_script_unref(user_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content_,
                                                                         kHandlerName, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, a.context_.developer_tools);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                a.context_.developer_tools);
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
    w->view_ = WEBKIT_WEB_VIEW(
        first_view ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view,
                                  "user-content-manager", w->content_, "settings", settings,
                                  nullptr)
                   : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                  "user-content-manager", w->content_, "settings", settings,
                                  nullptr));
    if (!first_view) first_view = w->view_;
    g_object_unref(settings);

    GtkWidget* gw = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->gtk_ = GTK_WINDOW(gw);
    gtk_window_set_title(w->gtk_, def.title.c_str());
    gtk_window_set_default_size(w->gtk_, def.width, def.height);
    if (!def.resizable) gtk_widget_set_size_request(gw, def.width, def.height);
    gtk_window_set_resizable(w->gtk_, def.resizable);
    gtk_window_set_decorated(w->gtk_, def.decorations);
    gtk_window_set_deletable(w->gtk_, def.closable);
    gtk_window_set_keep_above(w->gtk_, def.always_on_top);
    gtk_window_set_skip_taskbar_hint(w->gtk_, def.skip_taskbar);
    gtk_window_set_skip_pager_hint(w->gtk_, def.skip_taskbar);
    gtk_window_set_accept_focus(w->gtk_, def.focusable);
    gtk_window_set_focus_on_map(w->gtk_, def.focus);
    if (def.all_workspaces) gtk_window_stick(w->gtk_);
    if (def.centered) gtk_window_set_position(w->gtk_, GTK_WIN_POS_CENTER);
    if (def.position) gtk_window_move(w->gtk_, def.position->first, def.position->second);
    if (def.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(gw);
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(gw, rgba);
      gtk_widget_set_app_paintable(gw, TRUE);
      GdkRGBA clear = {0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view_, &clear);
    }
    gtk_container_add(GTK_CONTAINER(gw), GTK_WIDGET(w->view_));
    // Realized now, shown or not: the X window exists from the start.
    gtk_widget_realize(gw);
    apply_window_functions(gw, def);
    // The web view is a drop target of its own; a window without drag-and-drop
    // takes no drops at all.
    if (!def.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(w->view_));

    auto* ctx = new WindowCtx{&a, w.get()};
    g_object_set_data_full(G_OBJECT(gw), "ortavo-window", ctx,
                           [](gpointer p) { delete static_cast<WindowCtx*>(p); });

    g_signal_connect(
        w->content_, "script-message-with-reply-received::ortavo",
        CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                       WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
          auto* c = static_cast<WindowCtx*>(data);
          auto state = std::make_shared<Resolver::Reply>();
          state->reply = webkit_script_message_reply_ref(reply);
          Invocation inv{{}, json::object(), c->window->label(), Resolver(state)};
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
            inv.resolver.reject("command " + inv.name + " not found");
          }
          return TRUE;
        }),
        ctx);

    g_signal_connect(w->view_, "load-changed",
                     CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                       auto* c = static_cast<WindowCtx*>(data);
                       if (event == WEBKIT_LOAD_STARTED) page_started(*c->app, c->window->label());
                       if (event == WEBKIT_LOAD_FINISHED && std::exchange(c->window->view_waits_for_load_, false))
                         gtk_widget_set_child_visible(GTK_WIDGET(view), TRUE);
                       if (!c->app->page_load_) return;
                       const char* uri = webkit_web_view_get_uri(view);
                       if (event == WEBKIT_LOAD_STARTED)
                         c->app->page_load_(*c->app, *c->window, uri ? uri : "", PageLoad::Started);
                       else if (event == WEBKIT_LOAD_FINISHED)
                         c->app->page_load_(*c->app, *c->window, uri ? uri : "",
                                            PageLoad::Finished);
                     }),
                     ctx);

    // Pages stay on their own assets; links and new windows go nowhere.
    g_signal_connect(
        w->view_, "decide-policy",
        CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) -> gboolean {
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
        }),
        ctx);

    if (!a.context_.developer_tools)
      g_signal_connect(w->view_, "context-menu",
                       CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                      WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                       nullptr);

    g_signal_connect(w->view_, "web-process-terminated",
                     CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer data) {
                       auto* c = static_cast<WindowCtx*>(data);
                       if (c->app->exiting_) return;
                       diag::log("native", "shell: the " + c->window->label() + " page ended (" +
                                               (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                                                                                     : "out of memory") +
                                               "), reloading it");
                       webkit_web_view_reload(view);
                     }),
                     ctx);

    g_signal_connect(gw, "delete-event",
                     CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* c = static_cast<WindowCtx*>(data);
                       WindowEvent ev{WindowEvent::Kind::CloseRequested};
                       if (c->app->window_event_) c->app->window_event_(*c->app, *c->window, ev);
                       return ev.vetoed;
                     }),
                     ctx);
    g_signal_connect(gw, "destroy", CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* c = static_cast<WindowCtx*>(data);
                       WindowEvent ev{WindowEvent::Kind::Destroyed};
                       if (c->app->window_event_) c->app->window_event_(*c->app, *c->window, ev);
                       c->app->windows_.erase(c->window->label());
                     }),
                     ctx);

    w->page_url_ = a.context_.page_source + def.page;
    w->first_load_ = FirstLoad(def.page_on_first_show);
    if (w->first_load_.at_creation()) webkit_web_view_load_uri(w->view_, w->page_url_.c_str());
    // Not mapped until then, but sized as ever. The window is shown first:
    // mapping a window maps its visible child whether it is child-visible or
    // not, which GTK refuses with a critical warning.
    w->view_waits_for_load_ = def.visible && w->first_load_.requested();
    if (w->view_waits_for_load_) gtk_widget_set_child_visible(GTK_WIDGET(w->view_), FALSE);
    if (def.visible) gtk_widget_show(gw);
    gtk_widget_show(GTK_WIDGET(w->view_));
    a.windows_.emplace(def.label, std::move(w));
  }

  // The pages' messages reach the handlers as script values of WebKit's
  // shared script context, which WebKit makes, a whole script engine, when
  // the first message arrives; that message, the core page's first, waited
  // for it. Made while the loop waits for the web process to start, it is
  // there by then.
  if (first_view)
    g_idle_add(+[](gpointer view) -> gboolean {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      (void)webkit_web_view_get_javascript_global_context(WEBKIT_WEB_VIEW(view));
      G_GNUC_END_IGNORE_DEPRECATIONS
      return G_SOURCE_REMOVE;
    }, first_view);
  g_main_queue.open();
  if (setup_) {
    auto done = setup_(a);
    if (!done) {
      std::fprintf(stderr, "Ortavo setup failed: %s\n", done.error().c_str());
      g_main_queue.close();
      return 1;
    }
  }
  if (after_setup_hook()) after_setup_hook()(a);

  // A signal to stop is an orderly exit, so nothing pending is lost.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, +[](gpointer data) -> gboolean {
      static_cast<App*>(data)->exit(0);
      return G_SOURCE_REMOVE;
    }, &a);

  g_application_hold(gapp);
  int status = g_application_run(gapp, 0, nullptr);
  g_main_queue.close();
  if (!a.exiting_) a.exit_status_ = status;
  return a.exit_status_;
}

}  // namespace shell
