/*
 * Draws the tray's menu and icon from the shared state and sends the user's picks back out. A
 * setter stores its part in the TrayModel and calls refresh, which posts apply; apply gathers the
 * parts and the pause state, compares them with what was last drawn and goes to the backend for
 * what differs. Clicks come back to on_pick by entry id. create has to come first, as apply does
 * nothing while no tray exists.
 */
#include "tray/tray.hpp"

#include <array>
#include <utility>

#include "common/json_read.hpp"

namespace tray {

namespace {

namespace jr = ortavo::json_read;
using desktop::TrayEntry;
using desktop::TrayMenu;

template <typename T>
T read_or_default(const ortavo::Guarded<T>& part) {
  return part.read([](const T& value) { return value; }).value_or(T{});
}

template <typename T>
void store(ortavo::Guarded<T>& part, T value) {
  part.write([&](T& slot) { slot = std::move(value); });
}

TrayEntry item(std::string id, std::string title, bool enabled) {
  return {TrayEntry::Kind::Item, std::move(id), std::move(title), enabled, std::nullopt, {}};
}

TrayEntry separator() { return {TrayEntry::Kind::Separator, "", "", true, std::nullopt, {}}; }

// A row that does not say counts as enabled, and a pause disables it whatever it says. The fixed
// entries do not pass through here, so resume and quit stay usable during a pause.
bool row_enabled(const menu::MenuItemSpec& row, bool paused) { return row.enabled.value_or(true) && !paused; }

// A key the backend cannot use costs the row only its accelerator.
TrayEntry action_row(desktop::Tray& tray, const menu::MenuItemSpec& row, bool paused) {
  TrayEntry entry = item(row.id, row.title, row_enabled(row, paused));
  if (row.key && tray.takes_accelerator(*row.key)) entry.key = row.key;
  return entry;
}

}  // namespace

// Stops at the first bad key in table order, so a caller gets six texts or an error, never a
// partly filled set.
std::expected<TrayLabels, std::string> read_labels(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(jr::invalid_type(value, "struct TrayLabels"));
  TrayLabels labels;
  const std::array<std::pair<const char*, std::string*>, 6> fields = {{
      {"settings", &labels.settings},
      {"pauseHour", &labels.pause_hour},
      {"pause", &labels.pause},
      {"resume", &labels.resume},
      {"quit", &labels.quit},
      {"paused", &labels.paused},
  }};
  for (const auto& [key, slot] : fields) {
    auto it = value.find(key);
    if (it == value.end()) return std::unexpected(jr::missing_field(key));
    auto text = jr::string(*it);
    if (!text) return std::unexpected(text.error());
    *slot = std::move(*text);
  }
  return labels;
}

nlohmann::ordered_json to_json(const TrayPick& pick) {
  nlohmann::ordered_json out = {{"item", pick.item}};
  if (pick.id) out["id"] = *pick.id;
  return out;
}

// Each getter copies one part under that part's lock, so a caller reading several may mix old and
// new ones. The setter that came in between posts another apply, which draws the final state.
TrayLabels TrayModel::labels() const { return read_or_default(labels_); }
std::string TrayModel::status() const { return read_or_default(status_); }
std::vector<menu::MenuItemSpec> TrayModel::actions() const { return read_or_default(rows_); }
std::optional<MenuState> TrayModel::drawn() const { return read_or_default(drawn_); }
std::optional<bool> TrayModel::icon_drawn() const { return read_or_default(icon_); }
void TrayModel::set_labels(TrayLabels labels) { store(labels_, std::move(labels)); }
void TrayModel::set_status(std::string line) { store(status_, std::move(line)); }
void TrayModel::set_actions(std::vector<menu::MenuItemSpec> rows) { store(rows_, std::move(rows)); }
void TrayModel::remember_drawn(std::optional<MenuState> state) { store(drawn_, std::move(state)); }
void TrayModel::remember_icon(bool paused) { store(icon_, std::optional<bool>(paused)); }

// Must list each fixed id that build_menu uses. The empty id is refused as well, since separators
// carry it.
bool is_action_pick(std::string_view id) {
  constexpr std::array<std::string_view, 6> kFixed = {"status", "pause-1h", "pause", "resume", "settings", "quit"};
  if (id.empty()) return false;
  for (auto fixed : kFixed)
    if (id == fixed) return false;
  return true;
}

// With no status, no rows and no pause this gives five entries: pause-1h, pause, a separator,
// settings, quit. A status line and one row make it nine, each of the two followed by its own
// separator. During a pause the paused label takes the place of the status, even of an empty one.
TrayMenu build_menu(desktop::Tray& tray, const MenuState& state) {
  TrayMenu menu;
  const std::string& line = state.paused ? state.labels.paused : state.status;
  if (!line.empty()) {
    menu.push_back(item("status", line, false));
    menu.push_back(separator());
  }
  for (const auto& row : state.rows) {
    if (row.separator.value_or(false)) {
      menu.push_back(separator());
    } else if (row.children) {
      // Two levels at most: a child's own children and separator are not looked at.
      TrayEntry sub{TrayEntry::Kind::Submenu, row.id, row.title, row_enabled(row, state.paused), std::nullopt, {}};
      for (const auto& child : *row.children) sub.children.push_back(action_row(tray, child, state.paused));
      menu.push_back(std::move(sub));
    } else {
      menu.push_back(action_row(tray, row, state.paused));
    }
  }
  if (!state.rows.empty()) menu.push_back(separator());
  menu.push_back(item("pause-1h", state.labels.pause_hour, true));
  menu.push_back(state.paused ? item("resume", state.labels.resume, true)
                              : item("pause", state.labels.pause, true));
  menu.push_back(separator());
  menu.push_back(item("settings", state.labels.settings, true));
  menu.push_back(item("quit", state.labels.quit, true));
  return menu;
}

// Draws the default state, English and not paused, and records it only once the backend has taken
// it; a later apply corrects whatever differs. The callbacks outlive this call, so each holds its
// own copy of env, but env.tray stays a reference and must outlive them.
std::expected<void, std::string> create(const Env& env, desktop::TrayImage normal, desktop::TrayImage paused) {
  const MenuState first;
  const TrayMenu menu = build_menu(env.tray, first);
  desktop::TrayIcon made{std::string(kIconId),
                         std::string(kTooltip),
                         std::move(normal),
                         std::move(paused),
                         [env](const std::string& id) { on_pick(env, id); },
                         [env] { env.focus_settings(); }};
  if (auto ok = env.tray.create(std::move(made), menu); !ok) return ok;
  env.model->remember_drawn(first);
  env.model->remember_icon(false);
  return {};
}

std::expected<void, std::string> apply(const Env& env) {
  if (!env.tray.exists()) return {};
  // Read once for both menu and icon, so they agree even if the pause runs out in between.
  const bool paused = env.state->pause().is_paused(env.now_ms());
  if (env.state->quiet.load(std::memory_order_relaxed)) {
    if (auto ok = env.tray.set_menu(std::nullopt); !ok) return ok;
    // Nothing counts as drawn, so the first apply after the quiet ends rebuilds.
    env.model->remember_drawn(std::nullopt);
  } else {
    MenuState now{env.model->labels(), env.model->status(), env.model->actions(), paused};
    // An empty record never equals a state, so it forces a build. The record changes only after
    // set_menu succeeds, so a failed draw is tried again by the next apply.
    if (env.model->drawn() != now) {
      if (auto ok = env.tray.set_menu(build_menu(env.tray, now)); !ok) return ok;
      env.model->remember_drawn(std::move(now));
    }
  }
  if (env.model->icon_drawn() != paused) {
    if (auto ok = env.tray.show_paused(paused); !ok) return ok;
    env.model->remember_icon(paused);
  }
  return {};
}

// Keeping only the latest is enough because apply reads the model when it runs: three changes
// during a hold need one draw.
void StartHold::draw(std::function<void()> draw) {
  if (holding_)
    owed_ = std::move(draw);
  else
    draw();
}

// The hold and the owed draw are cleared before the draw runs, so a draw asked for from inside it
// runs at once, and a second end does nothing.
void StartHold::end() {
  holding_ = false;
  if (auto owed = std::exchange(owed_, nullptr)) owed();
}

// The copy of env keeps the state and model alive until the posted call runs.
void refresh(const Env& env) {
  env.post([env] { (void)apply(env); });
}

void set_labels(const Env& env, TrayLabels labels) {
  env.model->set_labels(std::move(labels));
  refresh(env);
}

void set_status(const Env& env, std::string line) {
  env.model->set_status(std::move(line));
  refresh(env);
}

void set_actions(const Env& env, std::vector<menu::MenuItemSpec> rows) {
  env.model->set_actions(std::move(rows));
  refresh(env);
}

void send_action(const Env& env, const std::string& id) {
  // The menu is taken away while quiet; a pick that still arrives then is dropped.
  if (env.state->quiet.load(std::memory_order_relaxed)) return;
  (void)env.emit(kTrayEvent, to_json(TrayPick{"action", id}));
}

// The fixed ids come first, so an action row named like one does what it does.
void on_pick(const Env& env, const std::string& id) {
  // Pause and resume are only reported to the core page; the pause state is not changed here. The
  // id "status" and an empty one match no branch and do nothing.
  if (id == "quit") {
    env.exit(0);
  } else if (id == "settings") {
    env.focus_settings();
  } else if (id == "pause-1h" || id == "pause" || id == "resume") {
    (void)env.emit(kTrayEvent, to_json(TrayPick{id, std::nullopt}));
  } else if (is_action_pick(id)) {
    send_action(env, id);
  }
}

void watch_hosts(desktop::TrayHosts& hosts, std::function<void(std::string_view line)> log) {
  auto say = [log = std::move(log)](bool present) {
    log(present ? "tray: a tray is here now and shows the icon"
                : "tray: no StatusNotifier host and no XEmbed tray on this desktop, so the icon cannot show;"
                  " the shortcuts, the floating button and Services still work");
  };
  // A tray present at the start logs nothing. This comes before watch, which takes say away.
  if (!hosts.present()) say(false);
  hosts.watch(std::move(say));
}

}  // namespace tray
