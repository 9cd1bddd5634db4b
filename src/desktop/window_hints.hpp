#pragma once
// What the window system is told about one of our own windows beyond GTK's
// portable calls, and where its keyboard is. Main thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace desktop {

// The frame a window manager puts around a window, logical pixels.
struct Insets {
  double left = 0, right = 0, top = 0, bottom = 0;
  bool operator==(const Insets&) const = default;
};

class WindowHints {
public:
  virtual ~WindowHints() = default;
  // Whether the window system takes the no-focus settings GTK keeps for the
  // window (no input hint, no user time on map), so that it never focuses the
  // window nor activates the program; an error says why not.
  virtual std::expected<void, std::string> takes_focus_hints(GtkWindow* window) = 0;

  // The window the window manager calls active, else the one with the
  // keyboard; 0 for none.
  virtual std::uint64_t active_window() = 0;
  // Whether the keyboard, or the window manager's active window, is on
  // `window`; also while the window manager names no window active after
  // the keyboard left it.
  virtual bool holds_keyboard(GtkWindow* window) = 0;
  // Asks the window manager to focus `window`, for the user's press at `time`.
  virtual std::expected<void, std::string> take_keyboard(GtkWindow* window, std::uint32_t time) = 0;
  // The window system's clock now, read through `window` (realized): a grab
  // stamped with it ignores a press the user made just before.
  virtual std::uint32_t server_time(GtkWindow* window) = 0;
  // Asks the window manager to activate another window, as a pager would;
  // where none manages windows, moves the keyboard there directly.
  virtual std::expected<void, std::string> give_keyboard(std::uint64_t window) = 0;

  // Asks the window manager what frame it would put around `window`
  // (realized), shown or not: it answers later, through frame_extents.
  virtual void ask_frame_extents(GtkWindow* window) = 0;
  // The frame around `window` as the window manager last said; none before
  // it said, or where no window manager frames windows.
  virtual std::optional<Insets> frame_extents(GtkWindow* window) = 0;
};

}  // namespace desktop
