#pragma once
// The clipboard thread's connection to the X server: its own display and
// unmapped window, the atoms it speaks, and waiting for an event while the
// others are handled and the counts asked meanwhile are answered. Used on the
// clipboard thread only.

#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/x11/x11_clipboard_count.hpp"
#include "desktop/x11/x11_clipboard_queue.hpp"
#include "desktop/x11/x11_display.hpp"

namespace desktop::x11 {

inline constexpr std::string_view kUtf8 = "UTF8_STRING";
inline constexpr std::string_view kPlainUtf8Mime = "text/plain;charset=utf-8";
inline constexpr std::string_view kPlainMime = "text/plain";

class ClipboardConnection {
public:
  // `dispatch` handles each event that no wait is for.
  ClipboardConnection(std::unique_ptr<TrappedDisplay> display, Window window, int fixes_event_base,
                      ClipboardQueue& queue, OwnerCount& count, std::function<void(const XEvent&)> dispatch);
  ClipboardConnection(const ClipboardConnection&) = delete;
  ClipboardConnection& operator=(const ClipboardConnection&) = delete;
  ~ClipboardConnection();

  Display* const d;
  const Window w;
  const int fixes_base;
  Atom clipboard, targets, timestamp, multiple, incr, utf8, text, atom_pair, manager, save_targets, time_property,
      save_property, plain_utf8_mime, plain_mime;

  // Where the owner is asked to put the next value.
  Atom reply_property() const { return reply_properties_[reply_index_]; }
  // The next read goes into another property than the one a late answer may still fill.
  void move_to_next_reply_property() { reply_index_ = (reply_index_ + 1) % kReplyProperties; }

  void drain_events();
  // A round trip: every event the server sent before it is counted after.
  void sync_and_drain();
  // Handles other events while waiting for one that `wanted` accepts. Counts
  // asked for meanwhile are answered here, so that a long read of a slow
  // owner does not hold them up.
  bool wait_for(const std::function<bool(const XEvent&)>& wanted, ClipboardClock::time_point deadline,
                XEvent& out);
  // Between tasks: a round trip, every event before it counted, then the answers.
  void answer_count_requests();
  // A server time stamp, from a zero-length append to our own window.
  Time server_time();
  bool is_owner_change(const XEvent& event) const;
  std::string atom_name(Atom atom);

private:
  // A value that comes too late may still land in the property it was asked
  // into, so the next read goes into another one of these.
  static constexpr int kReplyProperties = 8;

  std::unique_ptr<TrappedDisplay> display_;
  ClipboardQueue& queue_;
  OwnerCount& count_;
  std::function<void(const XEvent&)> dispatch_;
  std::array<Atom, kReplyProperties> reply_properties_{};
  int reply_index_ = 0;
};

}  // namespace desktop::x11
