#include "commands/state_commands.hpp"

#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "config/desktop_state.hpp"
#include "desktop/host.hpp"
#include "desktop/tray.hpp"
#include "platform/apps.hpp"
#include "platform/on_main.hpp"

namespace commands {

namespace {

constexpr std::string_view kNoFrontmostApp = "no frontmost application";

template <typename T>
std::shared_ptr<T> shared(Call& call) {
  auto state = call.app.state<T>();
  if (!state) throw std::logic_error(std::string("no shared ") + typeid(T).name());
  return state;
}

desktop::Desktop desktop_of(Call& call) { return shared<desktop::Host>(call)->desktop(); }

// The dispatcher checks these rows too; the body stays safe when reached otherwise.
std::expected<void, std::string> guarded(Call& call) { return guard(call.label, call.name); }

}  // namespace

bool secure_input_from(std::optional<bool> field_secure,
                       const std::expected<bool, std::string>& grabbed_elsewhere) {
  return field_secure.value_or(false) || grabbed_elsewhere.value_or(false);
}

bool secure_input_on(const desktop::Desktop& desktop) {
  desktop::Workspace& workspace = desktop.workspace;
  auto front = platform::on_main(desktop.main, desktop.clock,
                                 [&workspace] { return platform::frontmost_on_main(workspace); });
  // With our own window in front the probe's grab would take the focus from
  // it for a moment (the settings page's field blurs, its recorder stops), and
  // a program holding the keyboard would leave that window without keys
  // anyway. Our own fields are no other program's either, and our tree is not
  // asked, since the GTK thread that serves it may be busy.
  if (front && *front && (*front)->first == workspace.own_pid()) return false;
  auto grabbed = desktop.keys.keyboard_grabbed_elsewhere();
  if (grabbed.value_or(false) || !front || !*front) return secure_input_from(std::nullopt, grabbed);
  std::optional<bool> field_secure;
  if (auto focus = desktop.accessibility.focus_of((*front)->first, {.window_title = false}); focus && focus->field)
    field_secure = desktop.accessibility.is_secure(*focus->field);
  return secure_input_from(field_secure, grabbed);
}

Result set_desktop_config(Call& call) {
  if (auto ok = guarded(call); !ok) return std::unexpected(ok.error());
  shared<config::DesktopState>(call)->set_config(call.args.get<config::DesktopConfig>("config"));
  return nullptr;
}

Result front_app_excluded(Call& call) {
  if (auto ok = guarded(call); !ok) return std::unexpected(ok.error());
  const auto excluded = shared<config::DesktopState>(call)->config().excluded;
  switch (platform::front_app_excluded(desktop_of(call), excluded)) {
    case platform::Exclusion::Listed: return true;
    case platform::Exclusion::Terminal: return "terminal";
    case platform::Exclusion::None: break;
  }
  return false;
}

Result running_apps(Call& call) {
  json out = json::array();
  for (const auto& app : platform::running_apps(desktop_of(call))) out.push_back(platform::to_json(app));
  return out;
}

Result frontmost_app(Call& call) {
  auto front = platform::frontmost_app(desktop_of(call));
  if (!front) return std::unexpected(std::string(kNoFrontmostApp));
  return platform::to_json(*front);
}

// The nonce is read by the dispatcher and dropped here: the id must not vary with it.
Result device_install_id(Call& call) {
  if (auto ok = guarded(call); !ok) return std::unexpected(ok.error());
  auto hardware = platform::hardware_id(desktop_of(call).workspace);
  if (!hardware) return nullptr;
  return platform::install_id_from(*hardware, std::nullopt);
}

Result secure_input_enabled(Call& call) { return secure_input_on(desktop_of(call)); }

Result session_kind(Call&) { return platform::in_wayland_session() ? "wayland" : "x11"; }

Result tray_shown(Call& call) {
  auto host = call.app.state<desktop::Host>();
  return !host || host->desktop().tray_hosts.present();
}

}  // namespace commands
