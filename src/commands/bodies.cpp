// The bodies of the commands, one for each row of the command table: each reads
// its arguments and hands the work to the module that does it.

#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "button/button.hpp"
#include "commands/diag_log.hpp"
#include "commands/handler.hpp"
#include "commands/http_commands.hpp"
#include "commands/panel_commands.hpp"
#include "commands/secret_commands.hpp"
#include "commands/selection_commands.hpp"
#include "commands/selection_source.hpp"
#include "commands/state_commands.hpp"
#include "common/events.hpp"
#include "config/desktop_state.hpp"
#include "desktop/host.hpp"
#include "diag/log.hpp"
#include "menu/menu.hpp"
#include "panels/panels.hpp"
#include "platform/a11y_status.hpp"
#include "platform/apps.hpp"
#include "platform/clipboard.hpp"
#include "platform/edit.hpp"
#include "platform/keys.hpp"
#include "platform/places.hpp"
#include "platform/selection.hpp"
#include "platform/services/services.hpp"
#include "shell/errors.hpp"
#include "tray/tray.hpp"

namespace commands {

namespace {

// A body that checks the caller's window itself, with the guard's refusal.
template <Body Work>
Result checked_in_body(Call& call) {
  if (auto ok = guard(call.label, call.name); !ok) return std::unexpected(ok.error());
  return Work(call);
}

// The core page's start begins and ends with these lines.
constexpr std::string_view kCoreStarting = "core: starting";
constexpr std::string_view kCoreReady = "core: ready";

Result diag_log_body(Call& call) {
  const auto label = call.args.get<std::string>("label");
  const auto line = call.args.get<std::string>("line");
  diag_log(label, line);
  // The page tells the native side nothing else when its start begins or ends.
  if (call.label == "core" && label == "core" && line == kCoreStarting) call.app.raise(events::CorePageStarting{});
  if (call.label == "core" && label == "core" && line == kCoreReady) call.app.raise(events::CorePageReady{});
  return nullptr;
}

Result show_settings(Call& call) {
  call.app.raise(events::SettingsAsked{});
  return nullptr;
}

// Shared state the setup routine registers; missing, the call cannot be made.
template <typename T>
std::shared_ptr<T> shared(Call& call) {
  auto state = call.app.state<T>();
  if (!state) throw std::logic_error(std::string("no shared ") + typeid(T).name());
  return state;
}

Result ax_trusted(Call& call) {
  return platform::accessibility_enabled(shared<desktop::Host>(call)->desktop().accessibility);
}

Result ax_prompt(Call& call) {
  platform::ax_prompt(shared<desktop::Host>(call)->desktop().accessibility);
  return nullptr;
}

// How the operations ask the toast for the keyboard before a key press.
platform::KeyRelease toast_release(Call& call) {
  shell::App* app = &call.app;
  return [app] { return panels::release_key_window(*app); };
}

config::Exclusions excluded_apps(Call& call) { return shared<config::DesktopState>(call)->config().excluded; }

// A text taken is mostly pasted back into its window once rewritten: that
// window's Paste item is looked for on the desktop pool while the text is out,
// and not on the paste's way.
void look_for_paste_item_ahead(Call& call, std::shared_ptr<desktop::Host> host, platform::Source source) {
  call.app.spawn([host = std::move(host), source = std::move(source)] {
    platform::look_for_paste_item(host->desktop().accessibility, source);
  });
}

// Runs on the task pool already, so the read blocks only that pool thread.
Result read_selection(Call& call) {
  auto host = shared<desktop::Host>(call);
  auto sources = shared<SelectionSource>(call);
  const auto excluded = excluded_apps(call);
  // A toast the user clicked into is the active window while it holds the
  // keyboard, also for a moment after it was hidden: a read of the front
  // application waits for the keyboard to be back, as the key presses do.
  std::optional<std::chrono::steady_clock::time_point> handed_back;
  if (platform::hand_the_keyboard_back(host->desktop(), toast_release(call)))
    handed_back = host->desktop().clock.steady_now();
  auto read = platform::read_selection(host->desktop(), excluded, handed_back);
  if (!read) return nullptr;
  look_for_paste_item_ahead(call, host, read->source);
  const std::uint64_t id = sources->mint(std::move(read->source));
  return json(to_json(
      platform::SelectionAnswer{std::move(read->selection.text), read->selection.rect, std::move(read->app), id}));
}

// Runs on the task pool: looking names up reads desktop files, off the GTK thread.
Result app_names(Call& call) {
  auto host = shared<desktop::Host>(call);
  const auto& ids = call.args.get<std::vector<std::string>>("bundleIds");
  json answer = json::object();
  for (const auto& [id, name] : platform::app_names(host->desktop().workspace, ids))
    answer[id] = name ? json{{"name", name->name}} : json(nullptr);
  return answer;
}

// The copy mark stays in place: a newer double copy replaces it, nothing clears it.
Result clipboard_text(Call& call) {
  auto host = shared<desktop::Host>(call);
  auto sources = shared<SelectionSource>(call);
  const auto mark = shared<config::DesktopState>(call)->copy_mark();
  const auto after = call.args.opt<std::int64_t>("after");
  auto read = platform::clipboard_text(host->desktop(), after, mark);
  if (!read) return nullptr;
  const std::uint64_t id = sources->mint(std::move(read->source));
  return json(to_json(platform::CopiedText{std::move(read->text), id}));
}

Result copy_selection(Call& call) {
  auto host = shared<desktop::Host>(call);
  auto sources = shared<SelectionSource>(call);
  const auto excluded = excluded_apps(call);
  auto copied = copy_and_mint(host->desktop(), toast_release(call), *sources, excluded);
  if (!copied) return nullptr;
  if (auto source = sources->get(copied->source_id)) look_for_paste_item_ahead(call, host, std::move(*source));
  return json(to_json(*copied));
}

Result copy_menu_enabled(Call& call) {
  return platform::copy_menu_enabled(shared<desktop::Host>(call)->desktop());
}

Result replace_selection(Call& call) {
  auto host = shared<desktop::Host>(call);
  auto sources = shared<SelectionSource>(call);
  const auto& text = call.args.get<std::string>("text");
  const auto id = call.args.opt<std::uint64_t>("sourceId").value_or(0);
  const auto excluded = excluded_apps(call);
  return std::string(
      platform::to_string(replace_and_record(host->desktop(), toast_release(call), *sources, text, id, excluded)));
}

Result undo_in_front_app(Call& call) {
  auto host = shared<desktop::Host>(call);
  auto sources = shared<SelectionSource>(call);
  const auto id = call.args.opt<std::uint64_t>("sourceId").value_or(0);
  const auto excluded = excluded_apps(call);
  return undo_last_paste(host->desktop(), toast_release(call), *sources, id, excluded);
}

Result show_button(Call& call) {
  auto shown = button::show(call.app, shared<config::DesktopState>(call), call.args.get<double>("x"),
                            call.args.get<double>("y"));
  if (!shown) return std::unexpected(shown.error());
  return nullptr;
}

Result set_paused(Call& call) {
  shared<config::DesktopState>(call)->set_pause(config::pause_from(call.args.opt<config::Until>("until")));
  tray::refresh(tray::env_of(call.app));
  return nullptr;
}

Result set_tray_labels(Call& call) {
  auto labels = tray::read_labels(call.args.get<json>("labels"));
  if (!labels) return std::unexpected(shell::errors::invalid_argument(call.name, "labels", labels.error()));
  tray::set_labels(tray::env_of(call.app), std::move(*labels));
  return nullptr;
}

Result set_tray_status(Call& call) {
  tray::set_status(tray::env_of(call.app), call.args.get<std::string>("line"));
  return nullptr;
}

Result set_tray_actions(Call& call) {
  // Read once before the window check; this cannot fail any more.
  auto items = menu::read_items(call.args.get<json>("items"));
  if (!items) return std::unexpected(items.error());
  tray::set_actions(tray::env_of(call.app), std::move(*items));
  return nullptr;
}

Result show_menu(Call& call) {
  auto items = menu::read_items(call.args.get<json>("items"));
  if (!items) return std::unexpected(items.error());
  auto shown = menu::show_menu(call.app, shared<config::DesktopState>(call), *items, call.args.opt<double>("x"),
                               call.args.opt<double>("y"));
  if (!shown) return std::unexpected(shown.error());
  return *shown;
}

Result hide_button(Call& call) {
  auto hidden = button::hide(call.app, shared<config::DesktopState>(call));
  if (!hidden) return std::unexpected(hidden.error());
  return nullptr;
}

Result services_ready(Call& call) {
  shared<platform::services::ProviderState>(call)->core_listening.store(true, std::memory_order_release);
  diag::log("native", "service: core is listening");
  return nullptr;
}

Result service_result(Call& call) {
  return platform::services::deliver(shared<platform::services::ProviderState>(call)->table,
                                     call.args.get<std::string>("id"), call.args.opt<std::string>("text"),
                                     call.args.opt<std::string>("error"));
}

constexpr BodyEntry kBodies[] = {
    {"diag_log", diag_log_body},
    {"ax_trusted", ax_trusted},
    {"ax_prompt", ax_prompt},
    {"show_settings", show_settings},
    {"frontmost_app", frontmost_app},
    {"running_apps", running_apps},
    {"show_panel", show_panel},
    {"hide_panel", hide_panel},
    {"session_kind", session_kind},
    {"tray_shown", tray_shown},
    {"secure_input_enabled", checked_in_body<secure_input_enabled>},
    {"app_names", app_names},
    {"secret_get", secret_get},
    {"secret_set", secret_set},
    {"secret_delete", secret_delete},
    {"http_request", http_request},
    {"device_install_id", device_install_id},
    {"set_desktop_config", set_desktop_config},
    {"front_app_excluded", front_app_excluded},
    {"set_paused", set_paused},
    {"set_tray_labels", set_tray_labels},
    {"set_tray_status", set_tray_status},
    {"set_tray_actions", checked_in_body<set_tray_actions>},
    {"show_menu", show_menu},
    {"show_button", show_button},
    {"hide_button", hide_button},
    {"services_ready", services_ready},
    {"service_result", service_result},
    {"read_selection", read_selection},
    {"copy_selection", copy_selection},
    {"clipboard_text", clipboard_text},
    {"copy_menu_enabled", copy_menu_enabled},
    {"replace_selection", replace_selection},
    {"undo_in_front_app", undo_in_front_app},
};

}  // namespace

std::span<const BodyEntry> bodies() { return kBodies; }

}  // namespace commands
