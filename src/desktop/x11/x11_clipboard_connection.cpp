/*
 * Wraps the Xlib calls the clipboard thread needs: atoms, event draining, round trips and waiting
 * for one particular event. Events nobody waits for go to the dispatch callback, which moves the
 * owner count. The rule kept throughout is that a count request is answered only after a sync made
 * since it was taken, with the events before that sync dispatched.
 */
#include "desktop/x11/x11_clipboard_connection.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <utility>

namespace desktop::x11 {

using std::chrono::milliseconds;

// d is read from the pointer before display_ takes it over, which relies on d being declared
// first. Nothing may be dispatched in here, since the callback's owner is still under
// construction.
ClipboardConnection::ClipboardConnection(std::unique_ptr<TrappedDisplay> display, Window window,
                                         int fixes_event_base, ClipboardQueue& queue, OwnerCount& count,
                                         std::function<void(const XEvent&)> dispatch)
    : d(display->get()),
      w(window),
      fixes_base(fixes_event_base),
      display_(std::move(display)),
      queue_(queue),
      count_(count),
      dispatch_(std::move(dispatch)) {
  // False creates an atom that does not exist yet.
  auto intern = [&](const char* name) { return XInternAtom(d, name, False); };
  clipboard = intern("CLIPBOARD");
  targets = intern("TARGETS");
  timestamp = intern("TIMESTAMP");
  multiple = intern("MULTIPLE");
  incr = intern("INCR");
  utf8 = intern("UTF8_STRING");
  text = intern("TEXT");
  atom_pair = intern("ATOM_PAIR");
  manager = intern("CLIPBOARD_MANAGER");
  save_targets = intern("SAVE_TARGETS");
  for (int i = 0; i < kReplyProperties; ++i)
    reply_properties_[i] = intern(("ORTAVO_CLIPBOARD_" + std::to_string(i)).c_str());
  time_property = intern("ORTAVO_TIME");
  save_property = intern("ORTAVO_SAVE_TARGETS");
  // Passing data() as a C string works only because these views cover whole literals, which end in
  // a null byte.
  plain_utf8_mime = intern(kPlainUtf8Mime.data());
  plain_mime = intern(kPlainMime.data());
}

// The window goes before the display it lives on.
ClipboardConnection::~ClipboardConnection() { XDestroyWindow(d, w); }

void ClipboardConnection::drain_events() {
  while (XPending(d)) {
    XEvent event;
    XNextEvent(d, &event);
    dispatch_(event);
  }
}

void ClipboardConnection::sync_and_drain() {
  // False leaves the events queued for the drain; True would discard them and lose owner changes.
  XSync(d, False);
  drain_events();
}

// Requests taken in one pass are held in `syncing` while XSync runs, the events it brought are
// dispatched on the next pass, and only then are the answers given. The accepted event is left to
// the caller, undispatched.
bool ClipboardConnection::wait_for(const std::function<bool(const XEvent&)>& wanted,
                                   ClipboardClock::time_point deadline, XEvent& out) {
  XFlush(d);
  CountRequests syncing;
  for (;;) {
    while (XPending(d)) {
      XNextEvent(d, &out);
      if (wanted(out)) {
        // Events after this one are not counted yet: those asking wait for the next sync.
        queue_.give_back(std::move(syncing));
        return true;
      }
      dispatch_(out);
    }
    // Every event up to the sync is counted now.
    count_.answer(syncing);
    if (queue_.take_count_requests(syncing)) {
      XSync(d, False);
      continue;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - ClipboardClock::now()).count();
    // Checked only once the event queue is empty, so an event that has already arrived is accepted
    // even past the deadline. Fractions are cut off: 0.9 ms left counts as 0.
    if (left <= 0) return false;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {queue_.wake_fd(), POLLIN, 0}};
    poll(fds, 2, static_cast<int>(left));
    // The loop goes through its tasks after each one anyway, so the wake-up can go.
    if (fds[1].revents & POLLIN) queue_.drain_wake();
  }
}

void ClipboardConnection::answer_count_requests() {
  CountRequests asked;
  // Taken before the sync: a request that comes in during it waits for the next round instead of
  // getting a count that may be too old.
  if (!queue_.take_count_requests(asked)) return;
  sync_and_drain();
  count_.answer(asked);
}

Time ClipboardConnection::server_time() {
  // Appending nothing leaves the value as it is but still brings a PropertyNotify carrying the
  // server's time. If none comes within two seconds, CurrentTime is the fallback.
  XChangeProperty(d, w, time_property, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  auto is_ours = [&](const XEvent& e) {
    return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == time_property;
  };
  if (wait_for(is_ours, ClipboardClock::now() + std::chrono::seconds(2), event)) return event.xproperty.time;
  return CurrentTime;
}

bool ClipboardConnection::is_owner_change(const XEvent& event) const {
  return event.type == fixes_base + XFixesSelectionNotify;
}

std::string ClipboardConnection::atom_name(Atom atom) {
  // An atom without a name gives an empty string, which snapshot() skips.
  XStringPtr name(XGetAtomName(d, atom));
  return name ? std::string(name.get()) : std::string();
}

}  // namespace desktop::x11
