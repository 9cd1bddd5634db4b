#pragma once
// Time as the logic sees it. The fake runs on virtual time: sleeping advances it.

#include <chrono>
#include <functional>

namespace desktop {

class Clock {
public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual std::chrono::system_clock::time_point epoch_now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;

  // Blocks until `ready()` holds or the deadline passes on this clock, and
  // answers ready(). It is asked again after every notify(), with no lock of
  // the clock held, so it may take the caller's own locks. A waiting answer
  // (on_main's reply, a channel's next item) is waited for this way, so that
  // its time limit runs on the same time as everything else.
  virtual bool wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& ready) = 0;

  // Wakes every wait_until to ask its ready() again: call it after changing
  // what some ready() looks at.
  virtual void notify() = 0;
};

}  // namespace desktop
