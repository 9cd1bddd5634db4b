#pragma once
// Runs a piece of work on the main thread and waits for its answer, never
// longer than the limit. On the main thread itself the work runs at once.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "desktop/clock.hpp"
#include "desktop/executor.hpp"
#include "diag/log.hpp"

namespace platform {

inline constexpr std::chrono::milliseconds kMainThreadLimit{2000};

namespace detail {

// One answer, sent once. The task owns the sending side: when the task is
// dropped unrun, the sender goes with it and wakes the waiter.
template <typename T>
struct Slot {
  explicit Slot(desktop::Clock& c) : clock(c) {}
  desktop::Clock& clock;  // lives as long as the process
  std::mutex mutex;
  std::optional<T> answer;
  bool closed = false;
};

template <typename T>
class Sender {
public:
  explicit Sender(std::shared_ptr<Slot<T>> slot) : slot_(std::move(slot)) {}
  Sender(Sender&&) noexcept = default;
  Sender(const Sender&) = delete;
  ~Sender() { close(std::nullopt); }
  void send(T value) { close(std::move(value)); }

private:
  void close(std::optional<T> value) {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mutex);
      if (!slot_->closed) {
        slot_->answer = std::move(value);
        slot_->closed = true;
      }
    }
    slot_->clock.notify();
    slot_.reset();
  }
  std::shared_ptr<Slot<T>> slot_;
};

}  // namespace detail

template <typename F, typename T = std::invoke_result_t<F&>>
std::optional<T> on_main(desktop::Executor& main, desktop::Clock& clock, F work,
                         std::chrono::milliseconds limit = kMainThreadLimit) {
  if (main.is_current()) return work();

  auto slot = std::make_shared<detail::Slot<T>>(clock);
  // The task owns the work and the sender, so a caller that stopped waiting
  // leaves nothing behind that the task still points into.
  auto task = std::make_shared<std::pair<F, detail::Sender<T>>>(std::move(work), detail::Sender<T>(slot));
  if (!main.post([task] { task->second.send(task->first()); })) {
    diag::log("native", "main thread is gone");
    return std::nullopt;
  }
  task.reset();

  auto closed = [&] {
    std::lock_guard lock(slot->mutex);
    return slot->closed;
  };
  clock.wait_until(clock.steady_now() + limit, closed);
  std::optional<T> answer;
  {
    std::lock_guard lock(slot->mutex);
    answer = std::move(slot->answer);
    // A late answer finds the slot closed and is dropped.
    slot->closed = true;
  }
  if (!answer) {
    diag::log("native", "main thread did not answer in time");
    return std::nullopt;
  }
  return answer;
}

}  // namespace platform
