#pragma once
// Where the settings window opens: at its designed size where that fits, cut
// to the work area of the screen under the pointer (else the primary screen)
// less a margin on every side, and centred in that work area, its window
// manager's frame included.

#include <optional>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/window_hints.hpp"

namespace shell {
class App;
class Window;
}  // namespace shell

namespace run {

inline constexpr double kSettingsMarginPx = 24;
// A title bar and thin borders, for a window manager that has not said yet
// what frame it draws.
inline constexpr desktop::Insets kFrameGuess{.left = 1, .right = 1, .top = 28, .bottom = 1};

struct SettingsPlace {
  desktop::Frame outer;          // the window in its frame: its top-left is where the window goes
  double width = 0, height = 0;  // the window's own area inside the frame
  bool operator==(const SettingsPlace&) const = default;
};

// For a window of `width` x `height` in a frame of `frame`; without a
// pointer, on the first screen; none without screens.
std::optional<SettingsPlace> settings_place(const std::vector<desktop::Screen>& screens,
                                            std::optional<desktop::Point> pointer, desktop::Insets frame,
                                            double width, double height);

// The same, with the screens, the pointer and the frame as the desktop and the
// window manager give them now; asks the window manager for the frame when it
// has not said yet, for the next time.
std::optional<SettingsPlace> settings_place(desktop::Desktop desktop, GtkWindow* window, double width,
                                            double height);

// Main thread: sizes and places the hidden settings window for its next show.
void fit_settings(shell::App& app, shell::Window& settings);

}  // namespace run
