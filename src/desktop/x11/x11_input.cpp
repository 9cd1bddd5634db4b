#include "desktop/x11/x11_input.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "desktop/x11/x11_keys.hpp"

// X.h names its event types as macros; the layer's own names win here.
#undef KeyPress
#undef KeyRelease
#undef ButtonPress
#undef ButtonRelease

namespace desktop::x11 {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Xlib's IO error handler is process-wide, and GDK's ends the process. A lost
// connection of ours is only noted, so that the listen can answer it; any
// other display goes on to the handler that was there before.
std::mutex g_io_mutex;
std::set<Display*> g_ours;
XIOErrorHandler g_previous_io = nullptr;

int on_io_error(Display* display) {
  {
    std::lock_guard lock(g_io_mutex);
    if (g_ours.contains(display)) return 0;
  }
  return g_previous_io ? g_previous_io(display) : 0;
}

void on_io_exit(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

// One listen's connection, closed with it.
class Connection {
public:
  Connection() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    std::lock_guard lock(g_io_mutex);
    static std::once_flag installed;
    std::call_once(installed, [] { g_previous_io = XSetIOErrorHandler(on_io_error); });
    g_ours.insert(display_);
    XSetIOErrorExitHandler(display_, on_io_exit, &lost_);
  }
  ~Connection() {
    if (!display_) return;
    // A lost display does no more I/O: Xlib marked it broken.
    XCloseDisplay(display_);
    std::lock_guard lock(g_io_mutex);
    g_ours.erase(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  bool lost() const { return lost_.load(); }

private:
  Display* display_ = nullptr;
  std::atomic<bool> lost_{false};
};

Modifiers modifiers_of(unsigned mods) {
  return Modifiers{.shift = (mods & ShiftMask) != 0,
                   .control = (mods & ControlMask) != 0,
                   .alt = (mods & Mod1Mask) != 0,
                   .super = (mods & Mod4Mask) != 0};
}

// What one listen knows of the devices and the keyboard.
struct Session {
  Display* display = nullptr;
  Window root = 0;
  int opcode = 0;
  int xkb_event = 0;
  ClickRule clicks;
  int scale = 1;
  X11Keys* keys = nullptr;

  std::set<int> xtest;                     // the XTEST slave devices
  std::map<int, std::set<int>> scrolling;  // device -> its scroll valuators
  std::set<KeyCode> modifier_keys;
  unsigned mods = 0;  // held (base and latched), as XKB last said

  struct Press {
    Time at = 0;
    int x = 0, y = 0;
    int count = 0;
  };
  std::array<Press, 4> presses{};  // by button 1-3

  void read_devices() {
    xtest.clear();
    scrolling.clear();
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
      const XIDeviceInfo& device = devices[i];
      if ((device.use == XISlaveKeyboard || device.use == XISlavePointer) && device.name &&
          std::strstr(device.name, "XTEST"))
        xtest.insert(device.deviceid);
      for (int c = 0; c < device.num_classes; ++c)
        if (device.classes[c]->type == XIScrollClass)
          scrolling[device.deviceid].insert(reinterpret_cast<XIScrollClassInfo*>(device.classes[c])->number);
    }
    if (devices) XIFreeDeviceInfo(devices);
  }

  void read_modifier_keys() {
    modifier_keys.clear();
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return;
    for (int i = 0; i < 8 * map->max_keypermod; ++i)
      if (map->modifiermap[i] != 0) modifier_keys.insert(map->modifiermap[i]);
    XFreeModifiermap(map);
  }

  Point pointer() const {
    Window root_back = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned mask = 0;
    XQueryPointer(display, root, &root_back, &child, &root_x, &root_y, &win_x, &win_y, &mask);
    return Point{static_cast<double>(root_x) / scale, static_cast<double>(root_y) / scale};
  }

  bool scrolls(const XIRawEvent& raw) const {
    for (const int device : {raw.sourceid, raw.deviceid}) {
      const auto found = scrolling.find(device);
      if (found == scrolling.end()) continue;
      for (const int valuator : found->second)
        if (valuator < raw.valuators.mask_len * 8 && XIMaskIsSet(raw.valuators.mask, valuator)) return true;
    }
    return false;
  }

  // A raw event as the sink sees it, or none for what it never sees.
  std::optional<InputEvent> event_of(const XIRawEvent& raw, const ListenWatch& watch) {
    const auto now = SteadyClock::now();
    // Each pointer read is a round trip to the server: only where it is wanted.
    const auto located = [&](InputEvent event) {
      if (watch.position_wanted(event)) event.position = pointer();
      return event;
    };
    switch (raw.evtype) {
      case XI_RawButtonPress:
      case XI_RawButtonRelease: {
        const int button = raw.detail;
        if (button >= 4 && button <= 7) {
          // A smooth-scrolling device also says it as motion: count that one.
          if (raw.evtype == XI_RawButtonRelease || (raw.flags & XIPointerEmulated)) return std::nullopt;
          return located(InputEvent{.kind = InputKind::Scroll, .at = now});
        }
        if (button < 1 || button > 3) return std::nullopt;
        Window root_back = 0, child = 0;
        int x = 0, y = 0, win_x = 0, win_y = 0;
        unsigned mask = 0;
        XQueryPointer(display, root, &root_back, &child, &x, &y, &win_x, &win_y, &mask);
        Press& last = presses[button];
        const bool press = raw.evtype == XI_RawButtonPress;
        if (press) {
          const bool again = last.count > 0 && raw.time - last.at <= static_cast<Time>(clicks.time.count()) &&
                             std::abs(x - last.x) <= clicks.distance && std::abs(y - last.y) <= clicks.distance;
          last = Press{raw.time, x, y, again ? last.count + 1 : 1};
        }
        return InputEvent{.kind = press ? InputKind::ButtonPress : InputKind::ButtonRelease,
                          .at = now,
                          .position = {static_cast<double>(x) / scale, static_cast<double>(y) / scale},
                          .button = button,
                          .clicks = last.count,
                          .modifiers = modifiers_of(mods)};
      }
      case XI_RawKeyPress:
      case XI_RawKeyRelease: {
        const bool press = raw.evtype == XI_RawKeyPress;
        const auto key = static_cast<KeyCode>(raw.detail);
        const bool ours = keys && xtest.contains(raw.sourceid) && keys->take_own_injection(key, press, now);
        const InputEvent event{.kind = press ? InputKind::KeyPress : InputKind::KeyRelease,
                               .at = now,
                               .key = key,
                               .modifiers = modifiers_of(mods),
                               .modifier_key = modifier_keys.contains(key),
                               .injected = ours};
        return press ? located(event) : event;
      }
      case XI_RawMotion:
        if (!scrolls(raw)) return std::nullopt;
        return located(InputEvent{.kind = InputKind::Scroll, .at = now});
      default: return std::nullopt;
    }
  }
};

}  // namespace

X11Input::X11Input(ClickRule clicks, int scale, X11Keys* keys)
    : clicks_(clicks), scale_(scale < 1 ? 1 : scale), keys_(keys), stop_fd_(eventfd(0, EFD_CLOEXEC)) {}

X11Input::~X11Input() {
  if (stop_fd_ >= 0) close(stop_fd_);
}

void X11Input::stop() {
  stopped_.store(true);
  const std::uint64_t one = 1;
  if (stop_fd_ >= 0) (void)!write(stop_fd_, &one, sizeof one);
}

std::expected<void, std::string> X11Input::listen(const Sink& sink, const ListenWatch& watch) {
  if (stopped_.load()) return {};
  Connection connection;
  Display* d = connection.get();
  if (!d) return std::unexpected("cannot open the display");
  Session s;
  s.display = d;
  s.root = DefaultRootWindow(d);
  s.clicks = clicks_;
  s.scale = scale_;
  s.keys = keys_;

  int event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &s.opcode, &event, &error))
    return std::unexpected("the display has no XInput");
  int major = 2, minor = 2;
  if (XIQueryVersion(d, &major, &minor) != Success || major < 2)
    return std::unexpected("the display has no XInput 2");
  int xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion, opcode = 0;
  if (!XkbQueryExtension(d, &opcode, &s.xkb_event, &xkb_error, &xkb_major, &xkb_minor))
    return std::unexpected("the display has no XKB");
  XkbSelectEventDetails(d, XkbUseCoreKbd, XkbStateNotify, XkbModifierStateMask, XkbModifierStateMask);
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) s.mods = state.base_mods | state.latched_mods;
  s.read_devices();
  s.read_modifier_keys();

  // Raw events from the master devices (each once, with its slave as the
  // source); device changes from all of them.
  std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> raw_bits{}, device_bits{};
  for (const int type : {XI_RawButtonPress, XI_RawButtonRelease, XI_RawKeyPress, XI_RawKeyRelease, XI_RawMotion})
    XISetMask(raw_bits.data(), type);
  XISetMask(device_bits.data(), XI_HierarchyChanged);
  XISetMask(device_bits.data(), XI_DeviceChanged);
  XIEventMask masks[] = {
      {XIAllMasterDevices, static_cast<int>(raw_bits.size()), raw_bits.data()},
      {XIAllDevices, static_cast<int>(device_bits.size()), device_bits.data()},
  };
  XISelectEvents(d, s.root, masks, 2);
  XSync(d, False);
  if (connection.lost()) return std::unexpected("the X connection was lost");

  watch.now_listening();
  const int x_fd = ConnectionNumber(d);
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == s.xkb_event) {
        const auto* xkb = reinterpret_cast<const XkbEvent*>(&ev);
        if (xkb->any.xkb_type == XkbStateNotify) s.mods = xkb->state.base_mods | xkb->state.latched_mods;
        continue;
      }
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        s.read_modifier_keys();
        continue;
      }
      XGenericEventCookie* cookie = &ev.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != s.opcode || !XGetEventData(d, cookie)) continue;
      if (cookie->evtype == XI_HierarchyChanged || cookie->evtype == XI_DeviceChanged) {
        s.read_devices();
      } else if (const auto input = s.event_of(*static_cast<const XIRawEvent*>(cookie->data), watch)) {
        sink(*input);
      }
      XFreeEventData(d, cookie);
    }
    if (connection.lost()) return std::unexpected("the X connection was lost");
    if (!watch.wanted()) return {};

    pollfd fds[] = {{x_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("cannot wait for the X connection");
    }
    if (fds[1].revents & POLLIN) return {};
    // A hung-up socket is read once more, so that Xlib sees the end itself.
    if (fds[0].revents & (POLLERR | POLLNVAL)) return std::unexpected("the X connection was lost");
    if ((fds[0].revents & POLLHUP) && XPending(d) == 0) return std::unexpected("the X connection was lost");
  }
}

}  // namespace desktop::x11
