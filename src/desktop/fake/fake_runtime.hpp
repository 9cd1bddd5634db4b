#pragma once
// Virtual time, a main loop the test turns by hand, and threads the test can
// see: the parts of the in-memory desktop that decide when things happen.
//
// One thread drives (the test thread: the one that made the clock). Time moves
// only when it sleeps, waits or advances, one due moment at a time; at each
// moment it first lets every enlisted thread (those the fake spawner starts)
// run until it waits on the clock again or ends. So a run is the same on every
// machine, however the threads are scheduled.
//
// An enlisted thread must block on nothing but this clock (sleep_for,
// wait_until) while the driver runs time, or the driver waits for it forever.
// On the driving thread the main executor does not run while it waits: it is
// that thread, so a wait there for main-loop work times out as a busy loop would.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/clock.hpp"
#include "desktop/executor.hpp"
#include "desktop/spawner.hpp"

namespace desktop::fake {

class FakeClock final : public Clock {
public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Thrown out of an enlisted thread's wait once the clock is shut down, so
  // that even a thread that loops forever ends; the fake spawner catches it.
  struct Stopped {};

  FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  ~FakeClock() override;

  TimePoint steady_now() const override;
  std::chrono::system_clock::time_point epoch_now() const override;
  // On the driving thread: advance(). Elsewhere: wait for the driver to get there.
  void sleep_for(std::chrono::milliseconds duration) override;
  // On the driving thread, time runs on until ready() or the deadline; waiting
  // without a deadline for what nothing can bring throws std::logic_error.
  bool wait_until(TimePoint deadline, const std::function<bool()>& ready) override;
  void notify() override;

  // Driving thread only.
  void advance(std::chrono::milliseconds duration);
  void advance_to(TimePoint when);
  // Lets everything due now happen, until every enlisted thread waits or has ended.
  void settle();
  // The next moment something is due: a timer or a sleeper.
  std::optional<TimePoint> next_due() const;

  // Runs `action` on the driving thread when time reaches `when` (timers due
  // at one moment run in the order they were set, before that moment's sleepers).
  void at(TimePoint when, std::function<void()> action);
  void after(std::chrono::milliseconds delay, std::function<void()> action);

  void set_epoch(std::chrono::system_clock::time_point now);

  // A thread whose waits settle() waits for. Enlist before it can run.
  void enlist(std::thread::id thread);
  void discharge(std::thread::id thread);

  // Every later wait of another thread throws Stopped; timers are dropped.
  void shutdown();

private:
  struct Waiter {
    std::thread::id thread;
    TimePoint deadline;
    bool woken_by_notify;
    bool runnable = false;
  };

  bool driving() const;
  bool everyone_waits() const;
  std::optional<TimePoint> next_due_locked() const;
  void run_due(std::unique_lock<std::mutex>& lock);
  void wait_as_waiter(std::unique_lock<std::mutex>& lock, Waiter& waiter);
  bool wait_driving(TimePoint deadline, const std::function<bool()>& ready);

  mutable std::mutex mutex_;
  std::condition_variable wake_;   // waiters made runnable
  std::condition_variable quiet_;  // an enlisted thread began waiting or ended
  std::thread::id driver_;
  TimePoint now_;
  TimePoint start_;
  std::chrono::system_clock::time_point epoch_at_start_;
  std::vector<Waiter*> waiters_;
  std::multimap<TimePoint, std::function<void()>> timers_;
  std::map<std::thread::id, int> enlisted_;
  std::uint64_t notifications_ = 0;
  bool stopped_ = false;
};

// The GTK thread as a queue: tasks run when the test pumps it, on the test thread.
class FakeExecutor final : public Executor {
public:
  FakeExecutor();  // its thread is the one that makes it

  bool is_current() const override;
  bool post(std::function<void()> task) override;

  // Runs what is queued, and what those tasks post, in order; nothing while
  // blocked or gone. Answers how many ran. Its own thread only.
  std::size_t pump();
  std::size_t pending() const;

  // A busy main thread: posts are queued but nothing runs until unblock().
  void block();
  void unblock();
  // A loop that has shut down: later posts answer false, queued tasks are dropped unrun.
  void go_away();

private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::thread::id thread_;
  bool blocked_ = false;
  bool gone_ = false;
};

class FakeSpawner final : public Spawner {
public:
  enum class Mode {
    Thread,  // a real thread, enlisted with the clock
    Inline,  // the body runs inside spawn()
    Hold,    // kept until run_held()
    Refuse,  // spawn() answers false
  };

  explicit FakeSpawner(FakeClock& clock);
  FakeSpawner(const FakeSpawner&) = delete;
  FakeSpawner& operator=(const FakeSpawner&) = delete;
  ~FakeSpawner() override;  // shuts the clock down and joins every thread

  bool spawn(std::string name, std::function<void()> body) override;

  void set_mode(Mode mode);
  void set_mode_for(std::string name, Mode mode);

  // Every name spawn() was called with, in order, refused ones included.
  std::vector<std::string> names() const;
  // Runs the held bodies on the calling thread, in order, and any they hold in turn.
  std::size_t run_held();
  std::size_t held() const;

  void join_all();

private:
  FakeClock& clock_;
  mutable std::mutex mutex_;
  Mode mode_ = Mode::Thread;
  std::map<std::string, Mode> modes_;
  std::vector<std::string> names_;
  std::deque<std::function<void()>> held_;
  std::vector<std::thread> threads_;
};

}  // namespace desktop::fake
