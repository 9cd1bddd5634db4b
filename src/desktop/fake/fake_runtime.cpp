/*
 * Passes control back and forth between one driving thread and the threads enlisted with the
 * clock. A waiting thread puts a Waiter from its own stack into a shared list and sleeps on wake_;
 * the driver sleeps on quiet_ until the enlisted threads rest, then runs a due timer or marks due
 * waiters runnable, and moves time on once nothing due is left. Spawned threads are enlisted
 * before their body starts and discharged after it ends. Timer actions, queued tasks and thread
 * bodies run after the mutex here is released, so they can call back in.
 */
#include "desktop/fake/fake_runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>

namespace desktop::fake {

namespace {

using std::chrono::milliseconds;

// Far from zero, so that no time here can pass for an unset one.
constexpr FakeClock::TimePoint kStart{std::chrono::hours(1)};

}  // namespace

FakeClock::FakeClock()
    : driver_(std::this_thread::get_id()),
      now_(kStart),
      start_(kStart),
      epoch_at_start_(std::chrono::sys_days{std::chrono::year{2025} / 1 / 1}) {}

FakeClock::~FakeClock() { shutdown(); }

FakeClock::TimePoint FakeClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::epoch_now() const {
  std::lock_guard lock(mutex_);
  return epoch_at_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

void FakeClock::set_epoch(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Stores the base that makes epoch_now() give `now` at this moment: 5 s after the start, setting
  // 12:00:00 stores 11:59:55. Steady time, and so timers and deadlines, stay as they are.
  epoch_at_start_ = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

bool FakeClock::driving() const { return std::this_thread::get_id() == driver_; }

void FakeClock::sleep_for(milliseconds duration) {
  if (driving()) {
    advance(duration);
    return;
  }
  std::unique_lock lock(mutex_);
  // Tested before the zero-length return, so that a loop of zero sleeps also ends after
  // shutdown().
  if (stopped_) throw Stopped{};
  if (duration <= milliseconds::zero()) return;
  // The false keeps notify() from cutting a sleep short.
  Waiter waiter{std::this_thread::get_id(), now_ + duration, false};
  wait_as_waiter(lock, waiter);
}

bool FakeClock::wait_until(TimePoint deadline, const std::function<bool()>& ready) {
  if (driving()) return wait_driving(deadline, ready);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopped_) throw Stopped{};
    const auto seen = notifications_;
    // ready() runs unlocked because it may call the clock, whose mutex is not recursive. Its
    // answer is looked at before the deadline, so a condition met exactly at the deadline counts
    // as met.
    lock.unlock();
    const bool answered = ready();
    lock.lock();
    if (answered) return true;
    if (stopped_) throw Stopped{};
    if (now_ >= deadline) return false;
    // A notify() while ready() ran may have been meant for this wait.
    if (notifications_ != seen) continue;
    Waiter waiter{std::this_thread::get_id(), deadline, true};
    wait_as_waiter(lock, waiter);
  }
}

// Jumps from one due moment to the next and asks ready() again at each. With a deadline 100 ms
// away and a timer at 30 ms, it asks now, at 30 and at 100, then answers false.
bool FakeClock::wait_driving(TimePoint deadline, const std::function<bool()>& ready) {
  for (;;) {
    settle();
    if (ready()) return true;
    TimePoint target;
    {
      std::lock_guard lock(mutex_);
      // Once stopped, advance_to() no longer moves time, so without this test a wait with a finite
      // deadline would loop forever.
      if (stopped_ || now_ >= deadline) return false;
      const auto next = next_due_locked();
      if (!next && deadline == TimePoint::max())
        throw std::logic_error("the driving thread waits forever for what nothing can bring");
      target = next ? std::min(*next, deadline) : deadline;
    }
    advance_to(target);
  }
}

// The caller holds the lock. The list keeps a pointer into the caller's stack frame, so the entry
// must be erased before this returns or throws. quiet_ is signalled because the driver may be
// waiting for just this thread to rest.
void FakeClock::wait_as_waiter(std::unique_lock<std::mutex>& lock, Waiter& waiter) {
  waiters_.push_back(&waiter);
  quiet_.notify_all();
  wake_.wait(lock, [&] { return stopped_ || waiter.runnable; });
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
  if (stopped_) throw Stopped{};
}

void FakeClock::notify() {
  std::lock_guard lock(mutex_);
  // Counted even when nobody is listed, so that a wait_until() still busy in ready() sees the
  // change and asks again.
  ++notifications_;
  for (Waiter* waiter : waiters_)
    if (waiter->woken_by_notify) waiter->runnable = true;
  wake_.notify_all();
}

void FakeClock::advance(milliseconds duration) {
  TimePoint target;
  {
    std::lock_guard lock(mutex_);
    // A negative duration counts as zero, which still runs whatever is due now.
    target = now_ + std::max(duration, milliseconds::zero());
  }
  advance_to(target);
}

// Steps through each due moment instead of jumping: from 0 to 100 ms with timers at 30 and 70,
// time stands at 30, 70 and then 100. The next moment is looked up afresh each round, since an
// action may have set a new timer.
void FakeClock::advance_to(TimePoint when) {
  if (!driving()) throw std::logic_error("only the driving thread moves virtual time");
  std::unique_lock lock(mutex_);
  for (;;) {
    run_due(lock);
    if (stopped_) return;
    const auto next = next_due_locked();
    if (!next || *next > when) break;
    now_ = std::max(now_, *next);
  }
  // A target already past leaves time where it is; time does not run backwards.
  now_ = std::max(now_, when);
  run_due(lock);
}

void FakeClock::settle() {
  if (!driving()) throw std::logic_error("only the driving thread settles");
  std::unique_lock lock(mutex_);
  run_due(lock);
}

std::optional<FakeClock::TimePoint> FakeClock::next_due() const {
  std::lock_guard lock(mutex_);
  return next_due_locked();
}

// The caller holds the mutex. Waiters already runnable or without a deadline are left out, as they
// give time nothing to move to.
std::optional<FakeClock::TimePoint> FakeClock::next_due_locked() const {
  std::optional<TimePoint> next;
  if (!timers_.empty()) next = timers_.begin()->first;
  for (const Waiter* waiter : waiters_)
    if (!waiter->runnable && waiter->deadline != TimePoint::max() && (!next || waiter->deadline < *next))
      next = waiter->deadline;
  return next;
}

// A waiter marked runnable counts as busy although still listed: it has been woken but has not run
// yet. The calling thread is skipped, or it would wait for itself. Call with the mutex held.
bool FakeClock::everyone_waits() const {
  const auto self = std::this_thread::get_id();
  for (const auto& [thread, count] : enlisted_) {
    if (thread == self) continue;
    // A copy: clang 14, which the lint runs, cannot capture a structured binding.
    const bool waits = std::any_of(waiters_.begin(), waiters_.end(),
                                   [id = thread](const Waiter* w) { return w->thread == id && !w->runnable; });
    if (!waits) return false;
  }
  return true;
}

// One due thing at a time, each after every enlisted thread has come to rest,
// so that what a woken thread does lands at the moment it woke.
void FakeClock::run_due(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    quiet_.wait(lock, [&] { return stopped_ || everyone_waits(); });
    if (stopped_) return;
    const auto timer = timers_.begin();
    if (timer != timers_.end() && timer->first <= now_) {
      auto action = std::move(timer->second);
      // Erased before it runs, so an action that itself advances the clock does not run a second
      // time.
      timers_.erase(timer);
      lock.unlock();
      action();
      lock.lock();
      // Back to the quiet wait first, as the action may have notified a thread that now has work
      // to do.
      continue;
    }
    bool woke = false;
    for (Waiter* waiter : waiters_) {
      if (!waiter->runnable && waiter->deadline <= now_) {
        waiter->runnable = true;
        woke = true;
      }
    }
    if (!woke) return;
    wake_.notify_all();
  }
}

