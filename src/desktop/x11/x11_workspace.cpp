/*
 * Answers which application is in front and which ones run by reading window properties from the X
 * server and tying each window to a desktop file. The path is the same for both questions: a
 * Reader on GDK's default display, window ids from a root property, facts_of for each window, then
 * describe and identify. The desktop-file index is the shared state of that path, filled on first
 * use and replaced on later misses, so calls that name windows must not overlap. Lookups by bundle
 * id go straight to GIO and leave the index alone.
 */
#include "desktop/x11/x11_workspace.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gdesktopappinfo.h>

#include "desktop/glib/handles.hpp"
#include "desktop/glib/launch.hpp"
#include "desktop/glib/machine_id.hpp"
#include "desktop/x11/x11_display.hpp"

namespace desktop::x11 {

namespace {

constexpr auto kRescanInterval = std::chrono::seconds(5);
// Far more windows than a desktop holds; bounds a hostile property.
constexpr long kMaxPropertyLongs = 65536;

// Reads the properties of windows that may vanish at any time: every request
// runs under GDK's error trap, and a failed one reads as absent.
class Reader {
public:
  // The display must be an X11 one, which x11_reader checks first. The fields are initialised in
  // declaration order, and root_ needs x_, so keep x_ declared before it.
  explicit Reader(GdkDisplay* display)
      : gdk_(display), x_(gdk_x11_display_get_xdisplay(display)), root_(DefaultRootWindow(x_)) {}

  Window root() const { return root_; }

  Atom atom(const char* name) const { return gdk_x11_get_xatom_by_name_for_display(gdk_, name); }

  std::optional<Property> read(Window window, const char* name, Atom type) const {
    // Push and pop must stay paired, so both early returns come after the pop.
    gdk_x11_display_error_trap_push(gdk_);
    auto p = read_property(x_, window, atom(name), type, false, kMaxPropertyLongs);
    gdk_x11_display_error_trap_pop_ignored(gdk_);
    if (!p || !p->data) return std::nullopt;
    // For a property of another type the X server reports the actual type and hands over no items,
    // so a mismatch counts as absent.
    if (type != AnyPropertyType && p->type != type) return std::nullopt;
    return p;
  }

  // Format-32 items come back as longs, whatever their size on the wire.
  std::vector<unsigned long> longs(Window window, const char* name, Atom type) const {
    auto p = read(window, name, type);
    if (!p) return {};
    const auto items = p->longs();
    return {items.begin(), items.end()};
  }

