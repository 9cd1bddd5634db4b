/*
 * Runs the clipboard on a single thread and makes it callable from others. Public methods queue a
 * closure and wait for its result; the thread's loop handles X events, count requests, tasks and
 * timers in turn, then sleeps in poll until the X socket, the wake-up descriptor or a timeout ends
 * the wait. start() sets up the display, window and event selection before the thread exists, and
 * from then on only that thread uses the display. The destructor queues the closing flag as the
 * last task.
 */
#include "desktop/x11/x11_clipboard.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <system_error>

#include "desktop/glib/thread_spawner.hpp"
#include "desktop/x11/x11_clipboard_connection.hpp"
#include "desktop/x11/x11_clipboard_count.hpp"
#include "desktop/x11/x11_clipboard_queue.hpp"
#include "desktop/x11/x11_clipboard_reader.hpp"
#include "desktop/x11/x11_clipboard_server.hpp"

namespace desktop::x11 {

// The parts, and the loop of the clipboard thread that drives them. Only the
// queue and the count are touched from other threads.
struct X11Clipboard::State {
  State(std::unique_ptr<TrappedDisplay> display, Window window, int fixes_event_base)
      : x(std::move(display), window, fixes_event_base, queue, count, [this](const XEvent& e) { dispatch(e); }) {}

  // Declaration order matters: x keeps references to queue and count, and server and reader to x,
  // so each is built after what it uses and destroyed before it.
  ClipboardQueue queue;
  OwnerCount count;
  ClipboardConnection x;
  ClipboardServer server{x, count};
  ClipboardReader reader{x, count, server};
  bool closing = false;  // the clipboard thread's: ends once the timers have run

  void run() {
    glib::name_this_thread("ortavo-clipboard");
    Display* d = x.d;
    for (;;) {
      XFlush(d);
      x.drain_events();
      x.answer_count_requests();
      queue.run_tasks();
      // Timers run after the tasks, so one that a task has just added is already part of this
      // wait.
      const int next_timer_ms = queue.run_timers();
      // A paste's restore still due runs first, at its time: what is handed
      // over is then the user's clipboard, not our answer.
      if (closing && next_timer_ms < 0) {
        server.hand_over();
        break;
      }
      server.expire_transfers();
      XFlush(d);
      // Events may already sit in Xlib's own queue, where poll on the socket cannot see them, so
      // go round again instead of sleeping.
      if (XPending(d)) continue;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {queue.wake_fd(), POLLIN, 0}};
      // Transfers cap the sleep at one second so that expire_transfers() runs even when nothing
      // happens. With a transfer open, a timer due in 300 ms gives 300 and one due in 5000 ms
      // gives 1000; with neither, -1 sleeps until a descriptor is ready.
      int timeout_ms = server.transferring() ? 1'000 : -1;
      if (next_timer_ms >= 0 && (timeout_ms < 0 || next_timer_ms < timeout_ms)) timeout_ms = next_timer_ms;
      poll(fds, 2, timeout_ms);
      if (fds[1].revents & POLLIN) queue.drain_wake();
    }
    // Requests accepted before the queue closed may still be waiting; once closed, ask_count()
    // refuses new ones, so this round leaves none behind.
    x.answer_count_requests();
  }

  // The XFixes event number is only known at run time, so it is tested before the switch and
  // cannot be a case label.
  void dispatch(const XEvent& event) {
    if (x.is_owner_change(event)) {
      const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      if (notify.selection == x.clipboard) count.moved(notify);
      return;
    }
    switch (event.type) {
      case SelectionRequest: server.serve(event.xselectionrequest); break;
      case SelectionClear:
        if (event.xselectionclear.selection == x.clipboard && event.xselectionclear.window == x.w) server.let_go();
        break;
      case PropertyNotify:
        // A requestor deletes the property to ask for the next piece of an incremental transfer;
        // the notices of new values are ignored.
        if (event.xproperty.state == PropertyDelete)
          server.advance_transfer(event.xproperty.window, event.xproperty.atom);
        break;
      default: break;
    }
  }

  ChangeCount change_count() {
    // Waiting on a future here would block the very thread that has to fulfil it, so the round
    // trip is made directly.
    if (queue.on_clipboard_thread()) {
      x.sync_and_drain();
      return count.now();
    }
    // Shared, so the promise is still there for the clipboard thread when this caller has given
    // up. A refused or late request falls back to the last count known, which may lag behind the
    // server.
    auto request = std::make_shared<std::promise<ChangeCount>>();
    auto answered = request->get_future();
    if (!queue.ask_count(request)) return count.now();
    if (answered.wait_for(kClipboardCallTimeout) != std::future_status::ready) return count.now();
    return answered.get();
  }

