#include "run/run.hpp"

#include <glib.h>
#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "awake/awake.hpp"
#include "button/button.hpp"
#include "commands/handler.hpp"
#include "commands/selection_source.hpp"
#include "common/events.hpp"
#include "config/desktop_state.hpp"
#include "desktop/host.hpp"
#include "diag/log.hpp"
#include "http/client.hpp"
#include "menu/menu.hpp"
#include "panels/panels.hpp"
#include "platform/apps.hpp"
#include "platform/selection.hpp"
#include "platform/services/services.hpp"
#include "platform/session.hpp"
#include "run/context.hpp"
#include "run/core_emit.hpp"
#include "run/services_app.hpp"
#include "run/settings_window.hpp"
#include "shell/shell_services.hpp"
#include "tray/tray.hpp"

namespace run {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// Blocks from this size up get a mapping of their own.
constexpr int kOwnMappingBytes = 1024 * 1024;
// glibc gives each thread that allocates an arena of its own, and the task
// pools have dozens of threads; their light work shares two.
constexpr int kMaxArenas = 2;
constexpr gint64 kTrimQuietUs = 2 * G_USEC_PER_SEC;

// The arenas keep the pages that a burst of work freed (the start, a
// rewrite) until something trims them: a trim once the commands have been
// quiet a while gives them back, and the idle program is never woken for it.
// On the GTK thread, as the commands arrive.
struct QuietTrim {
  bool armed = false;
  gint64 last_command_us = 0;
};

void trim_once_quiet(QuietTrim& trim) {
  trim.last_command_us = g_get_monotonic_time();
  if (trim.armed) return;
  trim.armed = true;
  g_timeout_add_full(
      G_PRIORITY_LOW, kTrimQuietUs / 1000,
      +[](gpointer data) -> gboolean {
        auto& trim = *static_cast<QuietTrim*>(data);
        if (g_get_monotonic_time() - trim.last_command_us < kTrimQuietUs) return G_SOURCE_CONTINUE;
        malloc_trim(0);
        trim.armed = false;
        return G_SOURCE_REMOVE;
      },
      &trim, nullptr);
}

bool handle_command(shell::App& app, shell::Invocation& invocation) {
  // Made at setup, before any page can send a command; it lives as long as the app.
  if (auto trim = app.state<QuietTrim>()) trim_once_quiet(*trim);
  return commands::handle(app, invocation);
}

void core_stops_listening(shell::App& app) {
  // Before the provider's state is made, nothing has listened yet.
  if (auto provider = app.state<platform::services::ProviderState>())
    provider->core_listening.store(false, std::memory_order_release);
  diag::log("native", "service: core is not listening");
}

// Builds the context on a thread of its own with a large stack, as deep
// constant tables would need, and waits for it.
shell::Context build_context() {
  struct Job {
    std::optional<shell::Context> context;
    std::string failure;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      +[](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          j->context = inner();
        } catch (const std::exception& e) {
          j->failure = e.what();
        } catch (...) {
          j->failure = "unknown failure";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the application context failed during creation: %s\n", job.failure.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

void focus_settings(shell::App& app) {
  shell::Window* settings = app.window("settings");
  if (!settings) return;
  if (!settings->visible()) fit_settings(app, *settings);
  settings->unminimize();
  settings->show();
  settings->focus();
}

std::expected<void, std::string> setup(shell::App& app) {
  // X11 has no Dock: the windows' own skip-taskbar hints keep the app out of
  // task lists, which is all the accessory policy means here.
  // Every desktop facility, before any other thread can look one up.
  auto host = std::make_shared<desktop::Host>(app.main_executor(), app.context().identity.identifier);
  app.manage(host);
  const desktop::Desktop desktop = host->desktop();
  // The facilities live as long as the host: what keeps one keeps the host.
  shell::serve_shortcuts(app, std::shared_ptr<desktop::Shortcuts>(host, &desktop.shortcuts));
  auto http_client = std::make_shared<http::client::ProgramClient>();
  app.manage(http_client);
  // Work under way must not hold the exit: a request for up to its 25 s
  // limit, a read from an application that hangs for each of its calls.
  app.on_exit([http_client] { http_client->close(); });
  app.on_exit([host] { host->close(); });
  // The registry keeps a reference to the host's clock; both live as long as the app.
  app.manage(std::make_shared<commands::SelectionSource>(desktop.clock));
  auto desktop_state = std::make_shared<config::DesktopState>();
  app.manage(desktop_state);
  app.manage(std::make_shared<button::PanelSlot>());
  app.manage(std::make_shared<menu::MenuState>());
  app.manage(std::make_shared<QuietTrim>());
  // Known by the settings window's first show, so that it opens inside the screen, frame and all.
  if (shell::Window* settings = app.window("settings")) desktop.window_hints.ask_frame_extents(settings->gtk());
  app.listen<events::SettingsAsked>([](shell::App& app, const events::SettingsAsked&) { focus_settings(app); });
  if (auto ok = panels::setup(app); !ok) return ok;
  // What a first use would otherwise make while the user waits, readied at a
  // moment the user does not wait for.
  app.listen<events::CorePageReady>(
      [http_client, host, desktop_state](shell::App& app, const events::CorePageReady&) {
        panels::draw_ahead(app);
        app.spawn([http_client] { http_client->warm(); }, shell::App::Work::Network);
        // The first look at the front application reads every desktop file; a
        // run's check of the front application is on the GTK thread. Where its
        // focus lies is then asked on the desktop pool.
        struct Kept {
          shell::App* app;
          std::shared_ptr<desktop::Host> host;
          std::shared_ptr<config::DesktopState> state;
        };
        g_idle_add_full(
            G_PRIORITY_LOW,
            +[](gpointer data) -> gboolean {
              const auto& kept = *static_cast<Kept*>(data);
              auto front = platform::frontmost_on_main(kept.host->desktop().workspace);
              if (!front) return G_SOURCE_REMOVE;
              kept.app->spawn([host = kept.host, state = kept.state, front = std::move(*front)] {
                platform::learn_front_focus(host->desktop(), front.first, front.second, state->config().excluded);
              });
              return G_SOURCE_REMOVE;
            },
            new Kept{&app, host, desktop_state}, +[](gpointer data) { delete static_cast<Kept*>(data); });
      });
  if (auto ok = awake::keep_core_awake(app); !ok) return ok;
  if (auto ok = tray::create(app); !ok) return ok;
  register_services(app, *host, desktop_state);
  start_input(app, desktop, desktop_state);
  // Under XWayland nothing can work; the settings page says why, once a start.
  if (platform::in_wayland_session()) {
    diag::log("native", platform::kWaylandSessionLine);
    focus_settings(app);
  }
  shell::mend_launch_at_login(app);
  return {};
}

void on_page_load(shell::App& app, shell::Window& window, std::string_view, shell::PageLoad event) {
  if (window.label() == "core" && event == shell::PageLoad::Started) core_stops_listening(app);
}

void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  if (window.label() == "core") {
    // The core window holds all client logic: a window manager must not end it.
    if (event.kind == Kind::CloseRequested) event.veto();
    if (event.kind == Kind::Destroyed) core_stops_listening(app);
  } else if (window.label() == "settings" && event.kind == Kind::CloseRequested) {
    event.veto();
    window.hide();
  }
}

int run() {
  // glibc raises its threshold for giving a block its own mapping to the
  // largest such block freed so far; past that, a block of a one-off large
  // text comes from an arena and stays with the program once freed. A fixed
  // threshold gives every large block back as it is freed.
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  mallopt(M_ARENA_MAX, kMaxArenas);
  shell::Builder builder;
  builder.single_instance([](shell::App& app) { focus_settings(app); })
      .invoke_handler(handle_command)
      .on_page_load(on_page_load)
      .on_window_event(on_window_event)
      .setup(setup);
  shell::Context context = build_context();
  publish_services_early(context.identity.identifier);
  auto status = builder.run(std::move(context));
  if (!status) {
    std::fprintf(stderr, "failed to start Ortavo: %s\n", status.error().c_str());
    return 1;
  }
  return *status;
}

}  // namespace run
