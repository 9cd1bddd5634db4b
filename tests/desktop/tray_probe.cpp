// Drives the indicator tray backend through the tray logic, for the end-to-end
// tests: the menu as the program changes it, and what stays alive afterwards.
// Every GtkMenu, menu item and exported dbusmenu item the tray makes is found
// after each step and watched with a weak reference, so one that outlives its
// menu shows in the counts.
//
// Commands, one JSON array per line on stdin; each answers one JSON line:
//   ["rows", ITEMS]    the action rows (the core page's items) applied
//   ["line", TEXT]     the status line applied
//   ["paused", BOOL]   paused until resumed, or not paused
//   ["quiet", BOOL]    a Services call starts or ends
//   ["statuses", N]    N status lines, each unlike the last, each applied
//   ["shapes", N]      N changes between rows of two different shapes
//   ["spells", N]      N quiet spells: the menu taken away and put back
//   ["counts"]         {"menus", "items", "exported", "warnings", "rssKiB", "made"}
//                      ("made": the menus of the tray's own, not submenus, ever made)
//   ["picks"]          the picks that reached the program, oldest first; clears them
//
// The loops answer {"ms"}, the time the tray took, not counting the search.
// The first line is {"ready": true}, or {"error"}.

#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/desktop_state.hpp"
#include "desktop/dbus/indicator_tray.hpp"
#include "menu/item.hpp"
#include "tray/tray.hpp"

namespace {

using nlohmann::json;

// Where libdbusmenu-gtk keeps the item it made for a widget.
constexpr const char* kExportedKey = "dbusmenu-gtk-parser-cached-item";

// GLib, GTK and library criticals and warnings, each still written to stderr.
int g_warnings = 0;

GLogWriterOutput count_and_write(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer data) {
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR)) ++g_warnings;
  return g_log_writer_default(level, fields, n, data);
}

// The objects seen so far; each leaves its set when it is finalized.
struct Live {
  std::set<GObject*> menus, items, exported;
  int made = 0;

  static void gone(gpointer set, GObject* object) { static_cast<std::set<GObject*>*>(set)->erase(object); }

  static bool watch(std::set<GObject*>& set, GObject* object) {
    if (!object || set.contains(object)) return false;
    set.insert(object);
    g_object_weak_ref(object, gone, &set);
    return true;
  }

  void watch_exported(DbusmenuMenuitem* item) {
    if (!watch(exported, G_OBJECT(item))) return;
    for (GList* c = dbusmenu_menuitem_get_children(item); c; c = c->next)
      watch_exported(DBUSMENU_MENUITEM(c->data));
  }

  void watch_exported_of(GtkWidget* widget) {
    if (auto* item = static_cast<DbusmenuMenuitem*>(g_object_get_data(G_OBJECT(widget), kExportedKey)))
      watch_exported(item);
  }

  // Every menu sits in a popup window of its own, so the toplevels list them all.
  void search() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
      if (!child || !GTK_IS_MENU(child) || !watch(menus, G_OBJECT(child))) continue;
      if (!gtk_menu_get_attach_widget(GTK_MENU(child))) ++made;
      GList* rows = gtk_container_get_children(GTK_CONTAINER(child));
      for (GList* r = rows; r; r = r->next) watch(items, G_OBJECT(r->data));
      g_list_free(rows);
    }
    g_list_free(windows);
    // A menu set again is exported afresh, so look at every live widget.
    for (GObject* menu : menus) watch_exported_of(GTK_WIDGET(menu));
    for (GObject* item : items) watch_exported_of(GTK_WIDGET(item));
  }
};

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void settle() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

menu::MenuItemSpec row(std::string id, std::string title) {
  return {std::move(id), std::move(title), {}, {}, {}, {}};
}

}  // namespace

