/*
 * Converts desktop settings and pause requests between JSON and C++, and implements the state that
 * several threads share. A configuration is built only after each of its fields has been read, so
 * a failed read yields an error and no partial result. The pause, the copy mark and the
 * configuration each have their own lock and are copied out whole, with a fallback value when the
 * lock gives nothing. The button's frame and visibility are atomics instead, and there the order
 * of the stores matters.
 */
#include "config/desktop_state.hpp"

#include <bit>
#include <string_view>
#include <utility>

#include "common/json_read.hpp"

namespace config {

namespace jr = ortavo::json_read;
using nlohmann::json;

namespace {

constexpr std::string_view kFloatingButton = "floatingButton";
constexpr std::string_view kButtonDelayMs = "buttonDelayMs";
constexpr std::string_view kDoubleCopy = "doubleCopy";
constexpr std::string_view kExcluded = "excluded";

// Moves a reader's result into its slot. The answer is the error, so an empty optional means
// success.
template <typename T>
std::optional<std::string> take(std::optional<T>& slot, std::expected<T, std::string> read) {
  if (!read) return std::move(read.error());
  slot = std::move(*read);
  return std::nullopt;
}

}  // namespace

std::expected<DesktopConfig, std::string> read_desktop_config(const json& value) {
  if (!value.is_object()) return std::unexpected(jr::invalid_type(value, "struct DesktopConfig"));

  std::optional<bool> floating_button;
  std::optional<std::uint64_t> button_delay_ms;
  std::optional<bool> double_copy;
  std::optional<std::vector<std::string>> excluded;

  // A key that matches no branch leaves error empty and is skipped. A wrong type ends the loop at
  // once, so it is reported ahead of any missing field.
  for (const auto& [key, item] : value.items()) {
    std::optional<std::string> error;
    if (key == kFloatingButton)
      error = take(floating_button, jr::boolean(item));
    else if (key == kButtonDelayMs)
      error = take(button_delay_ms, jr::u64(item));
    else if (key == kDoubleCopy)
      error = take(double_copy, jr::boolean(item));
    else if (key == kExcluded)
      error = take(excluded, jr::strings(item));
    if (error) return std::unexpected(std::move(*error));
  }

  // An empty slot means the key was absent, which is why the slots are optionals: false, 0 and an
  // empty list are valid values. With several keys missing, the first in this order is reported.
  if (!floating_button) return std::unexpected(jr::missing_field(kFloatingButton));
  if (!button_delay_ms) return std::unexpected(jr::missing_field(kButtonDelayMs));
  if (!double_copy) return std::unexpected(jr::missing_field(kDoubleCopy));
  if (!excluded) return std::unexpected(jr::missing_field(kExcluded));
  return DesktopConfig{*floating_button, *button_delay_ms, *double_copy, Exclusions(std::move(*excluded))};
}

json to_json(const DesktopConfig& config) {
  // Each inner pair starts with a string, so the library builds an object rather than an array.
  // The patterns go out as they were pushed, so read_desktop_config accepts the result and yields
  // an equal configuration.
  return json{
      {kFloatingButton, config.floating_button},
      {kButtonDelayMs, config.button_delay_ms},
      {kDoubleCopy, config.double_copy},
      {kExcluded, config.excluded.patterns()},
  };
}

std::expected<std::optional<Until>, std::string> read_until(const json& value) {
  if (value.is_null()) return std::optional<Until>();
  // Negative numbers and fractions fail here, are not strings either, and so reach the error at
  // the end. 0 is accepted as a moment, one that is_paused treats as already passed.
  if (auto ms = jr::u64(value)) return std::optional<Until>(*ms);
  if (value.is_string() && value.get_ref<const std::string&>() == "forever")
    return std::optional<Until>(ForeverTag{});
  return std::unexpected(std::string("data did not match any variant of untagged enum Until"));
}

Pause pause_from(const std::optional<Until>& until) {
  if (!until) return Pause::off();
  if (std::holds_alternative<ForeverTag>(*until)) return Pause::forever();
  return Pause::until(std::get<std::uint64_t>(*until));
}

std::uint64_t epoch_ms_at(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto since = at.time_since_epoch();
  // A negative count cast to unsigned would become a huge moment far in the future.
  if (since < decltype(since)::zero()) return 0;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  // For 1.234567891 s after the epoch this gives 1 * 1000 + 234567891 / 1000000 = 1234; the rest
  // of the millisecond is dropped.
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

std::uint64_t now_epoch_ms() { return epoch_ms_at(std::chrono::system_clock::now()); }

Pause DesktopState::pause() const {
  return pause_.read([](const Pause& p) { return p; }).value_or(Pause::forever());
}

void DesktopState::set_pause(Pause pause) {
  pause_.write([&](Pause& p) { p = pause; });
}

std::optional<CopyMark> DesktopState::copy_mark() const {
  // The read wraps the stored optional in another one. value_or flattens the two, so an unreadable
  // lock and an unset mark look the same to the caller.
  return copy_mark_.read([](const std::optional<CopyMark>& m) { return m; }).value_or(std::nullopt);
}

void DesktopState::set_copy_mark(CopyMark mark) {
  copy_mark_.write([&](std::optional<CopyMark>& m) { m = mark; });
}

DesktopConfig DesktopState::config() const {
  auto clone = config_.read([](const DesktopConfig& c) { return c; });
  return clone ? std::move(*clone) : DesktopConfig{};
}

void DesktopState::set_config(DesktopConfig config) {
  // Before the lock, so the tap stops at once when both gestures go off.
  gestures_on.store(config.floating_button || config.double_copy, std::memory_order_relaxed);
  // Freeing a long old list happens after the lock, so no reader waits on it.
  DesktopConfig old;
  // The exchange only moves, so the time under the lock does not grow with the list; the previous
  // configuration is destroyed when old goes out of scope.
  config_.write([&](DesktopConfig& c) { old = std::exchange(c, std::move(config)); });
}

void DesktopState::show_button(ButtonFrame frame) {
  button_x_bits_.store(std::bit_cast<std::uint64_t>(frame.x), std::memory_order_relaxed);
  button_y_bits_.store(std::bit_cast<std::uint64_t>(frame.y), std::memory_order_relaxed);
  button_size_bits_.store(std::bit_cast<std::uint64_t>(frame.size), std::memory_order_relaxed);
  // This store must come last: a thread whose acquire load sees true then also sees the three
  // values stored above, or later ones.
  button_visible.store(true, std::memory_order_release);
}

void DesktopState::hide_button() { button_visible.store(false, std::memory_order_release); }

// The flag is loaded before the frame, pairing with the release store in show_button; reading the
// frame first would lose that guarantee.
std::optional<ButtonFrame> DesktopState::visible_button() const {
  if (!button_visible.load(std::memory_order_acquire)) return std::nullopt;
  return button_frame();
}

ButtonFrame DesktopState::button_frame() const {
  return ButtonFrame{
      std::bit_cast<double>(button_x_bits_.load(std::memory_order_relaxed)),
      std::bit_cast<double>(button_y_bits_.load(std::memory_order_relaxed)),
      std::bit_cast<double>(button_size_bits_.load(std::memory_order_relaxed)),
  };
}

void DesktopState::poison_for_tests(Lock lock) {
  switch (lock) {
    case Lock::Pause: pause_.poison(); break;
    case Lock::CopyMark: copy_mark_.poison(); break;
    case Lock::Config: config_.poison(); break;
  }
}

}  // namespace config
