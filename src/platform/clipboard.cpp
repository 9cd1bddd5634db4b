#include "platform/clipboard.hpp"

#include <chrono>
#include <functional>
#include <limits>

#include "common/guarded.hpp"
#include "diag/log.hpp"
#include "platform/apps.hpp"
#include "platform/on_main.hpp"

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kRestoreDelayMs{300};
constexpr std::chrono::milliseconds kLateWatchMs{1500};
constexpr std::chrono::milliseconds kLatePollMs{50};
constexpr int kSnapshotAttempts = 3;
constexpr std::size_t kMaxSnapshotMegabytes = kMaxSnapshotBytes / (1024 * 1024);
// Type names come from the clipboard's owner: a line carries this much of one.
constexpr std::size_t kShownTypeBytes = 100;

void say(std::string_view line) { diag::log("native", line); }

ortavo::Guarded<std::optional<Pending>>& pending_slot() {
  static ortavo::Guarded<std::optional<Pending>> slot;
  return slot;
}

// The last write of a paste's restore: the count it wrote over (the paste's
// own) and the count it brought, which is no copy of anyone's.
struct Restored {
  desktop::ChangeCount over = 0;
  desktop::ChangeCount brought = 0;
};

ortavo::Guarded<std::optional<Restored>>& restored_slot() {
  static ortavo::Guarded<std::optional<Restored>> slot;
  return slot;
}

bool is_transient(const desktop::ClipboardItem& item) {
  for (const auto& entry : item.entries)
    if (entry.type == desktop::kTransientType) return true;
  return false;
}

// At most kShownTypeBytes, cut before a UTF-8 continuation byte.
std::string shown_type(const std::string& type) {
  if (type.size() <= kShownTypeBytes) return type;
  std::size_t end = kShownTypeBytes;
  while (end > 0 && (static_cast<unsigned char>(type[end]) & 0xC0) == 0x80) --end;
  return type.substr(0, end) + "...";
}

std::optional<std::pair<std::int32_t, AppInfo>> front_app(const desktop::Desktop& desktop) {
  desktop::Workspace* workspace = &desktop.workspace;
  auto front = on_main(desktop.main, desktop.clock, [workspace] { return frontmost_on_main(*workspace); });
  if (!front) return std::nullopt;
  return std::move(*front);
}

}  // namespace

Looked snapshot_now(desktop::Clipboard& clipboard) {
  auto read = clipboard.snapshot(kMaxSnapshotBytes);
  const std::string too_big_line =
      "the clipboard is past " + std::to_string(kMaxSnapshotMegabytes) + " MB, leaving it where it is";
  if (!read) {
    // Half-read contents must never be restored over the user's clipboard.
    say("could not read the clipboard, leaving it where it is: " + diag::cut(read.error()));
    return Looked{{}, clipboard.change_count(), false, false, true};
  }
  if (read->too_big) {
    say(too_big_line);
    return Looked{{}, read->change_count, false, true};
  }
  // One type that does not come must not lose the others: they are kept.
  for (const auto& left : read->left_out)
    say("the clipboard snapshot leaves out " + shown_type(left.type) + ": " + left.why);
  Looked looked{{}, read->change_count, false, false};
  std::size_t total = 0;
  for (auto& item : read->items) {
    if (is_transient(item)) {
      say("skipping a transient pasteboard item while snapshotting");
      looked.transient = true;
      continue;
    }
    for (const auto& entry : item.entries) {
      const std::size_t size = entry.data.size();
      total = size > std::numeric_limits<std::size_t>::max() - total ? std::numeric_limits<std::size_t>::max()
                                                                     : total + size;
      if (total > kMaxSnapshotBytes) {
        say(too_big_line);
        return Looked{{}, read->change_count, looked.transient, true};
      }
    }
    if (!item.entries.empty()) looked.items.push_back(std::move(item));
  }
  // Every type left out and nothing else: there is nothing to put back.
  if (looked.items.empty() && !read->left_out.empty()) looked.unreadable = true;
  return looked;
}

namespace {

// restore_unless_changed, answering the count after it: none when the count
// had moved, `count` itself when nothing was written.
std::optional<desktop::ChangeCount> put_back(desktop::Clipboard& clipboard, const Kept& kept,
                                             desktop::ChangeCount count) {
  if (kept.items.empty() && kept.empty == Kept::Empty::OnlyTransient) {
    if (clipboard.change_count() != count) return std::nullopt;
    say("the clipboard holds only our own write, so it is left as it is");
    return count;
  }
  // One step on the clipboard's thread: a copy made after the check would
  // otherwise be overwritten by the write.
  const auto written = clipboard.write_if_unchanged(count, kept.items);
  if (!written) {
    say("could not put the previous pasteboard contents back");
    return count;
  }
  if (!written->has_value()) return std::nullopt;
  if (kept.items.empty()) say("the clipboard was empty before, so it is empty again");
  return **written;
}

}  // namespace

