#pragma once
// Copy, paste and undo in the front application through its own shortcuts
// (Control+C, V and Z), with the user's clipboard put back around them, and
// whether its Copy menu item is enabled.
//
// Worker threads: each operation waits on the clipboard, the keyboard and
// other applications, so it must never run on the main thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/desktop.hpp"
#include "platform/clipboard.hpp"
#include "platform/key_holder.hpp"
#include "platform/selection.hpp"

namespace platform {

enum class ReplaceOutcome { Pasted, Copied };

// "pasted" or "copied", as the command answers it.
std::string_view to_string(ReplaceOutcome outcome);

// Asks the toast to give the keyboard back; run on the main thread.
using KeyRelease = std::function<KeyHolder()>;

// How long a paste waits after its write before it looks at the focus again.
inline constexpr std::chrono::milliseconds kPasteSettle{40};

// The selected text taken through Control+C (or the Copy menu item), with the
// user's clipboard put back. None after a line saying why.
std::optional<CopyRead> copy_selection(const desktop::Desktop& desktop, const KeyRelease& release,
                                       const config::Exclusions& excluded);

// Pastes `text` over the selection the source was read from, when the focus is
// still there. Every refusal leaves the text on the clipboard: Copied.
ReplaceOutcome replace_selection(const desktop::Desktop& desktop, const KeyRelease& release,
                                 const std::string& text, const std::optional<Source>& source,
                                 const config::Exclusions& excluded);

// Posts Control+Z when the focus is still where the last paste went; true once posted.
bool undo_in_front_app(const desktop::Desktop& desktop, const KeyRelease& release, const Source& source,
                       const config::Exclusions& excluded);

// Whether the front application's Copy item is enabled; false on a canvas page,
// where it says nothing about a selection.
bool copy_menu_enabled(const desktop::Desktop& desktop);

}  // namespace platform
