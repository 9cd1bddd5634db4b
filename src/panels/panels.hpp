#pragma once
// The toast window as a floating panel: it floats above every application,
// sits at the bottom corner of the work area of the screen under the pointer,
// shows and takes clicks only where its page paints its box, and takes the
// keyboard from the application whose text is being rewritten only when the
// user clicks into it, giving it back when it goes away.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/keys.hpp"
#include "desktop/screens.hpp"
#include "platform/key_holder.hpp"

namespace shell {
class App;
}

namespace panels {

inline constexpr std::string_view kToast = "toast";
inline constexpr double kPanelWidth = 420;
inline constexpr double kMinContentHeight = 48;
inline constexpr double kExtraHeight = 40;

inline constexpr std::string_view kOffMainThread = "the toast panel may only be moved on the main thread";
inline constexpr std::string_view kNotReady = "the toast panel is not ready yet";
inline constexpr std::string_view kNoScreens = "the desktop reports no screens";
std::string no_such_panel(std::string_view label);

// The panel's frame (top-left global, logical pixels) for a rendered box of
// `height`, on the first screen whose frame holds the pointer (left and top
// edges inside, right and bottom outside), else on the first screen.
std::expected<desktop::Frame, std::string> place(const std::vector<desktop::Screen>& screens,
                                                 desktop::Point pointer, double height, bool rtl);

// Main thread, once: makes the "toast" window the panel, hidden until shown.
std::expected<void, std::string> setup(shell::App& app);

// Main thread; off it, or for another label, they refuse and change nothing.
std::expected<void, std::string> show_panel(shell::App& app, std::string_view label, double height, bool rtl);
std::expected<void, std::string> hide_panel(shell::App& app, std::string_view label);

// Main thread, after the core page is ready: once a start, at an idle moment
// and unless a show came first, draws the toast's page where no screen shows
// it, at the size of a first toast, so that its first show costs what a later
// one does.
void draw_ahead(shell::App& app);

// Hides the toast when it holds the keyboard, before a key press is posted to
// another application: ToastStillKey until the keyboard has really left it,
// then once ToastGaveBack.
// Answers Nobody off the main thread.
platform::KeyHolder release_key_window(shell::App& app);

}  // namespace panels
