#include "button/button.hpp"

#include <algorithm>

#include "panels/panels.hpp"

namespace button {

namespace {

// Everything the view's click needs, taken when the panel is made.
std::function<void()> on_click(const Env& env) {
  return [desktop = env.desktop, state = env.state, slot = &env.slot, emit = env.emit] {
    if (Panel* panel = slot->get()) panel->order_out();
    state->hide_button();
    desktop.clock.notify();
    emit(kButtonClick, to_json(ButtonClick{}));  // a core window that cannot be reached misses it
  };
}

}  // namespace

nlohmann::ordered_json to_json(ButtonClick) { return nlohmann::ordered_json::object(); }

Panel& PanelSlot::get_or_make(const std::function<std::unique_ptr<Panel>()>& make) {
  if (!panel_) panel_ = make();
  return *panel_;
}

std::expected<config::ButtonFrame, std::string> place(const std::vector<desktop::Screen>& screens, double x,
                                                      double y) {
  if (screens.empty()) return std::unexpected(std::string(panels::kNoScreens));
  // With y growing downwards, the bottom edge of a frame holds the corner and its top edge does not.
  const double corner_y = y + kSize;
  auto holds = [&](const desktop::Screen& s) {
    const desktop::Frame& f = s.frame;
    return x >= f.x && x < f.x + f.width && corner_y > f.y && corner_y <= f.y + f.height;
  };
  auto on = std::find_if(screens.begin(), screens.end(), holds);
  const desktop::Frame& area = (on == screens.end() ? screens.front() : *on).work_area;
  const double left = std::max(area.x, std::min(x, area.x + area.width - kSize));
  const double top = std::min(area.y + area.height - kSize, std::max(y, area.y));
  return config::ButtonFrame{left, top, kSize};
}

std::expected<void, std::string> show(const Env& env, double x, double y) {
  if (!env.desktop.main.is_current()) return std::unexpected(std::string(kOffMainThread));
  auto frame = place(env.desktop.screens.screens(), x, y);
  if (!frame) return std::unexpected(frame.error());
  Panel& panel = env.slot.get_or_make([&] { return env.make_panel(on_click(env)); });
  panel.order_front(*frame);
  env.state->show_button(*frame);
  // The gesture worker's front-application watch starts with the button.
  env.desktop.clock.notify();
  return {};
}

std::expected<void, std::string> hide(const Env& env) {
  if (!env.desktop.main.is_current()) return std::unexpected(std::string(kOffMainThread));
  if (Panel* panel = env.slot.get()) panel->order_out();
  env.state->hide_button();
  env.desktop.clock.notify();
  return {};
}

}  // namespace button
