#pragma once
// The user's raw input through XInput2 on the root window: left, middle and
// right presses and releases, key presses and releases, and scrolling (wheel
// buttons 4-7 and XI2 smooth-scroll valuators). Each listen opens a Display of
// its own on the calling thread and closes it when it ends.
//
// Raw events carry no position and warped pointers send no motion, so the
// pointer is asked at every button press and release, and at a key press or
// scroll whose position the listen's watch wants. The modifiers come
// from XKB's state, followed by its notices. A key event of the XTEST device is
// ours when the keys backend posted it (other XTest clients share the device).

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "desktop/input_source.hpp"

namespace desktop::x11 {

class X11Keys;

// The desktop's double-click rule, as GTK's settings give it.
struct ClickRule {
  std::chrono::milliseconds time{400};
  int distance = 5;  // X pixels
};

class X11Input final : public InputSource {
public:
  // `keys` (may be null) names our own posted keys; `scale` turns X pixels
  // into GDK logical pixels.
  X11Input(ClickRule clicks, int scale, X11Keys* keys);
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;
  ~X11Input() override;

  // An error when the display cannot be opened, lacks XInput 2 or XKB, or the
  // connection is lost while listening.
  std::expected<void, std::string> listen(const Sink& sink, const ListenWatch& watch) override;
  void stop() override;

private:
  ClickRule clicks_;
  int scale_;
  X11Keys* keys_;
  int stop_fd_;  // an eventfd: readable once stopped
  std::atomic<bool> stopped_{false};
};

}  // namespace desktop::x11
