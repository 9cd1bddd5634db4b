/*
 * Ties the platform's copy, replace and undo operations to the registry of sources. A copy mints
 * an id, a replace resolves that id and records the paste, and an undo goes ahead only for the
 * paste recorded last.
 */
#include "commands/selection_commands.hpp"

#include <utility>

namespace commands {

std::optional<platform::CopiedText> copy_and_mint(const desktop::Desktop& desktop,
                                                  const platform::KeyRelease& release, SelectionSource& sources,
                                                  const config::Exclusions& excluded) {
  auto copied = platform::copy_selection(desktop, release, excluded);
  if (!copied) return std::nullopt;
  // Only the source is moved here, so the text is still whole below. A poisoned registry gives id
  // 0: the text is returned all the same, but a replace with that id finds no source.
  const std::uint64_t id = sources.mint(std::move(copied->source));
  return platform::CopiedText{std::move(copied->text), id};
}

platform::ReplaceOutcome replace_and_record(const desktop::Desktop& desktop, const platform::KeyRelease& release,
                                            SelectionSource& sources, const std::string& text,
                                            std::uint64_t source_id, const config::Exclusions& excluded) {
  const auto source = sources.get(source_id);
  const auto outcome = platform::replace_selection(desktop, release, text, source, excluded);
  // A paste needs a resolved source, so the id recorded is never 0.
  if (outcome == platform::ReplaceOutcome::Pasted) sources.record_paste(source_id);
  return outcome;
}

bool undo_last_paste(const desktop::Desktop& desktop, const platform::KeyRelease& release,
                     SelectionSource& sources, std::uint64_t source_id, const config::Exclusions& excluded) {
  const auto pasted = sources.pasted();
  // With id 7 recorded, an undo for 6 stops here, as does one for 7 after 121 s.
  if (!pasted || source_id == 0 || pasted->first != source_id || pasted->second > SelectionSource::kMaxAge)
    return false;
  // The read behind the paste must still resolve too.
  const auto source = sources.get(source_id);
  if (!source) return false;
  const bool undone = platform::undo_in_front_app(desktop, release, *source, excluded);
  // Forgetting makes a repeated undo for the same id fail; an undo that did not succeed keeps the
  // record.
  if (undone) sources.forget_paste();
  return undone;
}

}  // namespace commands
