#pragma once
// The native state shared by the command bodies, the event tap and its gesture
// worker, the Services provider, the menus and the floating button. Memory
// only: every start begins from the initial values.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/guarded.hpp"
#include "config/exclusions.hpp"

namespace config {

// The part of the user's settings the native side needs, pushed whole by the
// core page. The default (all off, no delay, nothing excluded) holds until then.
struct DesktopConfig {
  bool floating_button = false;
  std::uint64_t button_delay_ms = 0;
  bool double_copy = false;
  Exclusions excluded;

  bool operator==(const DesktopConfig&) const = default;
};

// Strict reading of the camelCase form; unknown keys are skipped.
std::expected<DesktopConfig, std::string> read_desktop_config(const nlohmann::json& value);
nlohmann::json to_json(const DesktopConfig& config);

// The single value whose JSON form is the string "forever".
struct ForeverTag {
  bool operator==(const ForeverTag&) const = default;
};

// A pause request: epoch milliseconds, or forever.
using Until = std::variant<std::uint64_t, ForeverTag>;

// null gives no request; otherwise an unsigned integer, else exactly "forever".
std::expected<std::optional<Until>, std::string> read_until(const nlohmann::json& value);

class Pause {
public:
  enum class Kind { Off, Until, Forever };

  static constexpr Pause off() { return Pause(Kind::Off, 0); }
  static constexpr Pause until(std::uint64_t epoch_ms) { return Pause(Kind::Until, epoch_ms); }
  static constexpr Pause forever() { return Pause(Kind::Forever, 0); }

  constexpr Kind kind() const { return kind_; }
  // The end moment; 0 unless kind() is Until.
  constexpr std::uint64_t until_ms() const { return until_ms_; }

  // A passed Until reads as not paused but stays stored until replaced.
  constexpr bool is_paused(std::uint64_t now_ms) const {
    switch (kind_) {
      case Kind::Off: return false;
      case Kind::Until: return now_ms < until_ms_;
      case Kind::Forever: return true;
    }
    return true;
  }

  bool operator==(const Pause&) const = default;

private:
  constexpr Pause(Kind kind, std::uint64_t until_ms) : kind_(kind), until_ms_(until_ms) {}

  Kind kind_;
  std::uint64_t until_ms_;
};

// None becomes Off.
Pause pause_from(const std::optional<Until>& until);

// Milliseconds since the Unix epoch at `at`: whole seconds * 1000 plus the
// sub-second nanoseconds / 1e6; 0 for a moment before the epoch.
std::uint64_t epoch_ms_at(std::chrono::system_clock::time_point at);
std::uint64_t now_epoch_ms();

// The mark of the last double copy; its users judge its age themselves.
struct CopyMark {
  std::chrono::steady_clock::time_point at;
  std::intptr_t change_count = 0;
  std::int32_t pid = 0;

  bool operator==(const CopyMark&) const = default;
};

// Global top-left points.
struct ButtonFrame {
  double x = 0;
  double y = 0;
  double size = 0;

  bool operator==(const ButtonFrame&) const = default;
};

// One object for the whole process, reached from several threads. Each
// accessor holds one lock only for the copy or the replacement.
class DesktopState {
public:
  DesktopState() = default;
  DesktopState(const DesktopState&) = delete;
  DesktopState& operator=(const DesktopState&) = delete;

  // A poisoned lock answers Forever: better paused than firing gestures blindly.
  Pause pause() const;
  // Through a poisoned lock nothing is stored.
  void set_pause(Pause pause);

  // Reading does not clear the mark; a poisoned lock answers none.
  std::optional<CopyMark> copy_mark() const;
  void set_copy_mark(CopyMark mark);

  // A clone taken under the read lock (the exclusions shared, not copied); a
  // poisoned lock answers the default.
  DesktopConfig config() const;
  // Stores gestures_on first, even when the config lock turns out poisoned.
  // The old configuration is let go after the lock.
  void set_config(DesktopConfig config);

  // Writes the frame, then makes the button visible.
  void show_button(ButtonFrame frame);
  // Leaves the frame as it was.
  void hide_button();
  // The frame only while the button is visible.
  std::optional<ButtonFrame> visible_button() const;
  // The last frame shown, visible or not (relaxed loads).
  ButtonFrame button_frame() const;

  // Stored with release by show_button, read with acquire before the frame.
  std::atomic<bool> button_visible{false};
  // floatingButton or doubleCopy; relaxed ordering.
  std::atomic<bool> gestures_on{false};
  // Set while a Services request waits; relaxed ordering.
  std::atomic<bool> quiet{false};

  enum class Lock { Pause, CopyMark, Config };
  void poison_for_tests(Lock lock);

private:
  ortavo::Guarded<Pause> pause_{Pause::off()};
  // The bits of three doubles, so the tap thread reads them without a lock.
  std::atomic<std::uint64_t> button_x_bits_{0};
  std::atomic<std::uint64_t> button_y_bits_{0};
  std::atomic<std::uint64_t> button_size_bits_{0};
  ortavo::Guarded<std::optional<CopyMark>> copy_mark_;
  ortavo::SharedGuarded<DesktopConfig> config_;
};

}  // namespace config
