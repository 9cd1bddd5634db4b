#include "shell/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <utility>

#include "desktop/glib/launch.hpp"
#include "desktop/glib/main_executor.hpp"
#include "shell/assets.hpp"
#include "shell/languages.hpp"
#include "shell/png.hpp"
#include "shell/single_instance.hpp"
#include "shell/store.hpp"
#include "shell/window_build.hpp"

// Lambdas hold commas, which G_CALLBACK alone would split.
#define CALLBACK(...) G_CALLBACK((__VA_ARGS__))

namespace shell {

namespace {

constexpr const char* kScheme = "ortavo";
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

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

std::string envelope_ok(const nlohmann::ordered_json& value) {
  return page_json(nlohmann::ordered_json{{"ok", value}});
}
std::string envelope_err(const std::string& text) { return page_json(json{{"err", text}}); }

}  // namespace

void set_after_setup_hook(std::function<void(App&)> hook) { after_setup_hook() = std::move(hook); }
void set_before_windows_hook(std::function<void(Context&)> hook) { before_windows_hook() = std::move(hook); }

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

Resolver resolver_for(WebKitScriptMessageReply* reply) {
  auto state = std::make_shared<Resolver::Reply>();
  state->reply = webkit_script_message_reply_ref(reply);
  return Resolver(state);
}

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

bool App::on_main_thread() const { return main_->is_current(); }

bool App::post(std::function<void()> fn) { return main_->post(std::move(fn)); }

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
  webkit_web_view_call_async_javascript_function(w->view_,
                                                 "if (window.__ortavoDispatch) window.__ortavoDispatch(e, p);", -1,
                                                 arguments, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
}

void App::exit(int status) {
  if (exiting_) return;
  exiting_ = true;
  exit_status_ = status;
  main_->close();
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

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  auto bytes = assets::read(path);
  if (!bytes) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", path.c_str(), bytes.error().c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* owned = new std::string(std::move(*bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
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

// What WebKit and its web process read from the environment; set first, before
// any of them starts. Ours alone: the programs we launch go without them.
void set_webkit_environment() {
  // Pages are drawn in software (hardware acceleration is off), so the DMA-BUF
  // path buys nothing; without it the UI process starts sooner and holds about
  // 5 MiB less. The user's own setting wins.
  desktop::glib::set_own_variable("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  // The web process reads JavaScriptCore's options from the environment it
  // inherits. Our pages run little hot code: without the optimising JIT tier
  // it holds about 6 MiB less and starts as fast. (With no JIT at all it saves
  // about 4.5 MiB more, but the core page is ready about 60 ms later.) Their
  // heaps are a few megabytes: with one garbage-collector marker and the
  // baseline tier compiling on the page's own thread, the web process runs ten
  // threads fewer (of twenty), holds about 1.1 MiB less and is ready as soon.
  // The user's own setting wins.
  desktop::glib::set_own_variable("JSC_useDFGJIT", "0");
  desktop::glib::set_own_variable("JSC_numberOfGCMarkers", "1");
  desktop::glib::set_own_variable("JSC_useConcurrentJIT", "0");
}

std::expected<void, std::string> start_gtk(const std::string& product_name) {
  g_set_prgname("ortavo");
  gdk_set_program_class(product_name.c_str());
  // X11 only: Wayland keeps other applications' input out of reach.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("cannot open the X display (is DISPLAY set?)"));
  return {};
}

// The pages' store files; whatever is unsaved is written on an orderly exit.
void manage_store(App& a) {
  auto store = std::make_shared<StoreService>(
      store_folder(a.context().identity.identifier),
      [&a](const std::string& label, const json& payload) { a.emit_to(label, kStoreChangeEvent, payload); },
      [](std::chrono::milliseconds delay, std::function<void()> fire) {
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_posted,
                           new std::function<void()>(std::move(fire)), free_posted);
      });
  a.manage(store);
  a.on_exit([store] { store->flush(); });
}

// navigator.language is then the user's own, which the pages' texts follow.
// Under the C locale it is English, the pages' own fallback: left alone,
// WebKit would answer "C", which is no language tag at all.
void set_preferred_languages(WebKitWebContext* web) {
  std::vector<std::string> languages = preferred_languages();
  if (languages.empty()) languages.emplace_back("en");
  std::vector<const char*> list;
  for (const auto& l : languages) list.push_back(l.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(web, list.data());
}

// The web context every page runs in. Page assets come from our own scheme:
// secure and CORS-enabled, so the pages get a secure context and module
// scripts load.
WebKitWebContext* new_web_context() {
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
  auto* web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure,
                                              "website-data-manager", data, nullptr));
  g_object_unref(data);
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_register_uri_scheme(web, kScheme, serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  set_preferred_languages(web);
  return web;
}

void set_default_icon(std::string_view asset) {
  if (GdkPixbuf* icon = embedded_png(asset)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
}

// A signal to stop is an orderly exit, so nothing pending is lost.
void exit_on_signals(App& a) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        +[](gpointer data) -> gboolean {
          static_cast<App*>(data)->exit(0);
          return G_SOURCE_REMOVE;
        },
        &a);
}

}  // namespace

