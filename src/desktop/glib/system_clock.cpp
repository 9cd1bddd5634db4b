/*
 * Provides real time, sleep and a wait that notify can cut short. wait_until asks ready() again
 * after each change of generation_, until it holds or the deadline passes.
 */
#include "desktop/glib/system_clock.hpp"

#include <thread>

namespace desktop::glib {

std::chrono::steady_clock::time_point SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point SystemClock::epoch_now() const { return std::chrono::system_clock::now(); }

void SystemClock::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool SystemClock::wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& ready) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Noted before ready() is asked: if notify moves the count from 4 to 5 meanwhile, the loop
    // asks again instead of sleeping through it.
    std::uint64_t seen = generation_;
    // ready() may take the caller's locks: never ask it under ours.
    lock.unlock();
    if (ready()) return true;
    lock.lock();
    if (generation_ != seen) continue;
    if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
      lock.unlock();
      // A last question at the deadline, so a condition that has just come true still counts.
      return ready();
    }
  }
}

void SystemClock::notify() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

}  // namespace desktop::glib
