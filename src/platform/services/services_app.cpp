#include <array>
#include <memory>
#include <string>

#include "button/button.hpp"
#include "desktop/dbus/session_services_host.hpp"
#include "desktop/host.hpp"
#include "diag/log.hpp"
#include "menu/menu.hpp"
#include "platform/input/input.hpp"
#include "platform/services/services.hpp"
#include "shell/app.hpp"
#include "tray/tray.hpp"

namespace platform::services {

void register_provider(shell::App& app, std::shared_ptr<config::DesktopState> state) {
  // There for the page's commands and events even when no provider can run.
  auto shared = std::make_shared<ProviderState>();
  app.manage(shared);
  auto host = app.state<desktop::Host>();
  if (!host) {
    diag::log("native", "service: the provider has no desktop to run on");
    return;
  }
  auto services_host = std::make_shared<desktop::dbus::SessionServicesHost>(app.context().identity.identifier);
  app.manage(std::shared_ptr<desktop::ServicesHost>(services_host));
  // A call that waits must see the program end rather than turn a loop that is gone.
  app.on_exit([services_host] { services_host->stop(); });

  const desktop::Desktop desktop = host->desktop();
  shell::App* shell_app = &app;
  register_provider(ServiceIvars{
      .request_sender =
          [shell_app](std::string_view id, std::string_view action, std::string_view text) {
            if (!shell_app->window("core")) return false;
            shell_app->emit_to("core", kServiceEvent,
                               to_json(ServiceRequest{std::string(id), std::string(action), std::string(text)}));
            return true;
          },
      .state = state,
      .quiet_callback =
          [shell_app](bool quiet) {
            if (quiet) platform::input::emit_dismiss(*shell_app, "service");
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
      .host = *services_host,
      .shared = *shared,
  });
}

void publish_early(const std::string& bus_name) {
  std::array<std::string_view, kServices.size()> actions{};
  for (std::size_t i = 0; i < kServices.size(); ++i) actions[i] = kServices[i].action;
  if (auto published = desktop::dbus::SessionServicesHost::publish(bus_name, actions); !published)
    diag::log("native", "service: " + published.error());
}

}  // namespace platform::services
