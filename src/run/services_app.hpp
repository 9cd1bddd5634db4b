#pragma once
// The program's Services provider, wired to its windows, button, menu and tray.

#include <memory>
#include <string>

#include "config/desktop_state.hpp"
#include "desktop/host.hpp"
#include "shell/app.hpp"

namespace run {

// At start: the provider's shared state in the app's, requests to the core
// window, quiet mode over the button and the core page, calls through the
// host's services host.
void register_services(shell::App& app, desktop::Host& host, std::shared_ptr<config::DesktopState> state);
// Before the program takes its bus name: the Services object is there for the
// call that started the program, which waits until the provider is registered.
void publish_services_early(const std::string& bus_name);

}  // namespace run