std::unique_ptr<App> Builder::make_app(Context context) {
  auto app = std::unique_ptr<App>(new App());
  app->context_ = std::move(context);
  app->main_ = std::make_shared<desktop::glib::MainExecutor>(g_main_context_default());
  app->impl_ = new App::Impl();
  app->commands_ = std::move(commands_);
  app->page_load_ = std::move(page_load_);
  app->window_event_ = std::move(window_event_);
  app->impl_->second_launch = std::move(second_launch_);
  return app;
}

// Threads start on demand. Network work has a pool of its own: requests may
// each wait up to 25 s, and hung ones must not hold up the selection and
// desktop commands, which wait on other programs in theirs.
std::expected<void, std::string> Builder::start_pools(App& a) {
  for (auto [pool, threads] :
       {std::pair{&a.impl_->desktop_pool, kDesktopThreads}, std::pair{&a.impl_->network_pool, kNetworkThreads},
        std::pair{&a.impl_->files_pool, kFilesThreads}}) {
    GError* err = nullptr;
    *pool = g_thread_pool_new(run_task, nullptr, threads, FALSE, &err);
    if (!*pool) {
      std::string msg = err ? err->message : "unknown error";
      g_clear_error(&err);
      return std::unexpected("cannot start the task pool: " + msg);
    }
  }
  return {};
}

// Answers whether this launch is the first one: a second launch tells the
// first one and ends.
std::expected<bool, std::string> Builder::claim_single_instance(App& a) {
  // A plain GApplication: no window is ever added to it, and a GtkApplication
  // would spend about 30 ms of each start on session-bus calls for window
  // tracking and session management, before the first window is made.
  a.application_ = g_application_new(a.context_.identity.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GApplication* gapp = a.application_;

  auto claim = SingleInstance::claim(gapp, a.context_.identity.identifier, [&a] {
    if (a.impl_->second_launch) a.impl_->second_launch(a);
  });
  if (!claim) {
    g_object_unref(a.application_);
    return std::unexpected(claim.error());
  }
  if (!*claim) {
    g_object_unref(a.application_);
    return false;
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
  return true;
}

void Builder::build_windows(App& a) {
  if (before_windows_hook()) before_windows_hook()(a.context_);
  WebKitWebView* first_view = nullptr;
  for (const WindowDef& def : a.context_.windows) {
    std::unique_ptr<Window> w = WindowBuild::build(a, def, a.impl_->web, first_view);
    if (!first_view) first_view = w->view_;
    a.windows_.emplace(def.label, std::move(w));
  }
}

// From here on App::post reaches the GTK thread.
bool Builder::run_setup(App& a) {
  a.main_->open();
  if (setup_) {
    auto done = setup_(a);
    if (!done) {
      std::fprintf(stderr, "Ortavo setup failed: %s\n", done.error().c_str());
      a.main_->close();
      return false;
    }
  }
  if (after_setup_hook()) after_setup_hook()(a);
  return true;
}

int Builder::run_main_loop(App& a) {
  g_application_hold(a.application_);
  int status = g_application_run(a.application_, 0, nullptr);
  a.main_->close();
  if (!a.exiting_) a.exit_status_ = status;
  return a.exit_status_;
}

std::expected<int, std::string> Builder::run(Context context) {
  set_webkit_environment();
  if (auto gtk = start_gtk(context.identity.product_name); !gtk) return std::unexpected(gtk.error());
  std::unique_ptr<App> app = make_app(std::move(context));
  App& a = *app;
  manage_store(a);
  if (auto pools = start_pools(a); !pools) return std::unexpected(pools.error());
  auto first = claim_single_instance(a);
  if (!first) return std::unexpected(first.error());
  if (!*first) return 0;  // a second launch, which has told the first one
  a.impl_->web = new_web_context();
  set_default_icon(a.context_.default_icon);
  build_windows(a);
  if (!run_setup(a)) return 1;
  exit_on_signals(a);
  return run_main_loop(a);
}

}  // namespace shell
