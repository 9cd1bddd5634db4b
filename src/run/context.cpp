#include "run/context.hpp"

#include "common/identity.hpp"

namespace run {

namespace {

std::vector<shell::WindowDef> window_definitions() {
  shell::WindowDef core;
  core.label = "core";
  core.page = "core.html";
  core.title = "Ortavo Core";
  core.width = 2;
  core.height = 2;
  core.position = {{0, 0}};
  core.visible = true;
  core.focus = false;
  core.decorations = false;
  core.transparent = true;
  core.resizable = core.maximizable = core.minimizable = core.closable = false;
  core.always_on_top = true;
  core.all_workspaces = true;
  core.skip_taskbar = true;

  shell::WindowDef settings;
  settings.label = "settings";
  settings.page = "settings.html";
  settings.title = "Ortavo";
  settings.width = 760;
  settings.height = 820;
  settings.visible = false;
  settings.focus = true;
  // Hidden in nearly every session: its page would only slow the core page's start.
  settings.page_on_first_show = true;

  shell::WindowDef toast;
  toast.label = "toast";
  toast.page = "toast.html";
  toast.title = "Ortavo";
  toast.width = 420;
  toast.height = 160;
  toast.visible = false;
  toast.focus = false;
  toast.decorations = false;
  toast.transparent = true;
  toast.always_on_top = true;
  toast.skip_taskbar = true;

  return {core, settings, toast};
}

// The operations the shell serves, each to the windows whose pages use it. A
// facility the shell does not have is granted to nobody, so one it gains later
// opens only where a row says so.
std::vector<shell::Permission> permissions() {
  const std::vector<std::string> all = {"core", "settings", "toast"};
  const std::vector<std::string> pages = {"core", "settings"};
  return {
      {{"event.emit_to"}, all},
      {{"store.load", "store.get_store", "store.get", "store.has", "store.set", "store.delete", "store.clear",
        "store.reset", "store.keys", "store.values", "store.entries", "store.length", "store.reload",
        "store.save"},
       pages},
      {{"opener.open_url"}, pages},
      {{"autostart.enable"}, pages},
      {{"autostart.disable", "autostart.is_enabled"}, {"settings"}},
      {{"clipboard.write_text"}, {"core"}},
      {{"shortcuts.register", "shortcuts.unregister", "shortcuts.unregister_all"}, {"core"}},
  };
}

}  // namespace

shell::Context inner() {
  shell::Context c;
  c.identity = {
      .product_name = identity::kProductName,
      .version = identity::kVersion,
      .identifier = identity::kAppIdentifier,
      .description = "Ortavo for Linux: fix grammar and rewrite the text you select, in any app.",
      .website_host = identity::kWebsiteHost,
  };
  c.windows = window_definitions();
  c.default_icon = "icons/128x128.png";
  c.permissions = permissions();
  c.fetch_scope = {{"https://*/*", "http://localhost:*/*", "http://127.0.0.1:*/*"}};
  c.open_url_scopes = {
      // The hosts of the providers' key pages the settings page links to, and
      // the help pages of our own site, where the custom provider's lives.
      {"settings",
       {{"https://platform.openai.com/*", "https://console.anthropic.com/*", "https://aistudio.google.com/*",
         "https://platform.deepseek.com/*", "https://modelstudio.console.alibabacloud.com/*",
         "https://platform.moonshot.ai/*", "https://z.ai/*", "https://platform.minimax.io/*",
         "https://github.com/*", std::string("https://") + identity::kWebsiteHost + "/help/*"}}},
      {"core", {{std::string("https://") + identity::kWebsiteHost + "/*"}}},
  };
  c.page_events = {
      {"ortavo://toast-action", "toast", "core"},
      {"ortavo://toast-ready", "toast", "core"},
      {"ortavo://toast-state", "core", "toast"},
      {"ortavo://core-ready", "core", "toast"},
  };
#ifdef ORTAVO_DEVELOPMENT
  c.page_source = "http://localhost:1430/";
  c.developer_tools = true;
#else
  c.page_source = "ortavo://app/";
  c.developer_tools = false;
#endif
  return c;
}

}  // namespace run
