/*
 * Passes work between threads under one mutex: callers add an entry, release the lock and then
 * signal the eventfd, and the clipboard thread takes entries out and runs them unlocked. Closing
 * refuses new entries but keeps those already queued.
 */
#include "desktop/x11/x11_clipboard_queue.hpp"

namespace desktop::x11 {

bool ClipboardQueue::later(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // A multimap, so tasks due at the same moment are all kept and run in the order they were
    // added.
    timers_.emplace(ClipboardClock::now() + delay, std::move(task));
  }
  wake_.signal();
  return true;
}

bool ClipboardQueue::ask_count(std::shared_ptr<std::promise<ChangeCount>> request) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    count_requests_.push_back(std::move(request));
  }
  wake_.signal();
  return true;
}

void ClipboardQueue::start(std::function<void()> run) {
  // Under the lock, so the thread takes no task before its id is known.
  std::lock_guard lock(mutex_);
  thread_ = std::thread(std::move(run));
  thread_id_ = thread_.get_id();
}

void ClipboardQueue::close(std::function<void()> last) {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    tasks_.push_back(std::move(last));
  }
  wake_.signal();
  // Not joinable when start() failed to create the thread.
  if (!thread_.joinable()) return;
  if (on_clipboard_thread())
    thread_.detach();
  else
    thread_.join();
}

void ClipboardQueue::run_tasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Run without the lock, so a task may itself call later().
    task();
  }
}

int ClipboardQueue::run_timers() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (timers_.empty()) return -1;
      const auto due = timers_.begin()->first;
      const auto now = ClipboardClock::now();
      // Rounded up: 0.3 ms left becomes 1, where rounding down would give 0 and make poll spin
      // until the timer is due.
      if (due > now) return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
      task = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
    }
    task();
  }
}

bool ClipboardQueue::take_count_requests(CountRequests& into) {
  std::lock_guard lock(mutex_);
  // Swapping puts whatever `into` held in the queue, so callers pass it empty.
  into.swap(count_requests_);
  return !into.empty();
}

void ClipboardQueue::give_back(CountRequests requests) {
  if (requests.empty()) return;
  std::lock_guard lock(mutex_);
  count_requests_.insert(count_requests_.begin(), requests.begin(), requests.end());
}

}  // namespace desktop::x11
