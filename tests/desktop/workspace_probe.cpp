// Prints what the X11 workspace and screens backends see, as one JSON object,
// for the end-to-end tests:
//
//   workspace_probe [--open URL] [bundle-id...]
//
// {"ownPid", "front": app|null, "running": [app...], "screens": [...],
//  "installed": {bundle-id: {"path", "displayName", "name"}|null}, "opened"?}

#include <gtk/gtk.h>

#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/gdk/gdk_screens.hpp"
#include "desktop/x11/x11_workspace.hpp"

namespace {

using nlohmann::json;

// Absent text becomes JSON null while an empty string stays "", so a test can tell an application
// without a name from one with an empty name.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json app_json(const desktop::RunningApp& app) {
  return {{"pid", app.pid},
          {"bundleId", app.bundle_id},
          {"name", optional_text(app.name)},
          {"regular", app.regular},
          {"window", app.window}};
}

json frame_json(const desktop::Frame& f) {
  return {{"x", f.x}, {"y", f.y}, {"width", f.width}, {"height", f.height}};
}

}  // namespace

int main(int argc, char** argv) {
  // GTK removes the options it recognises from argc and argv here, so the argument loop below sees
  // only what is left. The call returns false when there is no display, which lets the probe fail
  // with its own message.
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("workspace_probe: cannot open the display\n", stderr);
    return 1;
  }
  desktop::x11::X11Workspace workspace;
  desktop::gdk::GdkScreens screens;

  json out = {{"ownPid", workspace.own_pid()}};
  auto front = workspace.front_app();
  out["front"] = front ? app_json(*front) : json(nullptr);
  // Starting from an empty array prints [] when nothing is running; a default json value would
  // print null.
  out["running"] = json::array();
  for (const auto& app : workspace.running_apps()) out["running"].push_back(app_json(app));
  out["screens"] = json::array();
  for (const auto& s : screens.screens())
    out["screens"].push_back({{"frame", frame_json(s.frame)},
                              {"workArea", frame_json(s.work_area)},
                              {"scale", s.scale},
                              {"primary", s.primary}});
  out["installed"] = json::object();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The URL is consumed together with its option, so it is not looked up as a bundle id too. A
    // trailing --open with no URL after it fails this test and is looked up like any other
    // argument. With several --open options, "opened" holds the result of the last.
    if (arg == "--open" && i + 1 < argc) {
      out["opened"] = workspace.open_url(argv[++i]);
      continue;
    }
    auto app = workspace.installed_app(arg);
    out["installed"][arg] = app ? json{{"path", app->path},
                                       {"displayName", optional_text(app->display_name)},
                                       {"name", optional_text(app->name)}}
                                : json(nullptr);
  }
  std::puts(out.dump().c_str());
  return 0;
}
