#pragma once
// Where other programs hand the program a selected text to rewrite and take the
// new text back, one call at a time, on the main thread. The host also turns
// the main loop for a call that waits, so the rest of the program goes on.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace desktop {

// What one call carries: the selected text, and the place for the new one.
class ServicePasteboard {
public:
  virtual ~ServicePasteboard() = default;
  // None when the call carries no text. The view lasts as long as the call:
  // a text may be large, and most of it is never more than looked at.
  virtual std::optional<std::string_view> text() = 0;
  // Replaces what the call carries with `text`; false when refused.
  virtual bool write(std::string_view text) = 0;
  // True once the caller has left: an answer would reach nobody.
  virtual bool caller_gone() { return false; }
};

// One call: the action asked for, its pasteboard (null when it came without
// one) and where an error text goes for the caller (null when it has no such place).
using ServiceHandler =
    std::function<void(std::string_view action, ServicePasteboard* pasteboard, std::optional<std::string>* error)>;

// How one turn of the main loop ended.
enum class Turn { TimedOut, HandledSource, Finished, Stopped };

class ServicesHost {
public:
  virtual ~ServicesHost() = default;
  // Main thread. Offers one entry per action; each call reaches `handler` on the main thread.
  virtual std::expected<void, std::string> offer(std::span<const std::string_view> actions,
                                                 ServiceHandler handler) = 0;
  // Main thread. Runs the main loop until it handled one source or `slice` passed.
  virtual Turn turn(std::chrono::milliseconds slice) = 0;
};

}  // namespace desktop