void FakeClock::at(TimePoint when, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  // A multimap puts a new entry after those with an equal key, which keeps timers of one moment in
  // the order set. Nothing runs here, even if `when` is past; the driver finds it on its next
  // pass.
  timers_.emplace(when, std::move(action));
}

void FakeClock::after(milliseconds delay, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  timers_.emplace(now_ + delay, std::move(action));
}

void FakeClock::enlist(std::thread::id thread) {
  std::lock_guard lock(mutex_);
  // Enlisting is counted, so a thread enlisted twice needs two discharges before the driver stops
  // waiting for it.
  ++enlisted_[thread];
}

void FakeClock::discharge(std::thread::id thread) {
  std::lock_guard lock(mutex_);
  const auto found = enlisted_.find(thread);
  if (found != enlisted_.end() && --found->second == 0) enlisted_.erase(found);
  quiet_.notify_all();
}

void FakeClock::shutdown() {
  // Declared outside the locked block so that the dropped actions, and what they captured, are
  // destroyed after the mutex is released.
  std::multimap<TimePoint, std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(timers_);
    wake_.notify_all();
    quiet_.notify_all();
  }
}

FakeExecutor::FakeExecutor() : thread_(std::this_thread::get_id()) {}

bool FakeExecutor::is_current() const { return std::this_thread::get_id() == thread_; }