int main(int argc, char** argv) {
  g_log_set_writer_func(count_and_write, nullptr, nullptr);
  if (!gtk_init_check(&argc, &argv)) {
    std::puts(json{{"error", "no display"}}.dump().c_str());
    return 1;
  }
  Live live;  // outlives the tray, which frees what it watches
  auto backend = desktop::dbus::make_indicator_tray();
  auto state = std::make_shared<config::DesktopState>();
  json picks = json::array();
  const tray::Env env{*backend,
                      state,
                      std::make_shared<tray::TrayModel>(),
                      [&](std::string_view, nlohmann::ordered_json payload) {
                        picks.push_back(json::parse(payload.dump()));
                        return true;
                      },
                      [&] { picks.push_back("settings"); },
                      [&](int status) {
                        picks.push_back({{"exit", status}});
                      },
                      [](std::function<void()> fn) {
                        fn();
                        return true;
                      },
                      [] { return std::uint64_t{0}; }};
  const desktop::TrayImage normal{"probe-symbolic", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"};
  const desktop::TrayImage paused{"probe-paused-symbolic", normal.svg};
  if (auto made = tray::create(env, normal, paused); !made) {
    std::puts(json{{"error", made.error()}}.dump().c_str());
    return 1;
  }
  settle();
  live.search();
  // One step as the program takes it: the model changed, the menu applied, the loop turned.
  std::chrono::steady_clock::duration spent{};
  auto step = [&](auto change) {
    const auto start = std::chrono::steady_clock::now();
    change();
    (void)tray::apply(env);
    settle();
    spent += std::chrono::steady_clock::now() - start;
    live.search();
  };
  auto loop = [&](int n, auto change) {
    spent = {};
    for (int i = 0; i < n; ++i) step([&] { change(i); });
    return json{{"ms", std::chrono::duration<double, std::milli>(spent).count()}};
  };
  const std::vector<menu::MenuItemSpec> one_shape = {row("action:fix", "Fix"), row("action:tone", "Tone")};
  const std::vector<menu::MenuItemSpec> other_shape = {
      row("action:fix", "Fix"),
      {"", "", {}, {}, true, {}},
      {"translate", "Translate", {}, {}, {}, {{row("translate:de", "German")}}}};

  auto run = [&](const json& command) -> json {
    const std::string name = command.at(0).get<std::string>();
    if (name == "rows") {
      auto rows = menu::read_items(command.at(1));
      if (!rows) throw std::runtime_error(rows.error());
      step([&] { env.model->set_actions(*rows); });
    } else if (name == "line") {
      step([&] { env.model->set_status(command.at(1).get<std::string>()); });
    } else if (name == "paused") {
      const bool paused = command.at(1).get<bool>();
      step([&] { state->set_pause(paused ? config::Pause::forever() : config::Pause::off()); });
    } else if (name == "quiet") {
      const bool quiet = command.at(1).get<bool>();
      step([&] { state->quiet.store(quiet); });
    } else if (name == "statuses") {
      return loop(command.at(1).get<int>(), [&](int i) { env.model->set_status("Working " + std::to_string(i)); });
    } else if (name == "shapes") {
      return loop(command.at(1).get<int>(),
                  [&](int i) { env.model->set_actions(i % 2 ? one_shape : other_shape); });
    } else if (name == "spells") {
      // Odd steps start a Services call, even ones end it.
      return loop(2 * command.at(1).get<int>(), [&](int i) { state->quiet.store(i % 2 == 0); });
    } else if (name == "counts") {
      settle();
      live.search();
      return {{"menus", live.menus.size()}, {"items", live.items.size()}, {"exported", live.exported.size()},
              {"warnings", g_warnings},     {"rssKiB", rss_kib()},        {"made", live.made}};
    } else if (name == "picks") {
      json out = picks;
      picks = json::array();
      return out;
    } else {
      return {{"error", "unknown command"}};
    }
    return {{"ok", true}};
  };

  // The loop turns between commands, so the tray answers its D-Bus callers meanwhile.
  GMainLoop* main_loop = g_main_loop_new(nullptr, FALSE);
  struct Input {
    GMainLoop* loop;
    std::function<json(const json&)> run;
  } input{main_loop, run};
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(
      in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
      [](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
        auto* input = static_cast<Input*>(data);
        gchar* line = nullptr;
        if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
          g_main_loop_quit(input->loop);
          return G_SOURCE_REMOVE;
        }
        json out;
        try {
          out = input->run(json::parse(line));
        } catch (const std::exception& e) {
          out = {{"error", e.what()}};
        }
        g_free(line);
        std::puts(out.dump().c_str());
        std::fflush(stdout);
        return G_SOURCE_CONTINUE;
      },
      &input);
  std::puts(json{{"ready", true}}.dump().c_str());
  std::fflush(stdout);
  g_main_loop_run(main_loop);
  g_io_channel_unref(in);
  g_main_loop_unref(main_loop);
  return 0;
}
