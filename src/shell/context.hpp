#pragma once
// What the shell needs to know before it starts: who the application is, its
// windows, which shell facilities each window's page may use, and which URLs
// those facilities may reach.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-DNS; also the session-bus name
  std::string description;
  std::string website_host;
};

struct WindowDef {
  std::string label;
  std::string page;
  std::string title;
  int width = 0;
  int height = 0;
  std::optional<std::pair<int, int>> position;
  bool centered = false;
  bool visible = false;
  bool focus = false;  // takes the focus when shown first
  bool focusable = true;
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool always_on_top = false;
  bool all_workspaces = false;
  bool skip_taskbar = false;
  bool drag_drop = true;
  bool page_on_first_show = false;  // the page loads when the window is first shown
};

// One shell facility's operations and the windows whose pages may invoke them.
// Operation ids read "facility.operation", for example "store.get".
struct Permission {
  std::vector<std::string> operations;
  std::vector<std::string> windows;
};

// URL patterns of the form scheme://host[:port]/path where host may be "*",
// port may be "*" and path may end in "*".
struct UrlScope {
  std::vector<std::string> allow;
};

// An event one page may send to another: from which window, to which window.
struct PageEvent {
  std::string event;
  std::string from;
  std::string to;
};

struct Context {
  Identity identity;
  std::vector<WindowDef> windows;
  std::vector<Permission> permissions;
  UrlScope fetch_scope;
  std::vector<std::pair<std::string, UrlScope>> open_url_scopes;  // by window label
  // Pages may emit these and nothing else, so no page can forge a native event.
  std::vector<PageEvent> page_events;
  std::string default_icon;  // embedded PNG used for every window
  std::string page_source;   // base URL the windows load their pages from
  bool developer_tools = false;
};

// Refused by default: an operation no row lists is allowed to no window.
bool permitted(const Context& context, std::string_view operation, std::string_view label);

bool url_in_scope(const UrlScope& scope, std::string_view url);

bool page_may_emit(const Context& context, std::string_view event, std::string_view from, std::string_view to);

// The open-URL scope of one window; an unknown window has an empty scope.
const UrlScope& open_url_scope(const Context& context, std::string_view label);

}  // namespace shell
