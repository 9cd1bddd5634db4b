/*
 * Keeps recent sources under numeric ids, and the last paste, each behind its own lock. A poisoned
 * lock reads as nothing kept and drops writes, so callers see an absent source or paste.
 */
#include "commands/selection_source.hpp"

#include <algorithm>

namespace commands {

std::uint64_t SelectionSource::mint(platform::Source source) {
  std::uint64_t id = 0;
  // Through a poisoned lock `source` is left untouched and released on return.
  reads_.write([&](Reads& reads) {
    // Incremented before use, so ids start at 1 and 0 stays free to mean no source. Minting id 17
    // drops id 1.
    id = ++reads.next;
    reads.queue.push_back({id, std::move(source)});
    while (reads.queue.size() > kMaxReads) reads.queue.pop_front();
  });
  return id;
}

std::optional<platform::Source> SelectionSource::get(std::uint64_t id) const {
  // Read before the lock: an entry minted meanwhile is newer than this moment,
  // and its age clamps to zero.
  const auto now = clock_.steady_now();
  if (id == 0) return std::nullopt;
  auto found = reads_.read([&](const Reads& reads) -> std::optional<platform::Source> {
    const auto entry = std::ranges::find(reads.queue, id, &Reads::Entry::id);
    if (entry == reads.queue.end()) return std::nullopt;
    // Age runs from the time held in the source, not from the minting.
    const auto age = std::max(now - entry->source.at, std::chrono::steady_clock::duration::zero());
    if (age > kMaxAge) return std::nullopt;
    return entry->source;
  });
  // The outer optional is empty for a poisoned lock, the inner for an unknown or too old id; both
  // give none.
  return found ? std::move(*found) : std::nullopt;
}

void SelectionSource::record_paste(std::uint64_t id) {
  const auto now = clock_.steady_now();
  last_paste_.write([&](std::optional<Paste>& paste) { paste = Paste{id, now}; });
}

void SelectionSource::forget_paste() {
  last_paste_.write([](std::optional<Paste>& paste) { paste.reset(); });
}

std::optional<std::pair<std::uint64_t, std::chrono::nanoseconds>> SelectionSource::pasted() const {
  auto paste = last_paste_.read([](const std::optional<Paste>& p) { return p; });
  if (!paste || !*paste) return std::nullopt;
  // The clock is read after the copy, so the age counts up to this moment.
  return std::pair{(*paste)->id, std::chrono::nanoseconds(clock_.steady_now() - (*paste)->at)};
}

void SelectionSource::poison_for_tests(Slot slot) {
  if (slot == Slot::Reads)
    reads_.poison();
  else
    last_paste_.poison();
}

}  // namespace commands
