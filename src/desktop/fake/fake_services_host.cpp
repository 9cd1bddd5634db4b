/*
 * Plays both the main loop and the calling program for a service handler: offer() stores the
 * handler, call() runs it at once against a pasteboard, and turn() moves the fake clock, so it
 * belongs on the clock's driving thread.
 */
#include "desktop/fake/fake_services_host.hpp"

#include <stdexcept>

namespace desktop::fake {

std::optional<std::string_view> FakePasteboard::text() {
  ++reads;
  if (!held) return std::nullopt;
  return std::string_view(*held);
}

bool FakePasteboard::write(std::string_view text) {
  // Runs before `refuses` is read, so the callback can still decide the outcome.
  if (on_write) on_write();
  if (refuses) return false;
  written = std::string(text);
  return true;
}

std::expected<void, std::string> FakeServicesHost::offer(std::span<const std::string_view> actions,
                                                         ServiceHandler handler) {
  if (failure) return std::unexpected(*failure);
  offered.assign(actions.begin(), actions.end());
  handler_ = std::move(handler);
  return {};
}

Turn FakeServicesHost::turn(std::chrono::milliseconds slice) {
  slices.push_back(slice);
  if (stops_at && clock_.steady_now() >= *stops_at) return Turn::Stopped;
  const auto end = clock_.steady_now() + slice;
  // With a 50 ms slice, a timer at 30 ms ends the turn at 30; one at exactly 50 still counts as
  // handled.
  if (auto due = clock_.next_due(); due && *due <= end) {
    clock_.advance_to(*due);
    return Turn::HandledSource;
  }
  clock_.advance_to(end);
  return Turn::TimedOut;
}

FakeServicesHost::Result FakeServicesHost::call(std::string_view action, FakePasteboard* pasteboard) {
  if (!handler_) throw std::logic_error("nothing offered services");
  Result result;
  handler_(action, pasteboard, &result.error);
  // Copied out because the other overload's pasteboard dies on return.
  if (pasteboard) result.written = pasteboard->written;
  return result;
}

FakeServicesHost::Result FakeServicesHost::call(std::string_view action, std::optional<std::string> text) {
  FakePasteboard pasteboard(std::move(text));
  return call(action, &pasteboard);
}

}  // namespace desktop::fake