bool FakeExecutor::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (gone_) return false;
  queue_.push_back(std::move(task));
  return true;
}

std::size_t FakeExecutor::pump() {
  if (!is_current()) throw std::logic_error("the main executor is pumped on its own thread only");
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (blocked_ || gone_ || queue_.empty()) return ran;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The lock covers only taking the task, so a task may post more, or call block() to stop the
    // pump before the next one.
    task();
    ++ran;
  }
}

std::size_t FakeExecutor::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void FakeExecutor::block() {
  std::lock_guard lock(mutex_);
  blocked_ = true;
}

void FakeExecutor::unblock() {
  std::lock_guard lock(mutex_);
  blocked_ = false;
}

void FakeExecutor::go_away() {
  // Declared before the lock, hence destroyed after it: destructors of captured objects run
  // unlocked.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  gone_ = true;
  dropped.swap(queue_);
}

FakeSpawner::FakeSpawner(FakeClock& clock) : clock_(clock) {}

FakeSpawner::~FakeSpawner() { join_all(); }

bool FakeSpawner::spawn(std::string name, std::function<void()> body) {
  Mode mode;
  {
    std::lock_guard lock(mutex_);
    names_.push_back(name);
    const auto found = modes_.find(name);
    // A mode set for this name wins over the general one.
    mode = found != modes_.end() ? found->second : mode_;
  }
  switch (mode) {
    case Mode::Refuse: return false;
    case Mode::Inline: body(); return true;
    case Mode::Hold: {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(body));
      return true;
    }
    case Mode::Thread: break;
  }
  // The thread waits at the gate until it is enlisted, so that a settle()
  // right after spawn() already waits for it.
  std::promise<void> gate;
  auto opened = gate.get_future();
  std::thread thread([this, name, opened = std::move(opened), body = std::move(body)]() mutable {
    opened.wait();
    // Linux allows 15 characters plus the terminator and rejects longer names, so
    // "settings-watcher" becomes "settings-watche".
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      body();
    } catch (const FakeClock::Stopped&) {
    }
    // Frees the captures while the thread still counts as busy, so settle() does not return before
    // their destructors have run.
    body = nullptr;
    clock_.discharge(std::this_thread::get_id());
  });
  clock_.enlist(thread.get_id());
  gate.set_value();
  std::lock_guard lock(mutex_);
  threads_.push_back(std::move(thread));
  return true;
}

void FakeSpawner::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

void FakeSpawner::set_mode_for(std::string name, Mode mode) {
  std::lock_guard lock(mutex_);
  modes_[std::move(name)] = mode;
}

std::vector<std::string> FakeSpawner::names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

std::size_t FakeSpawner::run_held() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> body;
    {
      std::lock_guard lock(mutex_);
      if (held_.empty()) return ran;
      body = std::move(held_.front());
      held_.pop_front();
    }
    body();
    ++ran;
  }
}

std::size_t FakeSpawner::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

// The clock is shut down first, since a thread waiting on it would otherwise never end and join()
// would hang. Joining happens unlocked and in rounds because a thread being joined may still call
// spawn(), which takes the mutex and adds to the list.
void FakeSpawner::join_all() {
  clock_.shutdown();
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (auto& thread : threads) thread.join();
  }
}

}  // namespace desktop::fake
