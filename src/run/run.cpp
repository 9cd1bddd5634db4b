#include "run/run.hpp"

#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "awake/awake.hpp"
#include "commands/handler.hpp"
#include "commands/selection_source.hpp"
#include "config/desktop_state.hpp"
#include "desktop/host.hpp"
#include "desktop/x11/x11_window_hints.hpp"
#include "diag/log.hpp"
#include "http/client.hpp"
#include "run/context.hpp"
#include "run/settings_window.hpp"
#include "panels/panels.hpp"
#include "platform/input/input.hpp"
#include "platform/services/core_listening.hpp"
#include "platform/services/services.hpp"
#include "platform/session.hpp"
#include "shell/services.hpp"
#include "tray/tray.hpp"

namespace run {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// Blocks from this size up get a mapping of their own.
constexpr int kOwnMappingBytes = 1024 * 1024;

void core_stops_listening() {
  platform::services::CORE_LISTENING.store(false, std::memory_order_release);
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
    std::fprintf(stderr, "the application context failed during creation: %s\n",
                 job.failure.c_str());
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
  auto host = std::make_shared<desktop::Host>(app);
  app.manage(host);
  // Work under way must not hold the exit: a request for up to its 25 s
  // limit, a read from an application that hangs for each of its calls.
  app.on_exit(http::client::close);
  app.on_exit([host] { host->close(); });
  // The registry keeps a reference to the host's clock; both live as long as the app.
  app.manage(std::make_shared<commands::SelectionSource>(host->desktop().clock));
  auto desktop_state = std::make_shared<config::DesktopState>();
  app.manage(desktop_state);
  auto hints = std::shared_ptr<desktop::WindowHints>(std::make_shared<desktop::x11::X11WindowHints>());
  app.manage(hints);
  // Known by the settings window's first show, so that it opens inside the screen, frame and all.
  if (shell::Window* settings = app.window("settings")) hints->ask_frame_extents(settings->gtk());
  if (auto ok = panels::setup(app); !ok) return ok;
  if (auto ok = awake::keep_core_awake(app); !ok) return ok;
  if (auto ok = tray::create(app); !ok) return ok;
  platform::services::register_provider(app, desktop_state);
  platform::input::start(app, host->desktop(), desktop_state);
  // Under XWayland nothing can work; the settings page says why, once a start.
  if (platform::in_wayland_session()) {
    diag::log("native", platform::kWaylandSessionLine);
    focus_settings(app);
  }
  shell::mend_launch_at_login(app);
  return {};
}

void on_page_load(shell::App&, shell::Window& window, std::string_view,
                  shell::PageLoad event) {
  if (window.label() == "core" && event == shell::PageLoad::Started) core_stops_listening();
}

void on_window_event(shell::App&, shell::Window& window, shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  if (window.label() == "core") {
    // The core window holds all client logic: a window manager must not end it.
    if (event.kind == Kind::CloseRequested) event.veto();
    if (event.kind == Kind::Destroyed) core_stops_listening();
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
  shell::Builder builder;
  builder.single_instance([](shell::App& app) { focus_settings(app); })
      .invoke_handler(commands::handle)
      .on_page_load(on_page_load)
      .on_window_event(on_window_event)
      .setup(setup);
  shell::Context context = build_context();
  platform::services::publish_early(context.identity.identifier);
  auto status = builder.run(std::move(context));
  if (!status) {
    std::fprintf(stderr, "failed to start Ortavo: %s\n", status.error().c_str());
    return 1;
  }
  return *status;
}

}  // namespace run