  ChangeCount wait_for_change(ChangeCount from, std::chrono::milliseconds limit) {
    if (!queue.on_clipboard_thread()) return count.wait_elsewhere(from, limit);
    // One fixed deadline for the whole loop, so that events that do not move the count cannot
    // extend the limit.
    const auto deadline = ClipboardClock::now() + limit;
    x.sync_and_drain();
    XEvent event;
    // On this thread nobody else would count the change, so it pumps events itself. wait_for()
    // returns the wanted event unhandled, and without the dispatch below the count would never
    // move.
    while (count.now() == from &&
           x.wait_for([this](const XEvent& e) { return x.is_owner_change(e); }, deadline, event))
      dispatch(event);
    return count.now();
  }
};

std::expected<std::unique_ptr<X11Clipboard>, std::string> X11Clipboard::start() {
  auto display = std::make_unique<TrappedDisplay>(XOpenDisplay(nullptr));
  if (!*display) return std::unexpected("cannot open the X display");
  Display* d = display->get();
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(d, &event_base, &error_base))
    return std::unexpected("the X server has no XFixes extension");
  int major = 0, minor = 0;
  // The protocol wants the version exchanged before other XFixes requests are made.
  XFixesQueryVersion(d, &major, &minor);
  Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  // From here the state owns both display and window; its connection destroys the window.
  auto state = std::make_unique<State>(std::move(display), window, event_base);
  // Both server_time() and incremental reads wait for PropertyNotify on this window, and would
  // only time out without this mask.
  XSelectInput(d, window, PropertyChangeMask);
  XFixesSelectSelectionInput(d, window, state->x.clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // The event selection has reached the server before the thread starts; False keeps events that
  // have already arrived.
  XSync(d, False);
  State* s = state.get();
  try {
    s->queue.start([s] { s->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the clipboard thread: ") + e.what());
  }
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(state)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11Clipboard::~X11Clipboard() {
  State* s = state_.get();
  // Tasks already queued run before the flag is set, and the loop then goes on until no timer is
  // left.
  s->queue.close([s] { s->closing = true; });
}

ChangeCount X11Clipboard::change_count() { return state_->change_count(); }

ChangeCount X11Clipboard::wait_for_change(ChangeCount from, std::chrono::milliseconds limit) {
  return state_->wait_for_change(from, limit);
}

std::expected<ClipboardSnapshot, std::string> X11Clipboard::snapshot(std::size_t max_bytes) {
  State* s = state_.get();
  using R = std::expected<ClipboardSnapshot, std::string>;
  // Two layers of failure are folded into one: the outer is the queue's (closed, or no answer in
  // time), the inner the reader's own.
  auto answer = s->queue.call<R>([s, max_bytes] { return s->reader.snapshot(max_bytes); });
  return answer ? std::move(*answer) : std::unexpected(answer.error());
}

std::expected<ChangeCount, std::string> X11Clipboard::write(const std::vector<ClipboardItem>& items) {
  State* s = state_.get();
  using R = std::expected<ChangeCount, std::string>;
  // The items are copied into the task because it may run after this call has timed out and the
  // caller's vector is gone. A timeout therefore does not mean that nothing gets written.
  auto answer = s->queue.call<R>([s, items]() mutable { return s->server.write(std::move(items)); });
  return answer ? *answer : std::unexpected(answer.error());
}

std::expected<std::optional<ChangeCount>, std::string> X11Clipboard::write_if_unchanged(
    ChangeCount expected, const std::vector<ClipboardItem>& items) {
  State* s = state_.get();
  using R = std::expected<std::optional<ChangeCount>, std::string>;
  // Comparison and write go in as one task, so no other queued task can come between them.
  auto answer = s->queue.call<R>(
      [s, expected, items]() mutable { return s->server.write_if_unchanged(expected, std::move(items)); });
  return answer ? *answer : std::unexpected(answer.error());
}

bool X11Clipboard::later(std::chrono::milliseconds delay, std::function<void()> task) {
  return state_->queue.later(delay, std::move(task));
}

std::expected<ChangeCount, std::string> X11Clipboard::clear() {
  State* s = state_.get();
  using R = std::expected<ChangeCount, std::string>;
  auto answer = s->queue.call<R>([s] { return s->server.clear(); });
  return answer ? *answer : std::unexpected(answer.error());
}

std::optional<std::string> X11Clipboard::plain_text() {
  State* s = state_.get();
  using R = std::optional<std::string>;
  auto answer = s->queue.call<R>([s] { return s->reader.plain_text(); });
  // A queue failure looks the same as a clipboard without text.
  return answer ? *answer : std::nullopt;
}

}  // namespace desktop::x11
