/*
 * Holds the command table and answers two questions from it: may this window call this command,
 * and are its arguments well formed. guard looks up the row and tests the caller's window bit
 * against it. read_args walks the row's argument list, converts each JSON value through read_value
 * and collects the results in Args, from which the command bodies take them by key and type. The
 * table is constant, so lookups hand out pointers and views into it without copying.
 */
#include "commands/allow_list.hpp"

#include <array>

#include "common/json_read.hpp"
#include "http/request.hpp"
#include "menu/item.hpp"
#include "shell/errors.hpp"

namespace commands {
namespace {

namespace jr = ortavo::json_read;

// A third value of true marks an argument that may be absent or null. The rows of kTable hold
// spans over these arrays, so they must have static storage.
constexpr ArgSpec kDiagLog[] = {{"label", Kind::String}, {"line", Kind::String}};
constexpr ArgSpec kShowPanel[] = {{"label", Kind::String}, {"height", Kind::Number}, {"rtl", Kind::Boolean}};
constexpr ArgSpec kHidePanel[] = {{"label", Kind::String}};
constexpr ArgSpec kAppNames[] = {{"bundleIds", Kind::Strings}};
constexpr ArgSpec kName[] = {{"name", Kind::String}};
constexpr ArgSpec kSecretSet[] = {{"name", Kind::String}, {"value", Kind::String}};
constexpr ArgSpec kHttpRequest[] = {{"request", Kind::HttpRequest}};
constexpr ArgSpec kInstallId[] = {{"nonce", Kind::String, true}};
constexpr ArgSpec kDesktopConfig[] = {{"config", Kind::DesktopConfig}};
constexpr ArgSpec kSetPaused[] = {{"until", Kind::Until, true}};
constexpr ArgSpec kTrayLabels[] = {{"labels", Kind::Object}};
constexpr ArgSpec kLine[] = {{"line", Kind::String}};
constexpr ArgSpec kItems[] = {{"items", Kind::MenuItems}};
constexpr ArgSpec kShowMenu[] = {{"items", Kind::MenuItems}, {"x", Kind::Number, true}, {"y", Kind::Number, true}};
constexpr ArgSpec kPoint[] = {{"x", Kind::Number}, {"y", Kind::Number}};
constexpr ArgSpec kServiceResult[] = {
    {"id", Kind::String}, {"text", Kind::String, true}, {"error", Kind::String, true}};
constexpr ArgSpec kAfter[] = {{"after", Kind::I64, true}};
constexpr ArgSpec kReplace[] = {{"text", Kind::String}, {"sourceId", Kind::U64, true}};
constexpr ArgSpec kSourceId[] = {{"sourceId", Kind::U64, true}};

using enum Mode;
// As bits this is 1 | 2 = 3, so a test against Toast (4) gives 0.
constexpr WindowSet CoreSettings = Core | Settings;

// The size must follow the number of rows: a larger one would silently add rows with an empty
// name. A row marked Check::Body needs its body wrapped in checked_in_body in bodies.cpp, since
// the mark itself checks nothing here.
const std::array<CommandSpec, 34> kTable = {{
    {"diag_log", Main, AnyWindow, Check::Nobody, kDiagLog},
    {"ax_trusted", Main, AnyWindow, Check::Nobody, {}},
    {"ax_prompt", Main, AnyWindow, Check::Nobody, {}},
    {"show_settings", Main, AnyWindow, Check::Nobody, {}},
    {"frontmost_app", Main, AnyWindow, Check::Nobody, {}},
    {"running_apps", Main, AnyWindow, Check::Nobody, {}},
    {"show_panel", Main, AnyWindow, Check::Nobody, kShowPanel},
    {"hide_panel", Main, AnyWindow, Check::Nobody, kHidePanel},
    {"session_kind", Main, AnyWindow, Check::Nobody, {}},
    {"tray_shown", Main, AnyWindow, Check::Nobody, {}},
    {"secure_input_enabled", Async, Settings, Check::Body, {}},
    {"app_names", Async, Settings, Check::Guard, kAppNames},
    {"secret_get", Main, CoreSettings, Check::Guard, kName},
    {"secret_set", Main, CoreSettings, Check::Guard, kSecretSet},
    {"secret_delete", Main, CoreSettings, Check::Guard, kName},
    {"http_request", Async, CoreSettings, Check::Guard, kHttpRequest},
    {"device_install_id", Main, CoreSettings, Check::Guard, kInstallId},
    {"set_desktop_config", Main, Core, Check::Guard, kDesktopConfig},
    {"front_app_excluded", Main, Core, Check::Guard, {}},
    {"set_paused", Main, Core, Check::Guard, kSetPaused},
    {"set_tray_labels", Main, Core, Check::Guard, kTrayLabels},
    {"set_tray_status", Main, Core, Check::Guard, kLine},
    {"set_tray_actions", Main, Core, Check::Body, kItems},
    {"show_menu", Main, Core, Check::Guard, kShowMenu},
    {"show_button", Main, Core, Check::Guard, kPoint},
    {"hide_button", Main, Core, Check::Guard, {}},
    {"services_ready", Main, Core, Check::Guard, {}},
    {"service_result", Main, Core, Check::Guard, kServiceResult},
    {"read_selection", Async, Core, Check::Guard, {}},
    {"copy_selection", Async, Core, Check::Guard, {}},
    {"clipboard_text", Async, Core, Check::Guard, kAfter},
    {"copy_menu_enabled", Async, Core, Check::Guard, {}},
    {"replace_selection", Async, Core, Check::Guard, kReplace},
    {"undo_in_front_app", Async, Core, Check::Guard, kSourceId},
}};

// Turns one JSON value into the variant alternative for its kind. That alternative must be the
// type the body names in get or opt, because std::get throws on any other.
std::expected<ArgValue, std::string> read_value(Kind kind, const json& v) {
  // Passes a reader's error on unchanged, or moves its value into the variant.
  auto lift = [](auto r) -> std::expected<ArgValue, std::string> {
    if (!r) return std::unexpected(r.error());
    return ArgValue(std::move(*r));
  };
  switch (kind) {
    case Kind::String: return lift(jr::string(v));
    case Kind::Number: return lift(jr::f64(v));
    case Kind::Boolean: return lift(jr::boolean(v));
    case Kind::U64: return lift(jr::u64(v));
    case Kind::I64: return lift(jr::i64(v));
    case Kind::Strings: return lift(jr::strings(v));
    case Kind::DesktopConfig: return lift(config::read_desktop_config(v));
    case Kind::Until: {
      // Two levels: the outer result tells whether the value could be read, the inner one whether
      // it holds a time. An empty inner one becomes monostate, which opt reports as none.
      auto r = config::read_until(v);
      if (!r) return std::unexpected(r.error());
      if (!*r) return ArgValue{};
      return ArgValue(**r);
    }
    case Kind::HttpRequest:
      // The parsed request is dropped and the JSON kept, so this pass only makes bad input fail
      // here, where the error can name the argument. The same goes for menu items, which their
      // bodies read again.
      if (auto r = http::read_request(v); !r) return std::unexpected(r.error());
      return ArgValue(v);
    case Kind::MenuItems:
      if (auto r = menu::read_items(v); !r) return std::unexpected(r.error());
      return ArgValue(v);
    case Kind::Object:
      // Only the outer shape is checked; the contents are left to the command's module, as
      // set_tray_labels does with tray::read_labels.
      if (!v.is_object()) return std::unexpected(jr::invalid_type(v, "a map"));
      return ArgValue(v);
    case Kind::Array:
      if (!v.is_array()) return std::unexpected(jr::invalid_type(v, "a sequence"));
      return ArgValue(v);
  }
  return std::unexpected(std::string("unknown argument kind"));
}

}  // namespace

// Labels must match exactly; any other label gives none, which guard treats as a refusal.
std::optional<Window> window_from_label(std::string_view label) {
  if (label == "core") return Core;
  if (label == "settings") return Settings;
  if (label == "toast") return Toast;
  return std::nullopt;
}

std::span<const CommandSpec> command_table() { return kTable; }

// The pointer leads into the static table, so it stays valid and must not be freed.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : kTable)
    if (spec.name == name) return &spec;
  return nullptr;
}

