#include "run/services_app.hpp"

#include <array>

#include "button/button.hpp"
#include "diag/log.hpp"
#include "menu/menu.hpp"
#include "platform/services/services.hpp"
#include "run/core_emit.hpp"
#include "tray/tray.hpp"

namespace run {

namespace services = platform::services;

void register_services(shell::App& app, desktop::Host& host, std::shared_ptr<config::DesktopState> state) {
  // There for the page's commands and events even when no provider can run.
  auto shared = std::make_shared<services::ProviderState>();
  app.manage(shared);
  const desktop::Desktop desktop = host.desktop();
  shell::App* shell_app = &app;
  services::register_provider(services::ServiceIvars{
      .request_sender =
          [shell_app](std::string_view id, std::string_view action, std::string_view text) {
            if (!shell_app->window("core")) return false;
            shell_app->emit_to(
                "core", services::kServiceEvent,
                to_json(services::ServiceRequest{std::string(id), std::string(action), std::string(text)}));
            return true;
          },
      .state = state,
      .quiet_callback =
          [shell_app](bool quiet) {
            if (quiet) emit_dismiss(*shell_app, "service");
            // The tray carries no menu while a call waits; a tray that cannot redraw keeps the one it has.
            (void)tray::apply(tray::env_of(*shell_app));
          },
      .hide_button = [shell_app, state] { return button::hide(*shell_app, state); },
      // Both run on the main thread, the only one that touches the menu's state.
      .menu_open =
          [shell_app] {
            auto menus = shell_app->state<menu::MenuState>();
            return menus && menus->tracking;
          },
      .main = desktop.main,
      .clock = desktop.clock,
      .host = desktop.services,
      .shared = *shared,
  });
}

void publish_services_early(const std::string& bus_name) {
  std::array<std::string_view, services::kServices.size()> actions{};
  for (std::size_t i = 0; i < services::kServices.size(); ++i) actions[i] = services::kServices[i].action;
  if (auto published = desktop::Host::publish_services(bus_name, actions); !published)
    diag::log("native", "service: " + published.error());
}

}  // namespace run
