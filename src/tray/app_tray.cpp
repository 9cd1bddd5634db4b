// The program's tray: the indicator backend with the embedded icons, the model and the pause state
// kept by the application, the picks to the core window.

#include <glib.h>

#include <stdexcept>

#include "common/events.hpp"
#include "desktop/host.hpp"
#include "diag/log.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "tray/tray.hpp"

namespace tray {

namespace {

// The symbolic icons, as the hicolor theme also holds them when installed.
constexpr std::string_view kIconName = "app.ortavo.Ortavo-symbolic";
constexpr std::string_view kPausedIconName = "app.ortavo.Ortavo-paused-symbolic";

std::expected<desktop::TrayImage, std::string> icon_image(std::string_view name) {
  const std::string asset = "icons/" + std::string(name) + ".svg";
  auto svg = shell::assets::read(asset);
  if (!svg) return std::unexpected("the tray icon " + asset + ": " + svg.error());
  return desktop::TrayImage{std::string(name), std::move(*svg)};
}

// A start that never says it has ended still gets its menu drawn.
constexpr guint kStartHoldLimitMs = 2000;

// The hold with its time limit; on the main thread.
struct HeldStart {
  StartHold hold;
  guint limit = 0;

  void end() {
    if (limit) g_source_remove(std::exchange(limit, 0));
    hold.end();
  }
};

void hold_while_core_starts(shell::App& app) {
  auto held = std::make_shared<HeldStart>();
  app.manage(held);
  app.listen<events::CorePageStarting>([held](shell::App&, const events::CorePageStarting&) {
    held->hold.begin();
    if (held->limit) g_source_remove(held->limit);
    held->limit = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kStartHoldLimitMs,
        +[](gpointer data) -> gboolean {
          auto* h = static_cast<HeldStart*>(data);
          h->limit = 0;
          h->end();
          return G_SOURCE_REMOVE;
        },
        held.get(), nullptr);
  });
  app.listen<events::CorePageReady>([held](shell::App&, const events::CorePageReady&) { held->end(); });
}

}  // namespace

Env env_of(shell::App& app) {
  shell::App* a = &app;
  auto host = app.state<desktop::Host>();
  // The setup routine registers all three before any page can call.
  if (!host || !app.state<config::DesktopState>() || !app.state<TrayModel>())
    throw std::logic_error("the tray is not set up");
  return Env{
      host->desktop().tray,
      app.state<config::DesktopState>(),
      app.state<TrayModel>(),
      [a](std::string_view event, nlohmann::ordered_json payload) {
        if (!a->window("core")) return false;
        a->emit_to("core", event, payload);
        return true;
      },
      [a] { a->raise(events::SettingsAsked{}); },
      // The exit hooks store what the pages' store still holds first.
      [a](int status) { a->exit(status); },
      [a, held = app.state<HeldStart>()](std::function<void()> fn) {
        if (!held) return a->post(std::move(fn));
        return a->post([held, fn = std::move(fn)]() mutable { held->hold.draw(std::move(fn)); });
      },
      [] { return config::now_epoch_ms(); },
  };
}

std::expected<void, std::string> create(shell::App& app) {
  app.manage(std::make_shared<TrayModel>());
  hold_while_core_starts(app);
  auto host = app.state<desktop::Host>();
  if (!host) return std::unexpected(std::string("the tray has no desktop"));
  watch_hosts(host->desktop().tray_hosts, [](std::string_view line) { diag::log("native", line); });
  auto normal = icon_image(kIconName);
  if (!normal) return std::unexpected(normal.error());
  auto paused = icon_image(kPausedIconName);
  if (!paused) return std::unexpected(paused.error());
  return create(env_of(app), std::move(*normal), std::move(*paused));
}

}  // namespace tray
