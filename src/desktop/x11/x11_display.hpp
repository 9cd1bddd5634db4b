#pragma once
// What every Xlib backend shares: the display handle, the one error trap and
// property reading.

#include <X11/Xlib.h>

#include <atomic>
#include <climits>
#include <memory>
#include <optional>
#include <span>

#include "desktop/releaser.hpp"

namespace desktop::x11 {

struct DisplayCloser {
  void operator()(Display* d) const noexcept { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;
using XDataPtr = std::unique_ptr<unsigned char, Releaser<XFree>>;
using XStringPtr = std::unique_ptr<char, Releaser<XFree>>;

// A display of our own whose X errors are counted and dropped: a requestor
// window that went away, a key the server refuses. Xlib's error handler is
// process-wide, so one handler serves every such display and passes the
// errors of any other (GDK's) to the handler that was there before.
class TrappedDisplay {
public:
  // Takes `display` over; none stays none.
  explicit TrappedDisplay(Display* display);
  TrappedDisplay(const TrappedDisplay&) = delete;
  TrappedDisplay& operator=(const TrappedDisplay&) = delete;
  // Closes the display, then leaves the trap: errors while closing are trapped too.
  ~TrappedDisplay();

  Display* get() const { return display_; }
  explicit operator bool() const { return display_ != nullptr; }
  // Errors seen on this display so far.
  unsigned errors() const { return errors_.load(); }
  // A round trip, then whether an error arrived since `before`.
  bool failed_since(unsigned before) const;

private:
  Display* display_;
  std::atomic<unsigned> errors_{0};
};

// A window property as the server holds it.
struct Property {
  XDataPtr data;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;

  // Format-32 items come back as longs, whatever their size on the wire.
  std::span<const unsigned long> longs() const {
    if (format != 32 || !data) return {};
    return {reinterpret_cast<const unsigned long*>(data.get()), count};
  }
  std::span<const unsigned char> bytes() const {
    if (format != 8 || !data) return {};
    return {data.get(), count};
  }
};

// `window`'s property of `type` (any type by default), at most `max_longs`
// 32-bit units of it, deleted once read when `remove`; none when the window
// has no such property or the request fails.
std::optional<Property> read_property(Display* display, Window window, Atom property, Atom type = AnyPropertyType,
                                      bool remove = false, long max_longs = LONG_MAX / 4);

}  // namespace desktop::x11