// A missing key yields an empty value instead of an error: opt turns it into none, while get
// throws std::bad_variant_access. The shared empty value is static so that a reference to it can
// be returned.
const ArgValue& Args::find(std::string_view key) const {
  static const ArgValue kAbsent;
  for (const auto& [k, v] : values_)
    if (k == key) return v;
  return kAbsent;
}

// Keys the row does not list are ignored. If args is not an object, every key counts as absent, so
// a command without required arguments still succeeds.
std::expected<Args, std::string> read_args(const CommandSpec& spec, const json& args) {
  Args out;
  for (const ArgSpec& arg : spec.args) {
    const json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(arg.key);
      if (it != args.end()) value = &*it;
    }
    if (!value || value->is_null()) {
      // An absent key reads as none.
      if (arg.optional) continue;
      // A required key that is present but null is not reported as missing; it goes on to
      // read_value, whose reader judges the null. For an optional one, {"after": null} and {} both
      // leave nothing in Args.
      if (!value)
        return std::unexpected(shell::errors::invalid_argument(
            spec.name, arg.key,
            "command " + std::string(spec.name) + " missing required key " + std::string(arg.key)));
    }
    auto read = read_value(arg.kind, *value);
    if (!read) return std::unexpected(shell::errors::invalid_argument(spec.name, arg.key, read.error()));
    // Args stores the key as a view, which is sound because arg.key points to a string literal in
    // the table and not into the page's JSON.
    out.put(arg.key, std::move(*read));
  }
  return out;
}

// For secret_get the row holds 3: settings gives 3 & 2 = 2 and passes, toast gives 3 & 4 = 0 and
// is refused. An unknown command, an unknown label and a wrong window get the same message. The
// row's check field is not consulted, so the caller decides when to ask.
std::expected<void, std::string> guard(std::string_view label, std::string_view command) {
  const CommandSpec* spec = find_command(command);
  auto window = window_from_label(label);
  if (spec && window && (spec->windows & *window)) return {};
  return std::unexpected(std::string(kNotAvailable));
}

}  // namespace commands
