#pragma once
// What the window system is told about one of our own windows beyond GTK's
// portable calls. Main thread.

#include <expected>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace desktop {

class WindowHints {
public:
  virtual ~WindowHints() = default;
  // Whether the window system takes the no-focus settings GTK keeps for the
  // window (no input hint, no user time on map), so that it never focuses the
  // window nor activates the program; an error says why not.
  virtual std::expected<void, std::string> takes_focus_hints(GtkWindow* window) = 0;
};

}  // namespace desktop
