#pragma once
// The user's raw mouse and keyboard input in every application, for the event
// tap: observed only, never changed or swallowed.

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "desktop/keys.hpp"

namespace desktop {

enum class InputKind {
  ButtonPress,
  ButtonRelease,
  KeyPress,
  KeyRelease,
  Motion,
  Scroll,  // a wheel step or smooth scroll; never reported as a button
};

struct InputEvent {
  InputKind kind = InputKind::Motion;
  // When it arrived, on the Clock's steady timeline. Raw input carries no
  // click count, so multi-clicks are told apart by these times and positions.
  std::chrono::steady_clock::time_point at{};
  // The pointer when the event arrived: raw events have no position of their
  // own, and warped pointers send no motion, so drags are measured by these.
  Point position{};
  int button = 0;  // 1 left, 2 middle, 3 right; 0 unless a button event
  KeyCode key = 0;  // 0 unless a key event
  Modifiers modifiers{};  // held just before this event
  bool injected = false;  // posted by this program through Keys::post_shortcut

  bool operator==(const InputEvent&) const = default;
};

class InputSource {
public:
  using Sink = std::function<void(const InputEvent&)>;

  virtual ~InputSource() = default;

  // Runs on the calling thread (the tap thread), handing every event to `sink`
  // on it, in order, until stop(); the sink must return quickly. Answers an
  // error when the source cannot open or goes away; the caller may listen again.
  virtual std::expected<void, std::string> listen(const Sink& sink) = 0;

  // Ends a running listen, and every later one at once. Any thread.
  virtual void stop() = 0;
};

}  // namespace desktop
