/*
 * Keeps a flag saying whether the screen's tray selection has an owner, and reports when that
 * changes. The constructor reads the owner once; from then on a GDK event filter hands XFixes
 * notices to set(), which updates the flag and calls the watcher. Without an X11 display the flag
 * stays false, and without XFixes it stays as first read.
 */
#include "desktop/x11/x11_tray_selection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <string>
#include <utility>

namespace desktop::x11 {

namespace {

// The manager of _NET_SYSTEM_TRAY_S<screen>: read now, and followed through
// XFixes, which tells of every new owner and of the owner going away.
class X11TraySelection final : public TrayHosts {
public:
  X11TraySelection() {
    GdkDisplay* gdk = gdk_display_get_default();
    if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk);
    const int screen = DefaultScreen(display);
    selection_ = XInternAtom(display, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    int error_base = 0;
    if (XFixesQueryExtension(display, &fixes_event_base_, &error_base)) {
      display_ = display;
      // Asked for before the owner is read below, so a manager that comes or goes in between still
      // sends a notice.
      XFixesSelectSelectionInput(display, RootWindow(display, screen), selection_,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      gdk_window_add_filter(nullptr, filter, this);
    }
    tray_manager_ = XGetSelectionOwner(display, selection_) != None;
  }

  ~X11TraySelection() override {
    // display_ is set only where the filter was added; a filter left behind would run on a
    // destroyed object.
    if (display_) gdk_window_remove_filter(nullptr, filter, this);
  }

  bool present() const override { return tray_manager_; }

  // The current state is not reported here, only later changes.
  void watch(std::function<void(bool)> changed) override { changed_ = std::move(changed); }

private:
  static GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11TraySelection*>(data);
    const auto* event = static_cast<const XEvent*>(raw);
    // The server assigns the base at run time: with base 87, and XFixesSelectionNotify being 0,
    // type 87 matches.
    if (event->type == self->fixes_event_base_ + XFixesSelectionNotify) {
      const auto* notice = reinterpret_cast<const XFixesSelectionNotifyEvent*>(event);
      if (notice->selection == self->selection_) self->set(notice->owner != None);
    }
    return GDK_FILTER_CONTINUE;
  }

  void set(bool now) {
    // One manager directly replacing another gives true twice, so the watcher hears nothing.
    if (now == tray_manager_) return;
    tray_manager_ = now;
    if (changed_) changed_(now);
  }

  std::function<void(bool)> changed_;
  Display* display_ = nullptr;
  Atom selection_ = None;
  int fixes_event_base_ = 0;
  bool tray_manager_ = false;
};

}  // namespace

std::unique_ptr<TrayHosts> make_tray_selection() { return std::make_unique<X11TraySelection>(); }

}  // namespace desktop::x11
