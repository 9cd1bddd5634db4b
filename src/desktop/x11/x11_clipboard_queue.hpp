#pragma once
// The one door into the clipboard thread: tasks, timed tasks and requests for
// the change count that other threads hand it, behind one mutex, with the
// eventfd that wakes its poll. Everything else of the clipboard belongs to
// that thread alone.

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/clipboard.hpp"

namespace desktop::x11 {

using ClipboardClock = std::chrono::steady_clock;
using CountRequests = std::vector<std::shared_ptr<std::promise<ChangeCount>>>;

// How long a caller waits on the clipboard thread before giving up.
inline constexpr auto kClipboardCallTimeout = std::chrono::seconds(30);

class EventFd {
public:
  EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  ~EventFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  void signal() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t value;
    [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
  }

private:
  int fd_;
};

class ClipboardQueue {
public:
  // ---- any thread ----

  bool on_clipboard_thread() const { return std::this_thread::get_id() == thread_id_; }

  // Runs `fn` on the clipboard thread and answers its result.
  template <typename T>
  std::expected<T, std::string> call(std::function<T()> fn) {
    if (on_clipboard_thread()) return fn();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::unexpected("the clipboard thread has ended");
      tasks_.push_back([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    }
    wake_.signal();
    if (future.wait_for(kClipboardCallTimeout) != std::future_status::ready)
      return std::unexpected("the clipboard thread does not answer");
    return future.get();
  }

  bool later(std::chrono::milliseconds delay, std::function<void()> task);
  // Queued for the thread to answer after a round trip; false once closed.
  bool ask_count(std::shared_ptr<std::promise<ChangeCount>> request);

  // Starts the thread on `run`.
  void start(std::function<void()> run);
  // No more tasks are taken: `last` runs after those already queued, then
  // the thread is waited for (let go, when this is the thread itself).
  void close(std::function<void()> last);

  int wake_fd() const { return wake_.get(); }
  void drain_wake() const { wake_.drain(); }

  // ---- the clipboard thread ----

  void run_tasks();
  // Runs the timers that are due; answers the wait until the next, -1 for none.
  int run_timers();
  bool take_count_requests(CountRequests& into);
  // Requests taken too early go back to the front.
  void give_back(CountRequests requests);

private:
  EventFd wake_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::multimap<ClipboardClock::time_point, std::function<void()>> timers_;
  CountRequests count_requests_;
  bool closed_ = false;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace desktop::x11