bool restore_unless_changed(desktop::Clipboard& clipboard, const Kept& kept, desktop::ChangeCount count) {
  return put_back(clipboard, kept, count).has_value();
}

desktop::ChangeCount write_text(desktop::Clipboard& clipboard, const std::string& text) {
  if (auto written = clipboard.write({desktop::own_text_item(text)})) return *written;
  say("the pasteboard refused the write");
  return clipboard.change_count();
}

Snapshot snapshot_for_restore(const desktop::Desktop& desktop) {
  Looked looked = snapshot_now(desktop.clipboard);
  if (looked.too_big || looked.unreadable) return Snapshot{nullptr, looked.change_count, looked.too_big};
  auto pending = pending_snapshot();
  if (pending && looked.items.empty() && looked.transient && pending->change_count == looked.change_count) {
    say("the clipboard holds only our own write; keeping the snapshot underneath it");
    return Snapshot{std::move(pending->kept), pending->change_count};
  }
  const auto empty = !looked.items.empty() ? Kept::Empty::HadItems
                     : looked.transient    ? Kept::Empty::OnlyTransient
                                           : Kept::Empty::WasEmpty;
  return Snapshot{std::make_shared<const Kept>(Kept{std::move(looked.items), empty}), looked.change_count};
}

Written snapshot_and_write(const desktop::Desktop& desktop, const std::string& text) {
  const std::vector<desktop::ClipboardItem> ours{desktop::own_text_item(text)};
  Snapshot snapshot;
  for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
    const desktop::ChangeCount before = desktop.clipboard.change_count();
    snapshot = snapshot_for_restore(desktop);
    // A copy in the middle of the read spoils it; it is worth reading again.
    const bool spoiled = !snapshot.kept && !snapshot.too_big && snapshot.change_count != before;
    if (!spoiled) {
      const auto written = desktop.clipboard.write_if_unchanged(snapshot.change_count, ours);
      if (!written) {
        say("the pasteboard refused the write");
        return Written{std::move(snapshot), std::nullopt};
      }
      if (written->has_value()) return Written{std::move(snapshot), **written};
    }
    say("the clipboard changed while it was being kept, reading it again");
  }
  // Copies keep coming: the last one read is what comes back.
  const desktop::ChangeCount written = write_text(desktop.clipboard, text);
  if (written == snapshot.change_count) return Written{std::move(snapshot), std::nullopt};
  return Written{std::move(snapshot), written};
}

void leave_on_clipboard(const desktop::Desktop& desktop, const std::string& text) {
  write_text(desktop.clipboard, text);
}

Change wait_for_change(const desktop::Desktop& desktop, desktop::ChangeCount count) {
  const auto latest = desktop.clipboard.wait_for_change(count, kChangeWaitMs);
  return Change{latest != count, latest};
}

std::optional<Pending> pending_snapshot() {
  auto pending = pending_slot().read([](const std::optional<Pending>& slot) { return slot; });
  if (!pending) return std::nullopt;
  return std::move(*pending);
}

void remember_pending(SharedKept kept, desktop::ChangeCount count) {
  pending_slot().write([&](std::optional<Pending>& slot) { slot = Pending{std::move(kept), count}; });
}

void forget_pending(desktop::ChangeCount count) {
  pending_slot().write([&](std::optional<Pending>& slot) {
    if (slot && slot->change_count == count) slot.reset();
  });
}

void reset_pending_for_tests(bool poisoned) {
  restored_slot().write([](std::optional<Restored>& slot) { slot.reset(); });
  pending_slot().heal_for_tests();
  pending_slot().write([](std::optional<Pending>& slot) { slot.reset(); });
  if (poisoned) pending_slot().poison();
}

bool let_pending_restore_finish(const desktop::Desktop& desktop) {
  if (!pending_snapshot()) return true;
  say("the clipboard is still out for the last paste, waiting for it to come back");
  const auto deadline = desktop.clock.steady_now() + kRestoreWaitMs;
  if (desktop.clock.wait_until(deadline, [] { return !pending_snapshot(); })) return true;
  say("the clipboard did not come back from the last paste in time, so nothing is read off it");
  return false;
}

desktop::ChangeCount past_our_restore(desktop::ChangeCount count) {
  const auto restored = restored_slot().read([](const std::optional<Restored>& slot) { return slot; });
  if (!restored || !*restored || (*restored)->over != count) return count;
  return (*restored)->brought;
}

RestoreStart defer_restore(const desktop::Desktop& desktop, SharedKept kept, desktop::ChangeCount count) {
  desktop::Clipboard* clipboard = &desktop.clipboard;
  desktop::Clock* clock = &desktop.clock;
  auto restore = [clipboard, clock, kept, count] {
    const auto after = kept ? put_back(*clipboard, *kept, count) : std::optional{count};
    if (!after) say("the pasteboard changed meanwhile, leaving it alone");
    if (after && *after != count)
      restored_slot().write([&](std::optional<Restored>& slot) { slot = Restored{count, *after}; });
    forget_pending(count);
    // A copy waits for this restore before it reads anything.
    clock->notify();
  };
  // A timer on the clipboard's own thread: no thread to start for each paste.
  if (clipboard->later(kRestoreDelayMs, restore)) return RestoreStart::Deferred;
  // The paste was posted already: failing now would report a done paste as
  // failed and leave the slot set. The target reads the clipboard only when it
  // handles the keys, so the restore still waits its delay, here.
  say("could not set a timer for the clipboard restore, so it runs here");
  desktop.clock.sleep_for(kRestoreDelayMs);
  restore();
  return RestoreStart::DoneInline;
}

