#pragma once
// A value behind a lock that remembers when a thread failed while holding it.
//
// C++ mutexes do not poison. A section that lets an exception escape marks the
// lock poisoned; later users see that and fall back instead of trusting a value
// that may be half written.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace ortavo {

template <typename T, typename Mutex = std::mutex>
class Guarded {
public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(const T&) under the (shared) lock; none when the lock is poisoned.
  template <typename Fn>
  auto read(Fn&& fn) const -> std::optional<decltype(fn(std::declval<const T&>()))> {
    auto lock = shared_lock();
    if (poisoned_) return std::nullopt;
    Poisoner p(*this);
    auto result = fn(value_);
    p.done();
    return result;
  }

  // Runs fn(T&) under the exclusive lock; false (and nothing run) when poisoned.
  template <typename Fn>
  bool write(Fn&& fn) {
    std::unique_lock lock(mutex_);
    if (poisoned_) return false;
    Poisoner p(*this);
    fn(value_);
    p.done();
    return true;
  }

  bool poisoned() const { return poisoned_; }

  // For tests: a thread fails while holding the lock, by the same path as a
  // real failure (an exception escaping the section); and the repair.
  void poison() {
    struct Failed {};
    try {
      write([](T&) { throw Failed{}; });
    } catch (const Failed&) {
    }
  }
  void heal_for_tests() { poisoned_ = false; }

private:
  // Marks the lock poisoned when the guarded section is left by an exception.
  class Poisoner {
  public:
    explicit Poisoner(const Guarded& g) : g_(g), uncaught_(std::uncaught_exceptions()) {}
    ~Poisoner() {
      if (!done_ && std::uncaught_exceptions() > uncaught_) g_.poisoned_ = true;
    }
    void done() { done_ = true; }

  private:
    const Guarded& g_;
    int uncaught_;
    bool done_ = false;
  };

  auto shared_lock() const {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>)
      return std::shared_lock(mutex_);
    else
      return std::unique_lock(mutex_);
  }

  mutable Mutex mutex_;
  mutable std::atomic<bool> poisoned_{false};
  T value_{};
};

template <typename T>
using SharedGuarded = Guarded<T, std::shared_mutex>;

}  // namespace ortavo
