#pragma once
// What the copy, replace and undo commands do with the selection-source
// registry around their platform operations, apart from the shell, so that
// their gates can be driven over the fake desktop.

#include <cstdint>
#include <optional>
#include <string>

#include "commands/selection_source.hpp"
#include "platform/clipboard.hpp"
#include "platform/edit.hpp"

namespace commands {

// The copied text under a newly minted id; none when nothing was copied.
std::optional<platform::CopiedText> copy_and_mint(const desktop::Desktop& desktop,
                                                  const platform::KeyRelease& release, SelectionSource& sources,
                                                  const config::Exclusions& excluded);

// Pastes over the read `source_id` names (0 or unresolved: no source, so the
// text stays on the clipboard), and records the paste when it happened.
platform::ReplaceOutcome replace_and_record(const desktop::Desktop& desktop, const platform::KeyRelease& release,
                                            SelectionSource& sources, const std::string& text,
                                            std::uint64_t source_id, const config::Exclusions& excluded);

// Undoes the last paste when `source_id` names it and both it and the read
// behind it are at most 120 s old; a posted undo forgets the paste.
bool undo_last_paste(const desktop::Desktop& desktop, const platform::KeyRelease& release,
                     SelectionSource& sources, std::uint64_t source_id, const config::Exclusions& excluded);

}  // namespace commands
