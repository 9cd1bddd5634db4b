#pragma once
// Our own count of CLIPBOARD's changes of owner: moved on the clipboard
// thread as XFixes tells each one, read and waited on from any thread.

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "desktop/x11/x11_clipboard_queue.hpp"

namespace desktop::x11 {

class OwnerCount {
public:
  // Any thread.
  ChangeCount now() const { return count_.load(); }

  // Another thread than the clipboard's: woken as the clipboard thread counts.
  ChangeCount wait_elsewhere(ChangeCount from, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return count_.load() != from; });
    return count_.load();
  }

  // ---- the clipboard thread ----

  // One change of CLIPBOARD's owner, counted; the claim's own when it matches it.
  void moved(const XFixesSelectionNotifyEvent& notify) {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    if (claim_ && !claim_->counted && notify.subtype == XFixesSetSelectionOwnerNotify &&
        notify.owner == claim_->owner &&
        (claim_->time == CurrentTime || notify.selection_timestamp == claim_->time))
      claim_->counted = count_.load();
    changed_.notify_all();
  }

  void answer(CountRequests& requests) const {
    for (auto& request : requests) request->set_value(count_.load());
    requests.clear();
  }

  // While own() waits for the server's notice of its own change: the owner it
  // set and, once the notice is counted, the count it brought.
  void claim(Window owner, Time time) { claim_ = Claim{owner, time, std::nullopt}; }
  // The claim's count, once counted; the claim ends.
  std::optional<ChangeCount> settle() {
    const auto counted = claim_ ? claim_->counted : std::nullopt;
    claim_.reset();
    return counted;
  }

private:
  struct Claim {
    Window owner;
    Time time;
    std::optional<ChangeCount> counted;
  };
  std::atomic<ChangeCount> count_{0};
  std::mutex mutex_;  // waiters are woken under it
  std::condition_variable changed_;
  std::optional<Claim> claim_;  // the clipboard thread's
};

}  // namespace desktop::x11
