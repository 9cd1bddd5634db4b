#pragma once
// The input events' road to the application's core window.

#include <memory>
#include <string_view>

#include "config/desktop_state.hpp"
#include "desktop/desktop.hpp"
#include "shell/app.hpp"

namespace run {

// Starts the input threads, emitting to the core window, ended on the way out.
void start_input(shell::App& app, const desktop::Desktop& desktop, std::shared_ptr<config::DesktopState> state);

// "ortavo://dismiss" {reason} to the core window, with a line when it failed.
void emit_dismiss(shell::App& app, std::string_view reason);

}  // namespace run
