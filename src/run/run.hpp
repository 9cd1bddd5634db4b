#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace run {

// Builds and runs the application; answers the process's exit status.
int run();

// Brings the settings window forward: unminimized, shown, focused.
void focus_settings(shell::App& app);

// The handlers run installs, exposed for the tests.
std::expected<void, std::string> setup(shell::App& app);
void on_page_load(shell::App& app, shell::Window& window, std::string_view url, shell::PageLoad event);
void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event);

}  // namespace run
