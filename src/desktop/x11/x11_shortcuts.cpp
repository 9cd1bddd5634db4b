#include "desktop/x11/x11_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <array>
#include <chrono>

namespace desktop::x11 {

namespace {

constexpr unsigned kModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

Display* display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// The lock modifiers a grab must also cover, or the shortcut is dead while
// NumLock or CapsLock is on.
std::array<unsigned, 4> lock_variants(Display* dpy) {
  unsigned num = XkbKeysymToModifiers(dpy, XK_Num_Lock);
  if (!num) num = Mod2Mask;
  return {0U, LockMask, num, LockMask | num};
}

}  // namespace

struct X11Shortcuts::Grab {
  static GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcuts*>(data);
    auto* ev = static_cast<XEvent*>(raw);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    if (ev->xkey.window != DefaultRootWindow(ev->xkey.display)) return GDK_FILTER_CONTINUE;
    const unsigned code = ev->xkey.keycode;
    std::pair<unsigned, unsigned> key{code, ev->xkey.state & kModifierMask};
    if (ev->type == KeyRelease) {
      // The modifiers may be let go first: the release belongs to the press of its key.
      auto down = self->down_.find(code);
      if (down == self->down_.end()) return GDK_FILTER_CONTINUE;
      key = down->second;
      self->let_go(down);
    }
    auto it = self->grabs_.find(key);
    if (it == self->grabs_.end()) return GDK_FILTER_CONTINUE;
    if (ev->type == KeyPress) {
      // A key still held repeats as presses: one hold is one press, or a held
      // Fix shortcut would run again on whatever the first run left behind.
      if (self->down_.contains(code)) return GDK_FILTER_REMOVE;
      self->down_[code] = key;
      set_shortcut_keys_held(self->down_.size(), std::chrono::steady_clock::now());
    }
    // Copied: the handler may release its own shortcut.
    auto event = it->second;
    event(ev->type == KeyPress ? ShortcutState::Pressed : ShortcutState::Released);
    return GDK_FILTER_REMOVE;
  }

  // A menu the press opened takes the keyboard from the key's own grab, so the
  // release comes to that menu's window: seen here, on any window of ours.
  static GdkFilterReturn any_release(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcuts*>(data);
    auto* ev = static_cast<XEvent*>(raw);
    if (ev->type != KeyRelease || ev->xkey.window == DefaultRootWindow(ev->xkey.display))
      return GDK_FILTER_CONTINUE;
    auto down = self->down_.find(ev->xkey.keycode);
    if (down == self->down_.end()) return GDK_FILTER_CONTINUE;
    auto it = self->grabs_.find(down->second);
    self->let_go(down);
    if (it != self->grabs_.end()) {
      auto event = it->second;
      event(ShortcutState::Released);
    }
    // The window it came to still gets it: a menu closes on its own keys.
    return GDK_FILTER_CONTINUE;
  }
};

void X11Shortcuts::let_go(std::map<unsigned, std::pair<unsigned, unsigned>>::iterator down) {
  down_.erase(down);
  set_shortcut_keys_held(down_.size(), std::chrono::steady_clock::now());
}

X11Shortcuts::X11Shortcuts() {
  // Held keys repeat as presses only, not as release-press pairs.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(display(), True, &supported);
}

X11Shortcuts::~X11Shortcuts() {
  if (!filtering_) return;
  gdk_window_remove_filter(gdk_get_default_root_window(), &Grab::filter, this);
  gdk_window_remove_filter(nullptr, &Grab::any_release, this);
  set_shortcut_keys_held(0, std::chrono::steady_clock::now());
}

std::expected<void, std::string> X11Shortcuts::grab(const Accelerator& accelerator,
                                                    std::function<void(ShortcutState)> event) {
  Display* dpy = display();
  const KeyCode code = XKeysymToKeycode(dpy, accelerator.keysym);
  if (!code) return std::unexpected("the key of " + accelerator.name + " is not on this keyboard");
  const auto key = std::pair<unsigned, unsigned>{code, accelerator.modifiers};
  if (grabs_.contains(key)) return std::unexpected("the shortcut " + accelerator.name + " is already registered");
  const Window root = DefaultRootWindow(dpy);
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  for (unsigned lock : lock_variants(dpy))
    XGrabKey(dpy, code, accelerator.modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  if (gdk_x11_display_error_trap_pop(gdk) != 0) {
    // Another client holds one of the variants: take none of them.
    gdk_x11_display_error_trap_push(gdk);
    for (unsigned lock : lock_variants(dpy)) XUngrabKey(dpy, code, accelerator.modifiers | lock, root);
    gdk_x11_display_error_trap_pop_ignored(gdk);
    return std::unexpected("the shortcut " + accelerator.name + " is taken by another program");
  }
  if (!filtering_) {
    // GDK hands the root window's events only to that window's filters.
    // A grab's events come whatever the root window's event mask is.
    gdk_window_add_filter(gdk_get_default_root_window(), &Grab::filter, this);
    gdk_window_add_filter(nullptr, &Grab::any_release, this);
    filtering_ = true;
  }
  grabs_[key] = std::move(event);
  return {};
}

void X11Shortcuts::release(const Accelerator& accelerator) {
  Display* dpy = display();
  const KeyCode code = XKeysymToKeycode(dpy, accelerator.keysym);
  const std::pair<unsigned, unsigned> key{code, accelerator.modifiers};
  if (!code || !grabs_.erase(key)) return;
  std::erase_if(down_, [&](const auto& held) { return held.second == key; });
  set_shortcut_keys_held(down_.size(), std::chrono::steady_clock::now());
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  for (unsigned lock : lock_variants(dpy))
    XUngrabKey(dpy, code, accelerator.modifiers | lock, DefaultRootWindow(dpy));
  XSync(dpy, False);
  gdk_x11_display_error_trap_pop_ignored(gdk);
}

}  // namespace desktop::x11
