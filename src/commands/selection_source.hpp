#pragma once
// The registry that turns the place a text was taken from into a plain number,
// the sourceId, which travels to the core page and comes back with a replace
// or an undo; and the last paste, which is what an undo may undo.
//
// Any thread: every operation takes one of two short locks, never both.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "common/guarded.hpp"
#include "desktop/clock.hpp"
#include "platform/selection.hpp"

namespace commands {

struct Reads {
  struct Entry {
    std::uint64_t id = 0;
    platform::Source source;
  };
  std::deque<Entry> queue;  // oldest first
  std::uint64_t next = 0;   // the last id handed out
};

class SelectionSource {
public:
  static constexpr std::size_t kMaxReads = 16;
  // Older reads and pastes no longer resolve; exactly this old still does.
  static constexpr std::chrono::seconds kMaxAge{120};

  // The clock must outlive the registry.
  explicit SelectionSource(const desktop::Clock& clock) : clock_(clock) {}
  SelectionSource(const SelectionSource&) = delete;
  SelectionSource& operator=(const SelectionSource&) = delete;

  // Keeps the source under a new id: 1, 2, 3 ... never reused. The oldest
  // entry beyond the newest 16 goes, with its element references. A poisoned
  // lock keeps nothing and answers 0, which names no source.
  std::uint64_t mint(platform::Source source);

  // A copy of the source, holding its own references, while it is among the
  // newest 16 and taken at most 120 s ago; none otherwise, and for id 0.
  std::optional<platform::Source> get(std::uint64_t id) const;

  // Remembers a successful paste over the read `id`, replacing any earlier one.
  void record_paste(std::uint64_t id);
  void forget_paste();
  // The last paste's id and the time since it was recorded.
  std::optional<std::pair<std::uint64_t, std::chrono::nanoseconds>> pasted() const;

  enum class Slot { Reads, LastPaste };
  void poison_for_tests(Slot slot);

private:
  struct Paste {
    std::uint64_t id = 0;
    std::chrono::steady_clock::time_point at;
  };

  const desktop::Clock& clock_;
  ortavo::Guarded<Reads> reads_;
  ortavo::Guarded<std::optional<Paste>> last_paste_;
};

}  // namespace commands
