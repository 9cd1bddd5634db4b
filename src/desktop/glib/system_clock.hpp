/*
 * Declares a clock whose waiters and notifiers meet in a counter: notify advances it and wakes all
 * waiters, and each waiter compares it with the value it last saw.
 */
#pragma once
// The machine's clocks and a real sleep.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "desktop/clock.hpp"

namespace desktop::glib {

class SystemClock final : public Clock {
public:
  std::chrono::steady_clock::time_point steady_now() const override;
  std::chrono::system_clock::time_point epoch_now() const override;
  void sleep_for(std::chrono::milliseconds duration) override;
  bool wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& ready) override;
  void notify() override;

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_. Only a difference matters, not the value.
  std::uint64_t generation_ = 0;
};

}  // namespace desktop::glib
