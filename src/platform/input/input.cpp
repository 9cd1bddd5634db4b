/*
 * Watches the user's mouse and keyboard and tells the core window when to offer its floating
 * button, when to take it away and when a copy was pressed twice. The tap thread turns each raw
 * event into at most one small signal and puts it into a bounded channel; it does no slow work of
 * its own per event. The worker thread takes the signals out one at a time, holds a selection
 * gesture back until its delay has run out, asks which application is in front and sends the event
 * through the emitter. Both threads share one TapShared, which carries the channel, the counters
 * and the desktop state with the button's visibility. start sets the two going, and the Stop it
 * returns has to run to end them.
 */
#include "platform/input/input.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "diag/log.hpp"
#include "platform/a11y_status.hpp"
#include "platform/apps.hpp"
#include "platform/keys.hpp"
#include "platform/on_main.hpp"

namespace platform::input {

namespace {

using namespace std::chrono_literals;
using desktop::InputEvent;
using desktop::InputKind;
using desktop::Modifiers;

void say(std::string_view line) { diag::log("native", line); }

void say_unreached(std::string_view event) { say(unreached(event)); }

// Home, Page Up, End, Page Down, Left, Right, Down, Up: the same evdev codes in
// every layout.
constexpr desktop::KeyCode kNavigationKeys[] = {110, 112, 115, 117, 113, 114, 116, 111};

bool is_navigation(desktop::KeyCode key) {
  return std::ranges::find(kNavigationKeys, key) != std::end(kNavigationKeys);
}

// The frame is a square, so one size serves both axes. It is widened by the margin on all four
// sides, and a point exactly on the widened edge still counts as inside.
bool within_button(const ButtonView& button, desktop::Point p) {
  const auto& f = button.frame;
  return f.x - kButtonMargin <= p.x && p.x <= f.x + f.size + kButtonMargin && f.y - kButtonMargin <= p.y &&
         p.y <= f.y + f.size + kButtonMargin;
}

// Cuts toward zero, so 812.9 gives "812" and -3.7 gives "-3". For log lines; the payloads keep the
// full coordinates.
std::string whole(double v) { return std::to_string(static_cast<long long>(std::trunc(v))); }

// A key press that becomes a key down: not our own, not a modifier's own
// press, and while the button is hidden only with Shift or Control held.
bool passes_key(const InputEvent& event, const ButtonView& button) {
  if (event.injected || event.modifier_key) return false;
  if (button.visible) return true;
  return button.gestures_on && (event.modifiers.shift || event.modifiers.control);
}

}  // namespace

// An event can fail at once, when the emitter refuses it, or later on the GTK thread, when the
// window has gone by then. Both places take their words from here.
std::string unreached(std::string_view event) {
  return "input: " + std::string(event) + " did not reach the core window";
}

// head_ and tail_ only count up, and their difference is the number of waiting signals; the slot
// is the count modulo kSignalSlots. This holds for one sending and one receiving thread: each side
// writes its own counter, which is why it may read that one relaxed.
bool SignalChannel::try_send(const Signal& signal) {
  if (closed()) return false;
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  // A full channel refuses the signal instead of waiting, so a slow worker cannot hold up the
  // delivery of input.
  if (tail - head_.load(std::memory_order_acquire) >= kSignalSlots) return false;
  slots_[tail % kSignalSlots] = signal;
  // The slot is filled before the new tail is released. The other way round the receiver could
  // read a slot still being written.
  tail_.store(tail + 1, std::memory_order_release);
  clock_.notify();
  return true;
}

// Does not look at closed_, so signals queued before the close can still be taken out.
std::optional<Signal> SignalChannel::try_receive() {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
  Signal signal = slots_[head % kSignalSlots];
  // The signal is copied out before head_ moves on, since from then on the sender may use the slot
  // again.
  head_.store(head + 1, std::memory_order_release);
  return signal;
}

bool SignalChannel::has_signal() const {
  return head_.load(std::memory_order_acquire) != tail_.load(std::memory_order_acquire);
}

void SignalChannel::close() {
  closed_.store(true, std::memory_order_release);
  clock_.notify();
}

// Reduces one event to a signal, or to none when nobody needs it. `last_down` is kept between
// calls: a press stores its point there and the next release measures its drag from it.
std::optional<Signal> on_event(const InputEvent& event, const ButtonView& button, desktop::Point& last_down) {
  // Our own posted keys never count; a modifier's own press types nothing.
  if (event.injected) return std::nullopt;
  if (!button.visible && !button.gestures_on) return std::nullopt;
  const desktop::Point at = event.position;
  switch (event.kind) {
    case InputKind::ButtonPress:
      if (event.button != 1) return std::nullopt;
      last_down = at;
      return MouseDown{button.visible && within_button(button, at)};
    case InputKind::ButtonRelease: {
      if (event.button != 1) return std::nullopt;
      // A release on the button belongs to the button, so clicking it, or ending a drag on it,
      // does not start a new gesture.
      if (button.visible && within_button(button, at)) return std::nullopt;
      MouseUpKind kind = MouseUpKind::PlainClick;
      // The distance is the straight line, so 3 across and 4 down counts as 5. Drag is tested
      // first: a double click that then drags is reported as a Drag.
      if (std::hypot(at.x - last_down.x, at.y - last_down.y) >= kDragDistance)
        kind = MouseUpKind::Drag;
      else if (event.clicks >= 2)
        kind = MouseUpKind::MultiClick;
      return MouseUp{kind, at.x, at.y};
    }
    case InputKind::KeyPress:
      if (!passes_key(event, button)) return std::nullopt;
      return KeyDown{event.key, event.modifiers, at.x, at.y};
    case InputKind::Scroll:
      if (!button.visible) return std::nullopt;
      return Scroll{};
    case InputKind::KeyRelease:
    case InputKind::Motion: return std::nullopt;
  }
  return std::nullopt;
}

// Uses the same test as the key press branch of on_event, so a key that becomes a KeyDown is one
// whose position was asked for. Change both together.
bool reads_position(const InputEvent& event, const ButtonView& button) {
  return event.kind == InputKind::KeyPress && passes_key(event, button);
}

bool TapShared::wants_position(const InputEvent& event) const {
  return reads_position(event, ButtonView{.visible = state->button_visible.load(std::memory_order_acquire),
                                          .gestures_on = state->gestures_on.load(std::memory_order_relaxed)});
}

// The flags are read once into a view, so the whole decision for an event rests on the same
// values. The frame is fetched only for a visible button, as on_event looks at it in no other
// case.
void TapShared::deliver(const InputEvent& event) {
  ButtonView view;
  view.visible = state->button_visible.load(std::memory_order_acquire);
  view.gestures_on = state->gestures_on.load(std::memory_order_relaxed);
  if (!view.visible && !view.gestures_on) return;
  if (view.visible) view.frame = state->button_frame();
  const auto signal = on_event(event, view, last_down);
  // A refused signal is lost and merely counted here; the worker turns the count into a log line.
  if (signal && !channel.try_send(*signal)) dropped.fetch_add(1, std::memory_order_relaxed);
}

void emit_dismiss(const Emit& emit, std::string_view reason) {
  nlohmann::ordered_json payload;
  payload["reason"] = reason;
  if (!emit(kDismiss, std::move(payload))) say_unreached(kDismiss);
}

void tap_thread(const desktop::Desktop& desktop, TapShared& shared) {
  desktop::Clock& clock = desktop.clock;
  const auto trusted = [&] { return accessibility_enabled(desktop.accessibility); };
  const auto stopping = [&] { return shared.stopping.load(); };
  // A pause that the end of the program cuts short; true when it did.
  const auto pause = [&](std::chrono::milliseconds ms) {
    // wait_until answers whether the condition held, so true means the program is stopping and
    // false means the time ran out.
    return clock.wait_until(clock.steady_now() + ms, stopping);
  };
  // At least one pause when asked to, then every 2 s until it is granted.
  const auto wait_for_trust = [&](bool pause_first) {
    if (pause_first && pause(kTrustPollMs)) return;
    while (!stopping() && !trusted())
      if (pause(kTrustPollMs)) return;
  };

  wait_for_trust(false);
  while (!stopping()) {
    // Fresh for each round: after listen returns, these two flags and its answer tell a refused
    // start, a lost permission, a broken tap and a stop apart.
    bool listening = false;
    bool trust_lost = false;
    auto last_check = clock.steady_now();
    desktop::ListenWatch watch;
    watch.listening = [&] {
      listening = true;
      shared.listening.store(true, std::memory_order_release);
      say("input: the event tap is listening");
    };
    // May be asked often, so the permission is looked up once per kTrustCheckEveryMs at most and
    // the answers in between are true. trust_lost keeps the reason for the code after listen.
    watch.still_wanted = [&] {
      const auto now = clock.steady_now();
      if (now - last_check < kTrustCheckEveryMs) return true;
      last_check = now;
      trust_lost = !trusted();
      return !trust_lost;
    };
    watch.wants_position = [&shared](const InputEvent& event) { return shared.wants_position(event); };
    const auto ended = desktop.input.listen([&shared](const InputEvent& event) { shared.deliver(event); }, watch);
    shared.listening.store(false, std::memory_order_release);

    // The pause comes first here even when the permission is there, or a server that keeps
    // refusing would be asked again without a rest.
    if (!listening) {
      say("input: the X server refused raw input, trying again shortly");
      wait_for_trust(true);
      continue;
    }
    // Tested before `ended`, so that losing the permission leads to another round whatever listen
    // answered, and is not taken for a stop.
    if (trust_lost) {
      say("input: the accessibility permission went away, waiting for it again");
    } else if (!ended) {
      say("input: the event tap went away, building a new one");
    } else {
      return;  // stopped
    }
    if (pause(kRebuildPauseMs)) return;
    if (!trusted()) wait_for_trust(true);
  }
}

// state_ goes through the member shared_, because the parameter has been moved from by then.
// Members are set up in the order of their declaration, so shared_ has to be declared before
// state_, and started_ before the two times copied from it.
Worker::Worker(const desktop::Desktop& desktop, Emit emit, std::shared_ptr<TapShared> shared,
               std::string own_app_id)
    : desktop_(desktop),
      emit_(std::move(emit)),
      shared_(std::move(shared)),
      state_(*shared_->state),
      own_app_id_(std::move(own_app_id)),
      started_(desktop.clock.steady_now()),
      next_check_(started_),
      last_report_(started_) {}

// Reads the pause, the quiet flag and the settings afresh on each call, so a change counts from
// the next signal on, even for a gesture already waiting out its delay.
bool Worker::switched_on(Feature feature) const {
  if (state_.pause().is_paused(config::epoch_ms_at(desktop_.clock.epoch_now()))) return false;
  if (state_.quiet.load(std::memory_order_relaxed)) return false;
  const config::DesktopConfig config = state_.config();
  return feature == Feature::SelectionGesture ? config.floating_button : config.double_copy;
}

bool Worker::may_emit(Feature feature, std::int32_t pid, std::string_view bundle_id) const {
  // Our own windows go by the process: where the program is not installed the
  // desktop names them by their window class, not by the application id.
  if (!switched_on(feature) || pid == desktop_.workspace.own_pid() || bundle_id == own_app_id_) return false;
  return !state_.config().excluded.matches(bundle_id);
}

// Does nothing while the button is hidden, so callers can ask for it on any click, key or scroll
// without checking first.
void Worker::dismiss(std::string_view reason) {
  if (!state_.button_visible.load(std::memory_order_acquire)) return;
  say("input: dismiss (" + std::string(reason) + ")");
  emit_dismiss(emit_, reason);
}

bool Worker::emit(std::string_view event, nlohmann::ordered_json payload) {
  if (emit_(event, std::move(payload))) return true;
  say_unreached(event);
  return false;
}

// The earlier of the two deadlines: a gesture due at 500 ms and a check due at 400 ms give 400.
// With neither, the worker sleeps until the clock is notified.
Worker::TimePoint Worker::wake_at() const {
  TimePoint at = TimePoint::max();
  if (pending_) at = pending_->due;
  // The check counts only while the button shows. watch_front_app leaves next_check_ alone for a
  // hidden button, so a passed time would otherwise wake the worker over and over.
  if (watching_ && state_.button_visible.load(std::memory_order_acquire)) at = std::min(at, next_check_);
  return at;
}

void Worker::run() {
  desktop::Clock& clock = desktop_.clock;
  SignalChannel& channel = shared_->channel;
  for (;;) {
    // A change of the button's visibility wakes the worker too, for whoever
    // notifies the clock after it, so the watch starts with the button.
    const bool seen_visible = button_was_visible_;
    clock.wait_until(wake_at(), [&] {
      return channel.has_signal() || channel.closed() ||
             state_.button_visible.load(std::memory_order_acquire) != seen_visible;
    });
    // Receiving comes before the look at closed(), so what was queued before the close is still
    // handled, one signal per turn, before the thread ends.
    if (auto signal = channel.try_receive())
      handle(*signal);
    else if (channel.closed())
      return;
    // Runs after the signal was handled, so a click or key just taken can cancel a gesture that
    // falls due in the same turn.
    fire_if_due();
    watch_front_app();
    report_dropped();
  }
}

// A new gesture replaces the waiting one and starts the delay again. With a delay of 200 ms,
// Shift+Right at 0 and at 100 ms gives one gesture, due at 300. The configured delay is capped at
// kMaxButtonDelayMs.
void Worker::schedule(Pending pending) {
  const auto delay = std::min<std::uint64_t>(state_.config().button_delay_ms, kMaxButtonDelayMs.count());
  pending.due = desktop_.clock.steady_now() + std::chrono::milliseconds(delay);
  pending_ = pending;
}

void Worker::handle(const Signal& signal) {
  if (const auto* down = std::get_if<MouseDown>(&signal)) {
    // A press on the button must leave it standing, or it would vanish before its own click was
    // complete.
    if (down->on_button) return;
    pending_.reset();
    dismiss("click");
  } else if (const auto* up = std::get_if<MouseUp>(&signal)) {
    // A plain click needs nothing more: its press has already dropped the waiting gesture and
    // dismissed the button.
    if (up->kind == MouseUpKind::PlainClick || !state_.config().floating_button) return;
    schedule(Pending{.mouse = true, .x = up->x, .y = up->y, .waits_for_modifiers = false});
  } else if (const auto* key = std::get_if<KeyDown>(&signal)) {
    handle_key(*key);
  } else {
    // Scrolling takes a shown button away but leaves a waiting gesture in place.
    dismiss("scroll");
  }
}

// Keys that select schedule a gesture: Control+A alone, or Shift with a navigation key, where
// Control or Alt may be held too, as in Control+Shift+End. Any other key, such as Right without
// Shift, drops the waiting gesture and dismisses the button, and Control+C does so before it is
// counted as a copy.
void Worker::handle_key(const KeyDown& key) {
  const Modifiers& m = key.modifiers;
  bool select_all = false;
  if (m.control) {
    const desktop::KeyCode a = fresh_code(code_a_, U'a');
    select_all = !m.shift && !m.super && !m.alt && key.key == a;
  }
  if (select_all || (is_navigation(key.key) && m.shift && !m.super)) {
    if (state_.config().floating_button) schedule(Pending{.mouse = false, .waits_for_modifiers = true});
    return;
  }
  pending_.reset();
  dismiss("key");
  if (!m.control || !switched_on(Feature::DoubleCopy)) return;
  const desktop::KeyCode c = fresh_code(code_c_, U'c');
  if (!m.shift && !m.super && !m.alt && key.key == c) copy_shortcut(key);
}

// The key that carries a letter depends on the layout, so the code is looked up again once it is
// kKeyCodeFreshMs old. A failed lookup keeps the old code and its old time, so the next call tries
// again; with nothing cached the fallback serves, without being stored.
desktop::KeyCode Worker::fresh_code(std::optional<CachedCode>& cached, char32_t letter) {
  const auto now = desktop_.clock.steady_now();
  if (!cached || now - cached->resolved >= kKeyCodeFreshMs) {
    if (const auto code = key_code(desktop_, letter)) cached = CachedCode{*code, now};
  }
  if (cached) return cached->code;
  return fallback_key_code(letter).value_or(0);
}

void Worker::copy_shortcut(const KeyDown& key) {
  const auto t =
      std::chrono::duration_cast<std::chrono::milliseconds>(desktop_.clock.steady_now() - started_).count();
  // The first press only stores its time, and one that comes too late counts as a new first press.
  // With presses at 1000, 1300 and 1500 ms, all within kDoubleCopyMs of each other, the second
  // completes the pair and clears the time, so the third starts a new pair.
  if (!last_copy_ms_ || t < *last_copy_ms_ || t - *last_copy_ms_ > kDoubleCopyMs.count()) {
    last_copy_ms_ = t;
    return;
  }
  last_copy_ms_.reset();
  desktop::Workspace& workspace = desktop_.workspace;
  const auto front = on_main(desktop_.main, desktop_.clock, [&workspace] { return frontmost_on_main(workspace); });
  if (!front || !*front) return;
  const auto& [pid, app] = **front;
  if (!may_emit(Feature::DoubleCopy, pid, app.bundle_id)) return;
  // The clipboard's own thread answers the count, so it always comes.
  const desktop::ChangeCount count = desktop_.clipboard.change_count();
  // The mark is stored before the event goes out, so it is already there for whoever reads it in
  // answer to the event. Both carry the same change count.
  state_.set_copy_mark(config::CopyMark{desktop_.clock.steady_now(), count, pid});
  say("input: double copy in " + diag::cut(app.bundle_id) + " at " + whole(key.x) + "," + whole(key.y));
  nlohmann::ordered_json payload;
  payload["x"] = key.x;
  payload["y"] = key.y;
  payload["changeCount"] = count;
  emit(kDoubleCopy, std::move(payload));
}

void Worker::fire_if_due() {
  if (!pending_) return;
  desktop::Clock& clock = desktop_.clock;
  if (clock.steady_now() < pending_->due) return;
  if (pending_->waits_for_modifiers) {
    // While Shift or Control is still down the user may be extending the selection, so the gesture
    // is put off by kModifierRecheckMs at a time. When the held keys cannot be read it goes ahead
    // rather than waiting for good.
    const auto held = desktop_.keys.held_modifiers();
    if (held && held->any()) {
      pending_->due = clock.steady_now() + kModifierRecheckMs;
      return;
    }
  }
  // Emptied before the checks below, so a gesture they turn down is gone and is not tried again on
  // the next turn.
  const Pending fired = *std::exchange(pending_, std::nullopt);
  if (!switched_on(Feature::SelectionGesture)) return;
  desktop::Point at{fired.x, fired.y};
  if (!fired.mouse) {
    const auto pointer = desktop_.keys.pointer();
    if (!pointer) {
      say("input: no pointer to put the button at");
      return;
    }
    at = *pointer;
  }
  desktop::Workspace& workspace = desktop_.workspace;
  const auto front = on_main(desktop_.main, clock, [&workspace] { return frontmost_on_main(workspace); });
  if (!front || !*front) return;
  const auto& [pid, app] = **front;
  if (!may_emit(Feature::SelectionGesture, pid, app.bundle_id)) return;
  say("input: selection gesture in " + diag::cut(app.bundle_id) + " at " + whole(at.x) + "," + whole(at.y));
  nlohmann::ordered_json payload;
  payload["x"] = at.x;
  payload["y"] = at.y;
  emit(kSelectionGesture, std::move(payload));
  watching_ = true;
  watched_pid_ = pid;
  next_check_ = clock.steady_now() + kWatchEveryMs;
}

void Worker::watch_front_app() {
  // Off only when the button goes from shown to hidden: a gesture is emitted
  // before its button shows, and the watch must outlive that moment.
  const bool visible = state_.button_visible.load(std::memory_order_acquire);
  if (button_was_visible_ && !visible) watching_ = false;
  button_was_visible_ = visible;
  if (!visible || !watching_) return;
  const auto now = desktop_.clock.steady_now();
  if (now < next_check_) return;
  next_check_ = now + kWatchEveryMs;
  desktop::Workspace& workspace = desktop_.workspace;
  const auto front = on_main(desktop_.main, desktop_.clock, [&workspace] { return frontmost_on_main(workspace); });
  if (!front || !*front || (*front)->first == watched_pid_) return;
  // Switched off before the dismiss, so leaving the application asks for it once and not again at
  // each check until the button hides.
  watching_ = false;
  dismiss("app");
}

// The shared counter is never reset; reported_ remembers how much of it was already logged. With
// 12 dropped in all and 5 reported, the line says 7.
void Worker::report_dropped() {
  const std::uint64_t dropped = shared_->dropped.load(std::memory_order_relaxed);
  if (dropped == reported_) return;
  const auto now = desktop_.clock.steady_now();
  if (now - last_report_ < kDroppedReportEveryMs) return;
  say("input: " + std::to_string(dropped - reported_) + " signals dropped, the listener is behind");
  reported_ = dropped;
  last_report_ = now;
}

Stop start(const desktop::Desktop& desktop, Emit emit, std::shared_ptr<config::DesktopState> state,
           std::string own_app_id) {
  auto shared = std::make_shared<TapShared>(desktop.clock, std::move(state));
  auto worker = std::make_shared<Worker>(desktop, std::move(emit), shared, std::move(own_app_id));
  // Counted before the spawn, so a stop never misses a thread that is starting.
  const auto counted = [&desktop, shared](std::function<void()> body) {
    shared->running.fetch_add(1);
    return [clock = &desktop.clock, shared, body = std::move(body)] {
      body();
      // The count goes down before the notify, so the stop that this wakes finds the new value.
      shared->running.fetch_sub(1);
      clock->notify();
    };
  };
  // Takes back the count of a thread that never ran. Left in, it would make the stop wait its full
  // kStopWaitMs.
  const auto uncount = [shared] { shared->running.fetch_sub(1); };
  Stop stop = [desktop, shared] {
    // The flag is set before anything is woken, so a thread that wakes finds it and leaves instead
    // of starting another round. The wait at the end is bounded; a thread still busy after it
    // keeps the shared state alive through its own pointer.
    shared->stopping.store(true);
    shared->channel.close();
    desktop.input.stop();
    desktop.clock.notify();
    desktop.clock.wait_until(desktop.clock.steady_now() + kStopWaitMs,
                             [&] { return shared->running.load() == 0; });
  };
  // The worker starts first. Without it nobody would take signals out, so the tap is not started
  // at all.
  if (!desktop.spawner.spawn("ortavo-input", counted([worker] { worker->run(); }))) {
    uncount();
    say("input: could not start the listener thread");
    return stop;
  }
  if (!desktop.spawner.spawn("ortavo-input-tap", counted([desktop, shared] { tap_thread(desktop, *shared); }))) {
    uncount();
    say("input: could not start the tap thread");
  }
  return stop;
}

}  // namespace platform::input
