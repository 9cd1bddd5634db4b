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
  // A key press or a scroll has it only when the listen's watch wants it.
  Point position{};
  int button = 0;  // 1 left, 2 middle, 3 right; 0 unless a button event
  // Presses of this button in a row, each within the desktop's double-click
  // time and distance of the one before (1 for a single press); a release
  // carries the count of its press. 0 unless a button event.
  int clicks = 0;
  KeyCode key = 0;        // 0 unless a key event
  Modifiers modifiers{};  // held just before this event
  // The key is a modifier itself (Shift, Control, Caps Lock...): pressing one
  // changes what is held, it types nothing.
  bool modifier_key = false;
  bool injected = false;  // posted by this program through Keys::post_command_key

  bool operator==(const InputEvent&) const = default;
};

// What a listen tells its caller besides the events, on the listening thread.
// Either may be left empty.
struct ListenWatch {
  // Once the source is open and the first event could come.
  std::function<void()> listening;
  // Asked as events arrive (never while none do); false ends the listen
  // without an error.
  std::function<bool()> still_wanted;
  // Asked for each key press and scroll, before the pointer is read for it
  // (a round trip to the X server on every keystroke otherwise); false leaves
  // its position empty. Unset, every one gets its position.
  std::function<bool(const InputEvent&)> wants_position;

  void now_listening() const {
    if (listening) listening();
  }
  bool wanted() const { return !still_wanted || still_wanted(); }
  bool position_wanted(const InputEvent& event) const { return !wants_position || wants_position(event); }
};

class InputSource {
public:
  using Sink = std::function<void(const InputEvent&)>;

  virtual ~InputSource() = default;

  // Runs on the calling thread (the tap thread), handing every event to `sink`
  // on it, in order, until stop(); the sink must return quickly. Answers an
  // error when the source cannot open or goes away; the caller may listen again.
  virtual std::expected<void, std::string> listen(const Sink& sink, const ListenWatch& watch) = 0;
  std::expected<void, std::string> listen(const Sink& sink) { return listen(sink, ListenWatch{}); }

  // Ends a running listen, and every later one at once. Any thread.
  virtual void stop() = 0;
};

}  // namespace desktop
