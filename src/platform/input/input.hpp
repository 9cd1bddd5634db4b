#pragma once
// The event tap and the gesture worker: the user's raw mouse and keyboard in
// every application, turned into three events for the core page. The tap
// thread only classifies events into small signals and never waits; the
// worker applies the timing rules and the user's configuration and emits.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "config/desktop_state.hpp"
#include "desktop/desktop.hpp"

namespace platform::input {

inline constexpr std::size_t kSignalSlots = 64;
inline constexpr double kDragDistance = 4;  // points between press and release
inline constexpr double kButtonMargin = 2;  // points around the button's frame
inline constexpr std::chrono::milliseconds kMaxButtonDelayMs{1500};
inline constexpr std::chrono::milliseconds kModifierRecheckMs{50};
inline constexpr std::chrono::milliseconds kDoubleCopyMs{500};
inline constexpr std::chrono::milliseconds kWatchEveryMs{500};
inline constexpr std::chrono::milliseconds kKeyCodeFreshMs{1000};
inline constexpr std::chrono::milliseconds kDroppedReportEveryMs{5000};
inline constexpr std::chrono::milliseconds kTrustPollMs{2000};
inline constexpr std::chrono::milliseconds kRebuildPauseMs{2000};
inline constexpr std::chrono::milliseconds kTrustCheckEveryMs{5000};

inline constexpr std::string_view kSelectionGesture = "ortavo://selection-gesture";
inline constexpr std::string_view kDoubleCopy = "ortavo://double-copy";
inline constexpr std::string_view kDismiss = "ortavo://dismiss";

enum class MouseUpKind { Drag, MultiClick, PlainClick };

struct MouseDown {
  bool on_button = false;
  bool operator==(const MouseDown&) const = default;
};
struct MouseUp {
  MouseUpKind kind = MouseUpKind::PlainClick;
  double x = 0, y = 0;
  bool operator==(const MouseUp&) const = default;
};
struct KeyDown {
  desktop::KeyCode key = 0;
  desktop::Modifiers modifiers{};
  double x = 0, y = 0;
  bool operator==(const KeyDown&) const = default;
};
struct Scroll {
  bool operator==(const Scroll&) const = default;
};
using Signal = std::variant<MouseDown, MouseUp, KeyDown, Scroll>;

// Bounded, one sender (the tap thread) and one receiver (the worker). Sending
// never waits: a full channel refuses. The receiver waits on the Clock, which
// every send notifies.
class SignalChannel {
public:
  explicit SignalChannel(desktop::Clock& clock) : clock_(clock) {}
  SignalChannel(const SignalChannel&) = delete;
  SignalChannel& operator=(const SignalChannel&) = delete;

  bool try_send(const Signal& signal);
  std::optional<Signal> try_receive();
  bool has_signal() const;
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

private:
  desktop::Clock& clock_;
  std::array<Signal, kSignalSlots> slots_{};
  std::atomic<std::size_t> head_{0};  // next to receive
  std::atomic<std::size_t> tail_{0};  // next to send
  std::atomic<bool> closed_{false};
};

// What the tap reads of the floating button for one event.
struct ButtonView {
  bool visible = false;
  config::ButtonFrame frame{};
  bool gestures_on = false;
};

// The classifier: the signal an event makes, if any. `last_down` is the
// position of the last left press, which a press sets and a release reads.
std::optional<Signal> on_event(const desktop::InputEvent& event, const ButtonView& button,
                               desktop::Point& last_down);

// Whether the classifier reads the position of a key press or scroll: only a
// key down that it passes on carries one.
bool reads_position(const desktop::InputEvent& event, const ButtonView& button);

// Shared by the tap thread, its sink and the worker.
struct TapShared {
  TapShared(desktop::Clock& clock, std::shared_ptr<config::DesktopState> desktop_state)
      : channel(clock), state(std::move(desktop_state)) {}

  // The sink of the listen: constant work, never waits.
  void deliver(const desktop::InputEvent& event);
  // Whether the listen should read the pointer for a key press or scroll.
  bool wants_position(const desktop::InputEvent& event) const;

  SignalChannel channel;
  std::shared_ptr<config::DesktopState> state;
  desktop::Point last_down{};  // the tap thread's only
  std::atomic<bool> listening{false};
  std::atomic<std::uint64_t> dropped{0};
  // Set once the program is ending: the tap stops waiting and listening.
  std::atomic<bool> stopping{false};
  // The input threads still running; each notifies the clock as it ends.
  std::atomic<int> running{0};
};

// Sends one event to the core window; false when it cannot get there.
using Emit = std::function<bool(std::string_view event, nlohmann::ordered_json payload)>;

// The line for an event that could not be emitted.
std::string unreached(std::string_view event);

// "ortavo://dismiss" {reason} to the core window, with a line when it failed.
void emit_dismiss(const Emit& emit, std::string_view reason);

// Waits for accessibility, listens, and listens again 2 s after the source
// went away. Ends only when the source was stopped.
void tap_thread(const desktop::Desktop& desktop, TapShared& shared);

enum class Feature { SelectionGesture, DoubleCopy };

class Worker {
public:
  Worker(const desktop::Desktop& desktop, Emit emit, std::shared_ptr<TapShared> shared, std::string own_app_id);

  // Until the channel is closed.
  void run();

  bool switched_on(Feature feature) const;
  bool may_emit(Feature feature, std::int32_t pid, std::string_view bundle_id) const;
  void dismiss(std::string_view reason);

private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Pending {
    bool mouse = true;
    double x = 0, y = 0;
    TimePoint due{};
    bool waits_for_modifiers = false;
  };
  struct CachedCode {
    desktop::KeyCode code = 0;
    TimePoint resolved{};
  };

  TimePoint wake_at() const;
  void handle(const Signal& signal);
  void handle_key(const KeyDown& key);
  void fire_if_due();
  void watch_front_app();
  void report_dropped();
  void copy_shortcut(const KeyDown& key);
  desktop::KeyCode fresh_code(std::optional<CachedCode>& cached, char32_t letter);
  void schedule(Pending pending);
  bool emit(std::string_view event, nlohmann::ordered_json payload);

  desktop::Desktop desktop_;
  Emit emit_;
  std::shared_ptr<TapShared> shared_;
  config::DesktopState& state_;
  std::string own_app_id_;
  TimePoint started_;
  std::optional<Pending> pending_;
  std::optional<std::int64_t> last_copy_ms_;
  bool watching_ = false;
  std::int32_t watched_pid_ = 0;
  TimePoint next_check_;
  bool button_was_visible_ = false;
  std::optional<CachedCode> code_a_;
  std::optional<CachedCode> code_c_;
  TimePoint last_report_;
  std::uint64_t reported_ = 0;
};

// Ends both input threads, waiting up to kStopWaitMs for them: they use the
// desktop's backends, which must not go away under them.
using Stop = std::function<void()>;
inline constexpr std::chrono::milliseconds kStopWaitMs{1000};

// Starts the worker ("ortavo-input") and then the tap ("ortavo-input-tap");
// neither is joined while the program runs. Answers how to end them.
Stop start(const desktop::Desktop& desktop, Emit emit, std::shared_ptr<config::DesktopState> state,
           std::string own_app_id);

}  // namespace platform::input
