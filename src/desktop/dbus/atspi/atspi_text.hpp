#pragma once
// Reading an element's selection, shared by the focus search, whose
// questions for it may ride along with the focus's own. Internal to atspi/.

#include <optional>
#include <span>
#include <vector>

#include "desktop/dbus/atspi/atspi_session.hpp"

namespace desktop::atspi {

// The questions that read an element's first selection: the count, the first
// range, the length of the whole text and, where the selection is expected,
// the text there.
std::vector<AtspiAccessibility::Session::Question> selection_questions(std::optional<TextRange> expected);

// The selection from the answers to `selection_questions`.
std::optional<SelectedText> selection_from(AtspiAccessibility::Session& s, const Ref& ref,
                                           std::span<const Reply> answers, std::optional<TextRange> expected);

}  // namespace desktop::atspi