  // The property's bytes as NUL-separated texts.
  std::vector<std::string> texts(Window window, const char* name, Atom type) const {
    auto p = read(window, name, type);
    if (!p || p->format != 8) return {};
    std::string_view all(reinterpret_cast<const char*>(p->data.get()), p->count);
    std::vector<std::string> out;
    // A closing NUL adds no empty text, but an inner one does: "a\0b\0" gives "a" and "b", while
    // "a\0\0b" gives "a", "" and "b".
    while (!all.empty()) {
      auto nul = all.find('\0');
      out.emplace_back(all.substr(0, nul));
      if (nul == std::string_view::npos) break;
      all.remove_prefix(nul + 1);
    }
    return out;
  }

private:
  GdkDisplay* gdk_;
  Display* x_;
  Window root_;
};

std::optional<Reader> x11_reader() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  return Reader(display);
}

bool contains(const std::vector<unsigned long>& atoms, Atom atom) {
  return std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
}

bool regular_window(const Reader& x, Window window) {
  auto types = x.longs(window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  // One accepted type in the list is enough: a window typed utility and normal passes, one typed
  // only dock does not.
  bool typed_regular = types.empty() || contains(types, x.atom("_NET_WM_WINDOW_TYPE_NORMAL")) ||
                       contains(types, x.atom("_NET_WM_WINDOW_TYPE_DIALOG"));
  auto state = x.longs(window, "_NET_WM_STATE", XA_ATOM);
  return typed_regular && !contains(state, x.atom("_NET_WM_STATE_SKIP_TASKBAR"));
}

InstalledApp installed_from(GDesktopAppInfo* info) {
  InstalledApp app;
  if (const char* path = g_desktop_app_info_get_filename(info)) app.path = path;
  // GIO owns this name, which follows the locale; the string read below is the raw Name key, a new
  // allocation that must be freed.
  if (const char* shown = g_app_info_get_name(G_APP_INFO(info)); shown && *shown) app.display_name = shown;
  if (glib::GFreePtr<char> name{g_desktop_app_info_get_string(info, "Name")}; name && *name) app.name = name.get();
  return app;
}

}  // namespace

// The result points into index_, and a rescan replaces the index, so use the entry before the next
// look_up. A first call cannot scan twice, since scanned_at_ then equals now. Later, a miss 3
// seconds after the last scan returns null, and one at 5 seconds or more scans and searches once
// more.
template <typename Find>
const glib::DesktopEntry* X11Workspace::look_up(Find&& find) {
  auto now = std::chrono::steady_clock::now();
  if (!index_) {
    index_ = glib::DesktopIndex::scan();
    scanned_at_ = now;
  }
  if (auto e = find(*index_)) return e;
  if (now - scanned_at_ < kRescanInterval) return nullptr;
  index_ = glib::DesktopIndex::scan();
  scanned_at_ = now;
  return find(*index_);
}

X11Workspace::Identity X11Workspace::identify(std::string_view gtk_id, std::string_view instance,
                                              std::string_view wm_class) {
  const glib::DesktopEntry* entry = nullptr;
  if (!gtk_id.empty()) entry = look_up([&](const glib::DesktopIndex& i) { return i.find(gtk_id); });
  // Runs only when the application id found nothing, so no entry is held across a second look_up
  // that may replace the index.
  if (!entry && (!instance.empty() || !wm_class.empty()))
    entry = look_up([&](const glib::DesktopIndex& i) { return i.match(instance, wm_class); });
  if (entry) return {entry->id, entry->display_name, entry->terminal};
  // Without a desktop file the raw texts serve as the id: class "Foo" with instance "foo" gives
  // "Foo". The application id comes last, and with all three empty the bundle id is empty too.
  if (!wm_class.empty()) return {std::string(wm_class), std::nullopt};
  if (!instance.empty()) return {std::string(instance), std::nullopt};
  return {std::string(gtk_id), std::nullopt};
}

// What a client window says about its owner.
struct detail::WindowFacts {
  std::string gtk_id, instance, wm_class;
  // Stays 0 when the window names no process.
  std::int32_t pid = 0;
  bool regular = true;
};

namespace {

using detail::WindowFacts;

WindowFacts facts_of(const Reader& x, Window window) {
  WindowFacts f;
  if (auto id = x.texts(window, "_GTK_APPLICATION_ID", AnyPropertyType); !id.empty()) f.gtk_id = id[0];
  // WM_CLASS holds the instance, then the class: "xterm\0XTerm\0" gives instance "xterm" and class
  // "XTerm".
  auto wm_class = x.texts(window, "WM_CLASS", XA_STRING);
  if (wm_class.size() > 0) f.instance = wm_class[0];
  if (wm_class.size() > 1) f.wm_class = wm_class[1];
  if (auto pid = x.longs(window, "_NET_WM_PID", XA_CARDINAL); !pid.empty())
    f.pid = static_cast<std::int32_t>(pid[0]);
  f.regular = regular_window(x, window);
  return f;
}

}  // namespace

RunningApp X11Workspace::describe(const WindowFacts& f, std::uint64_t window) {
  auto id = identify(f.gtk_id, f.instance, f.wm_class);
  return RunningApp{.pid = f.pid,
                    .bundle_id = std::move(id.bundle_id),
                    .name = std::move(id.name),
                    .regular = f.regular,
                    .window = window,
                    .terminal = id.terminal};
}

std::optional<RunningApp> X11Workspace::front_app() {
  auto x = x11_reader();
  if (!x) return std::nullopt;
  auto active = x->longs(x->root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  // A window manager may set the property to None when no window is active, so an existing
  // property is not enough.
  if (active.empty() || active[0] == None) return std::nullopt;
  return describe(facts_of(*x, active[0]), active[0]);
}

std::vector<RunningApp> X11Workspace::running_apps() {
  auto x = x11_reader();
  if (!x) return {};
  std::vector<RunningApp> apps;
  for (unsigned long window : x->longs(x->root(), "_NET_CLIENT_LIST", XA_WINDOW))
    apps.push_back(describe(facts_of(*x, window), window));
  return apps;
}

std::int32_t X11Workspace::own_pid() const { return static_cast<std::int32_t>(getpid()); }

std::optional<InstalledApp> X11Workspace::installed_app(std::string_view bundle_id) {
  // Checked before the text becomes part of a file name.
  if (!glib::is_desktop_file_id(bundle_id)) return std::nullopt;
  std::string file = std::string(bundle_id) + ".desktop";
  glib::GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new(file.c_str()));
  if (!info) return std::nullopt;
  return installed_from(info.get());
}

std::optional<std::string> X11Workspace::hardware_id() { return glib::read_machine_id(glib::kMachineIdPaths); }

bool X11Workspace::open_url(std::string_view url) { return glib::open_uri(std::string(url)).has_value(); }

}  // namespace desktop::x11
