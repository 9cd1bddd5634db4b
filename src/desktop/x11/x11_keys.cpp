#include "desktop/x11/x11_keys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "desktop/x11/x11_display.hpp"

namespace desktop::x11 {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct KeyboardFreer {
  void operator()(XkbDescPtr kb) const noexcept { XkbFreeKeyboard(kb, 0, True); }
};
using KeyboardPtr = std::unique_ptr<XkbDescRec, KeyboardFreer>;

// Keysyms of Latin-1 are their code points; the rest of Unicode is offset.
KeySym keysym_of(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 | c;
}

}  // namespace

struct X11Keys::State {
  std::unique_ptr<TrappedDisplay> display;
  int scale = 1;
  std::mutex mutex;  // the Display, the cache and the pending list

  std::string cached_layout;
  bool cache_valid = false;
  std::map<KeySym, KeyCode> codes;  // the lowest key code of each first-level keysym

  struct Pending {
    KeyCode key;
    bool press;
    SteadyClock::time_point at;
  };
  std::deque<Pending> pending;

  std::string layout_id_locked() {
    Display* d = display->get();
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return {};
    std::string id;
    KeyboardPtr kb(XkbAllocKeyboard());
    if (kb && XkbGetNames(d, XkbSymbolsNameMask, kb.get()) == Success && kb->names && kb->names->symbols != None) {
      XStringPtr name(XGetAtomName(d, kb->names->symbols));
      if (name) id = name.get();
    }
    return id + "#" + std::to_string(state.group);
  }

  void rebuild(int group) {
    codes.clear();
    // Xlib loads its own copy of the keymap at its first key look-up: made
    // here, the first shortcut posted does not wait for it.
    XKeysymToKeycode(display->get(), XK_Control_L);
    KeyboardPtr kb(XkbGetMap(display->get(), XkbKeySymsMask | XkbKeyTypesMask, XkbUseCoreKbd));
    if (!kb) return;
    for (int code = kb->min_key_code; code <= kb->max_key_code; ++code) {
      const int groups = XkbKeyNumGroups(kb.get(), code);
      // A key without the active group has nothing to type in it.
      if (groups <= group || XkbKeyGroupWidth(kb.get(), code, group) < 1) continue;
      const KeySym sym = XkbKeySymEntry(kb.get(), code, 0, group);
      if (sym != NoSymbol) codes.try_emplace(sym, static_cast<KeyCode>(code));
    }
  }

  // The keys down now that hold one of these modifiers, by the server's
  // modifier map; Caps Lock and Num Lock are never among them.
  std::vector<KeyCode> keys_down_for(Modifiers wanted) {
    Display* d = display->get();
    unsigned mask = 0;
    if (wanted.shift) mask |= ShiftMask;
    if (wanted.control) mask |= ControlMask;
    if (wanted.alt) mask |= Mod1Mask;
    if (wanted.super) mask |= Mod4Mask;
    std::vector<KeyCode> down;
    char keymap[32] = {};
    XQueryKeymap(d, keymap);
    XModifierKeymap* map = XGetModifierMapping(d);
    if (!map) return down;
    for (int modifier = 0; modifier < 8; ++modifier) {
      if (!(mask & (1u << modifier))) continue;
      for (int i = 0; i < map->max_keypermod; ++i) {
        const unsigned code = map->modifiermap[modifier * map->max_keypermod + i];
        if (code == 0 || !(keymap[code / 8] & (1 << (code % 8)))) continue;
        if (std::find(down.begin(), down.end(), code) == down.end()) down.push_back(static_cast<KeyCode>(code));
      }
    }
    XFreeModifiermap(map);
    return down;
  }

  void forget_stale(SteadyClock::time_point now) {
    while (!pending.empty() && now - pending.front().at > kOwnInjectionWindow) pending.pop_front();
  }
};

std::expected<std::unique_ptr<X11Keys>, std::string> X11Keys::start(int scale) {
  auto state = std::make_unique<State>();
  state->scale = scale < 1 ? 1 : scale;
  int major = XkbMajorVersion, minor = XkbMinorVersion, reason = 0;
  state->display =
      std::make_unique<TrappedDisplay>(XkbOpenDisplay(nullptr, nullptr, nullptr, &major, &minor, &reason));
  if (!*state->display)
    return std::unexpected("cannot open the display with XKB (reason " + std::to_string(reason) + ")");
  int event = 0, error = 0;
  if (!XTestQueryExtension(state->display->get(), &event, &error, &major, &minor))
    return std::unexpected("the display has no XTest");
  return std::unique_ptr<X11Keys>(new X11Keys(std::move(state)));
}

