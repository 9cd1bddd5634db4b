#pragma once
// The floating button: a 28-point square shown next to a fresh selection in
// another application. It never takes the focus, so a click on it leaves the
// keyboard and the selection where they were; the click hides it and tells
// the core page. While shown, its frame is in the shared desktop state, where
// the event tap tells presses on it from presses elsewhere.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/desktop_state.hpp"
#include "desktop/desktop.hpp"

namespace shell {
class App;
}

namespace button {

inline constexpr double kSize = 28;
inline constexpr std::string_view kOffMainThread = "the floating button may only be moved on the main thread";
inline constexpr std::string_view kButtonClick = "ortavo://button-click";

// The payload of "ortavo://button-click": no fields.
struct ButtonClick {};
nlohmann::ordered_json to_json(ButtonClick);

// Where the button goes for a wanted top-left corner (x, y), top-left global
// points: on the first screen whose frame holds the button's bottom-left
// corner (left and bottom edges inside, right and top edges outside), else on
// the first screen, clamped into that screen's work area; where the work area
// is narrower or lower than the button, its left or bottom edge wins.
std::expected<config::ButtonFrame, std::string> place(const std::vector<desktop::Screen>& screens, double x,
                                                      double y);

// The window on screen.
class Panel {
public:
  virtual ~Panel() = default;
  // At `frame`, above every window, without taking the focus.
  virtual void order_front(const config::ButtonFrame& frame) = 0;
  virtual void order_out() = 0;
};

// Makes the panel, whose view calls `on_click` on a press.
using MakePanel = std::function<std::unique_ptr<Panel>(std::function<void()> on_click)>;

// Sends one event to the core window; false when it cannot get there.
using Emit = std::function<bool(std::string_view event, nlohmann::ordered_json payload)>;

// Empty until the first show that gets as far as placing the button; then it
// holds the same panel for good. The program keeps one in the app's state,
// touched on the main thread only.
class PanelSlot {
public:
  Panel* get() const { return panel_.get(); }
  Panel& get_or_make(const std::function<std::unique_ptr<Panel>()>& make);

private:
  std::unique_ptr<Panel> panel_;
};

// What showing, hiding and clicking reach.
struct Env {
  desktop::Desktop desktop;  // the main thread, the screens, the clock
  std::shared_ptr<config::DesktopState> state;
  PanelSlot& slot;
  MakePanel make_panel;
  Emit emit;
};

// Main thread only; elsewhere they refuse and change nothing.
std::expected<void, std::string> show(const Env& env, double x, double y);
std::expected<void, std::string> hide(const Env& env);

// The program's button: its GTK panel in the app's slot, the click to the core window.
std::expected<void, std::string> show(shell::App& app, std::shared_ptr<config::DesktopState> state, double x,
                                      double y);
std::expected<void, std::string> hide(shell::App& app, std::shared_ptr<config::DesktopState> state);

}  // namespace button
