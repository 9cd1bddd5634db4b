#pragma once
// The user's clipboard around the program's own use of it: a snapshot of every
// item, its restore, the program's own marked write, the plain-text read, the
// waits for a change, the snapshot that waits under the program's own write
// until its restore, the restores that run later, and the text of a double
// copy.
//
// The clipboard has its own thread (desktop::Clipboard), so these talk to it
// straight from the calling worker and never through the GTK thread, which a
// slow or huge clipboard owner would otherwise hold up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/desktop_state.hpp"
#include "desktop/desktop.hpp"
#include "platform/selection.hpp"

namespace platform {

struct CopyRead {
  std::string text;
  Source source;  // way Pasteboard
};

// A text just taken off the clipboard in `pid`, with where its focus is now.
Source pasteboard_source(const desktop::Desktop& desktop, std::int32_t pid);

// What a command answers the page for a text taken off the clipboard.
struct CopiedText {
  std::string text;
  std::uint64_t source_id = 0;
};
// Keys "text", "sourceId", in that order.
nlohmann::ordered_json to_json(const CopiedText& copied);

// The text of a double copy. With `after`, the copy must have moved the change
// count past it within 300 ms, or `mark` must vouch for a copy that left it
// unchanged. A worker thread.
std::optional<CopyRead> clipboard_text(const desktop::Desktop& desktop, std::optional<desktop::ChangeCount> after,
                                       std::optional<config::CopyMark> mark);

}  // namespace platform

namespace platform {

// Item data kept in one snapshot at most, summed over every item and type.
inline constexpr std::size_t kMaxSnapshotBytes = 67'108'864;

struct Looked {
  std::vector<desktop::ClipboardItem> items;
  desktop::ChangeCount change_count = 0;
  bool transient = false;  // an item of the program's own was skipped
  bool too_big = false;
  bool unreadable = false;  // the owner gave nothing to keep: items is empty
};

struct Kept {
  // How an empty board looked, so that its restore knows what to do.
  enum class Empty : std::uint8_t { HadItems = 0, WasEmpty = 1, OnlyTransient = 2 };
  std::vector<desktop::ClipboardItem> items;
  Empty empty = Empty::HadItems;
};
using SharedKept = std::shared_ptr<const Kept>;

struct Snapshot {
  SharedKept kept;  // null when the clipboard was too big to keep or could not be read
  desktop::ChangeCount change_count = 0;
  bool too_big = false;
};

// Every item the clipboard holds but the program's own, with a line for each
// type left out of it and why.
Looked snapshot_now(desktop::Clipboard& clipboard);
// Puts the snapshot back unless the change count has moved past `count`,
// checked and written in one step. False when it had moved: nothing changed.
bool restore_unless_changed(desktop::Clipboard& clipboard, const Kept& kept, desktop::ChangeCount count);
// Answers the change count after the write.
desktop::ChangeCount write_text(desktop::Clipboard& clipboard, const std::string& text);

Snapshot snapshot_for_restore(const desktop::Desktop& desktop);
// The snapshot a paste puts back and the paste's own write over it. The write
// goes in only over the contents the snapshot read: a copy made in between is
// read again rather than lost under the write and a restore of what came
// before it. `written` is the count of the write, none when it was refused.
struct Written {
  Snapshot snapshot;
  std::optional<desktop::ChangeCount> written;
};
Written snapshot_and_write(const desktop::Desktop& desktop, const std::string& text);

// For a result that cannot be pasted.
void leave_on_clipboard(const desktop::Desktop& desktop, const std::string& text);

struct Change {
  bool changed = false;
  desktop::ChangeCount latest = 0;
  bool operator==(const Change&) const = default;
};
inline constexpr std::chrono::milliseconds kChangeWaitMs{300};
// Waits up to kChangeWaitMs for the count to differ from `count`, woken by the change itself.
Change wait_for_change(const desktop::Desktop& desktop, desktop::ChangeCount count);

// The one process-wide slot of PENDING_SNAPSHOT: the user's clipboard that lies
// under the program's own write, with that write's change count. A poisoned
// slot reads as empty and stores nothing.
struct Pending {
  SharedKept kept;
  desktop::ChangeCount change_count = 0;
};
std::optional<Pending> pending_snapshot();
void remember_pending(SharedKept kept, desktop::ChangeCount count);
// Empties the slot only while it holds `count`, so that a later paste's pair stays.
void forget_pending(desktop::ChangeCount count);
void reset_pending_for_tests(bool poisoned = false);

// Waits for a paste's restore that is still due, so that its write is never
// taken for a copy of the application's. False when it did not come within
// kRestoreWaitMs. A worker thread.
inline constexpr std::chrono::milliseconds kRestoreWaitMs{1000};
bool let_pending_restore_finish(const desktop::Desktop& desktop);
// The count to wait past for a copy asked for at `count`: the count after our
// own restore when that restore wrote over `count`, else `count`.
desktop::ChangeCount past_our_restore(desktop::ChangeCount count);

enum class RestoreStart {
  Deferred,    // the clipboard's thread restores after the delay
  DoneInline,  // it could take no timer: restored on the caller, slot cleared
};
// After a paste: 300 ms later the snapshot goes back unless the clipboard moved
// past `count` (the program's own write), then the slot lets go of `count`.
// The paste has happened either way, so a timer that cannot be set does not
// fail it: the same restore runs on the caller instead.
RestoreStart defer_restore(const desktop::Desktop& desktop, SharedKept kept, desktop::ChangeCount count);

// After a copy that gave nothing in time: watches 1.5 s for a late copy and
// puts the snapshot back once it has landed, unless someone copied after it.
// False (with a line) when the watch cannot start.
bool defer_late_restore(const desktop::Desktop& desktop, SharedKept kept, desktop::ChangeCount count);

}  // namespace platform