X11Keys::X11Keys(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Keys::~X11Keys() = default;

std::string X11Keys::layout_id() {
  std::lock_guard lock(state_->mutex);
  return state_->layout_id_locked();
}

std::optional<KeyCode> X11Keys::key_code(char32_t character) {
  std::lock_guard lock(state_->mutex);
  const std::string id = state_->layout_id_locked();
  if (!state_->cache_valid || id != state_->cached_layout) {
    XkbStateRec xkb{};
    const int group = XkbGetState(state_->display->get(), XkbUseCoreKbd, &xkb) == Success ? xkb.group : 0;
    state_->rebuild(group);
    state_->cached_layout = id;
    state_->cache_valid = true;
  }
  const auto found = state_->codes.find(keysym_of(character));
  if (found == state_->codes.end()) return std::nullopt;
  return found->second;
}

std::expected<Modifiers, std::string> X11Keys::held_modifiers() {
  std::lock_guard lock(state_->mutex);
  XkbStateRec xkb{};
  if (XkbGetState(state_->display->get(), XkbUseCoreKbd, &xkb) != Success)
    return std::unexpected("cannot read the keyboard state");
  // Locked modifiers (Caps Lock, Num Lock) are left out: only what is held down.
  const unsigned mods = xkb.base_mods | xkb.latched_mods;
  return Modifiers{.shift = (mods & ShiftMask) != 0,
                   .control = (mods & ControlMask) != 0,
                   .alt = (mods & Mod1Mask) != 0,
                   .super = (mods & Mod4Mask) != 0};
}

std::expected<Point, std::string> X11Keys::pointer() {
  std::lock_guard lock(state_->mutex);
  Display* d = state_->display->get();
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask))
    return std::unexpected("the pointer is on another screen");
  return Point{static_cast<double>(root_x) / state_->scale, static_cast<double>(root_y) / state_->scale};
}

std::expected<void, std::string> X11Keys::post_command_key(KeyCode key, Modifiers clear) {
  std::lock_guard lock(state_->mutex);
  Display* d = state_->display->get();
  if (key < 8 || key > 255) return std::unexpected("key code " + std::to_string(key) + " is out of range");
  const KeyCode control = XKeysymToKeycode(d, XK_Control_L);
  if (control == 0) return std::unexpected("the keymap has no Control key");

  // As xdotool's --clearmodifiers: the keys held for these modifiers go up
  // around the shortcut and down again after, read from the keys that are
  // down now rather than from what the caller saw a moment ago.
  const std::vector<KeyCode> held = state_->keys_down_for(clear);
  std::vector<std::pair<KeyCode, bool>> steps;
  for (const KeyCode code : held) steps.emplace_back(code, false);
  steps.insert(steps.end(), {{control, true}, {key, true}, {key, false}, {control, false}});
  for (auto code = held.rbegin(); code != held.rend(); ++code) steps.emplace_back(*code, true);

  const auto now = SteadyClock::now();
  state_->forget_stale(now);
  const unsigned before = state_->display->errors();
  for (const auto& [code, press] : steps) {
    // Recorded first: the listener may see the event before this call returns.
    state_->pending.push_back({code, press, now});
    XTestFakeKeyEvent(d, code, press ? True : False, CurrentTime);
  }
  if (state_->display->failed_since(before)) {
    // Let Control go even when the key was refused, so it does not stay down.
    XTestFakeKeyEvent(d, control, False, CurrentTime);
    XSync(d, False);
    return std::unexpected("the X server refused the posted keys");
  }
  return {};
}

std::expected<bool, std::string> X11Keys::keyboard_grabbed_elsewhere() {
  std::lock_guard lock(state_->mutex);
  Display* d = state_->display->get();
  const int result = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (result == GrabSuccess) {
    XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
    return false;
  }
  if (result == AlreadyGrabbed || result == GrabFrozen) return true;
  return std::unexpected("cannot test the keyboard grab (" + std::to_string(result) + ")");
}

std::expected<bool, std::string> X11Keys::keyboard_focus_exists() {
  std::lock_guard lock(state_->mutex);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(state_->display->get(), &focus, &revert);
  return focus != None && focus != PointerRoot;
}

bool X11Keys::take_own_injection(KeyCode key, bool press, SteadyClock::time_point seen) {
  std::lock_guard lock(state_->mutex);
  state_->forget_stale(SteadyClock::now());
  for (auto it = state_->pending.begin(); it != state_->pending.end(); ++it) {
    if (it->key != key || it->press != press) continue;
    if (it->at > seen || seen - it->at > kOwnInjectionWindow) continue;
    state_->pending.erase(it);
    return true;
  }
  return false;
}

}  // namespace desktop::x11