namespace {

// A late-copy watch between its looks, kept by the timer of its next look.
struct LateWatch {
  desktop::Clipboard* clipboard;
  const desktop::Clock* clock;
  SharedKept kept;
  desktop::ChangeCount count;  // at the snapshot
  std::chrono::steady_clock::time_point deadline;
  desktop::ChangeCount landing = 0;
  bool seen = false;
};

void end_late_watch(const LateWatch& watch) {
  if (!watch.seen) {
    say("copy: nothing ever landed, so the clipboard was never touched");
    return;
  }
  const std::string_view copied_after = "copy: somebody copied after the late one, leaving the clipboard alone";
  if (watch.clipboard->change_count() != watch.landing) {
    say(copied_after);
    return;
  }
  say("copy: putting the clipboard back after a late copy");
  // Checked again in the write itself, for a copy made since the look above.
  if (watch.kept && !restore_unless_changed(*watch.clipboard, *watch.kept, watch.landing)) say(copied_after);
}

void look_for_late_copy(const std::shared_ptr<LateWatch>& watch) {
  const auto now_count = watch->clipboard->change_count();
  // The first count past the snapshot is the late copy; a later one is the user's.
  if (!watch->seen) {
    watch->landing = now_count;
    watch->seen = now_count > watch->count;
  }
  if (watch->clock->steady_now() >= watch->deadline) return end_late_watch(*watch);
  // A clipboard that is shutting down takes no more timers: the watch ends
  // now, so a late copy still goes back before the clipboard is handed over.
  if (!watch->clipboard->later(kLatePollMs, [watch] { look_for_late_copy(watch); })) end_late_watch(*watch);
}

}  // namespace

bool defer_late_restore(const desktop::Desktop& desktop, SharedKept kept, desktop::ChangeCount count) {
  // On the clipboard's own timers, like a paste's restore: a thread of its own
  // could outlive the clipboard at exit.
  auto watch = std::make_shared<LateWatch>(LateWatch{&desktop.clipboard, &desktop.clock, std::move(kept), count,
                                                     desktop.clock.steady_now() + kLateWatchMs});
  watch->landing = count;
  if (desktop.clipboard.later(kLatePollMs, [watch] { look_for_late_copy(watch); })) return true;
  say("copy: could not start the late-copy watch, so a late copy stays on the clipboard");
  return false;
}

}  // namespace platform

namespace platform {

nlohmann::ordered_json to_json(const CopiedText& copied) {
  nlohmann::ordered_json out;
  out["text"] = copied.text;
  out["sourceId"] = copied.source_id;
  return out;
}

Source pasteboard_source(const desktop::Desktop& desktop, std::int32_t pid) {
  Focus where;
  if (auto focus = desktop.accessibility.focus_of(pid)) {
    if (focus->window) where.window = std::move(focus->window->element);
    where.field = std::move(focus->field);
  }
  return Source::now(desktop.clock, pid, Source::Way::Pasteboard, std::move(where));
}

std::optional<CopyRead> clipboard_text(const desktop::Desktop& desktop, std::optional<desktop::ChangeCount> after,
                                       std::optional<config::CopyMark> mark) {
  if (!after) {
    auto text = desktop.clipboard.plain_text();
    if (!text) return std::nullopt;
    auto front = front_app(desktop);
    if (!front) return std::nullopt;
    return CopyRead{std::move(*text), pasteboard_source(desktop, front->first)};
  }

  // Our own restore after a paste, due or done since the copy, is not the copy.
  if (!let_pending_restore_finish(desktop)) return std::nullopt;
  const desktop::ChangeCount from = past_our_restore(*after);
  const bool moved = wait_for_change(desktop, from).changed;
  auto front = front_app(desktop);
  if (!moved) {
    // Copying the same text again may leave the count where it was; the mark
    // of that copy, fresh and from the same application, vouches for it.
    const bool vouched = mark && front && mark->pid == front->first && mark->change_count == from &&
                         desktop.clock.steady_now() - mark->at <= std::chrono::seconds(1);
    if (!vouched) {
      say("double copy: the second copy produced nothing to work on");
      return std::nullopt;
    }
  }
  std::optional<std::int32_t> pid;
  if (mark)
    pid = mark->pid;
  else if (front)
    pid = front->first;
  if (!pid) return std::nullopt;
  auto text = desktop.clipboard.plain_text();
  if (!text) return std::nullopt;
  return CopyRead{std::move(*text), pasteboard_source(desktop, *pid)};
}

}  // namespace platform
