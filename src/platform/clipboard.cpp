#include "platform/clipboard.hpp"

#include <chrono>
#include <functional>
#include <limits>

#include "common/guarded.hpp"
#include "diag/log.hpp"
#include "platform/on_main.hpp"
#include "platform/apps.hpp"

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kChangePollMs{10};
constexpr std::chrono::milliseconds kRestoreDelayMs{300};
constexpr std::chrono::milliseconds kLateWatchMs{1500};
constexpr std::chrono::milliseconds kLatePollMs{50};
constexpr std::size_t kMaxSnapshotMegabytes = kMaxSnapshotBytes / (1024 * 1024);

void say(std::string_view line) { diag::log("native", line); }

ortavo::Guarded<std::optional<Pending>>& pending_slot() {
  static ortavo::Guarded<std::optional<Pending>> slot;
  return slot;
}

bool is_transient(const desktop::ClipboardItem& item) {
  for (const auto& entry : item.entries)
    if (entry.type == desktop::kTransientType) return true;
  return false;
}

std::optional<desktop::ChangeCount> change_count(const desktop::Desktop& desktop) {
  desktop::Clipboard* clipboard = &desktop.clipboard;
  return on_main(desktop.main, desktop.clock, [clipboard] { return clipboard->change_count(); });
}

std::optional<std::pair<std::int32_t, AppInfo>> front_app(const desktop::Desktop& desktop) {
  desktop::Workspace* workspace = &desktop.workspace;
  auto front = on_main(desktop.main, desktop.clock, [workspace] { return frontmost_on_main(*workspace); });
  if (!front) return std::nullopt;
  return std::move(*front);
}

std::optional<std::string> plain_text(const desktop::Desktop& desktop) {
  desktop::Clipboard* clipboard = &desktop.clipboard;
  auto text = on_main(desktop.main, desktop.clock, [clipboard] { return string_on_main(*clipboard); });
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

Looked snapshot_on_main(desktop::Clipboard& clipboard) {
  auto read = clipboard.snapshot(kMaxSnapshotBytes);
  const std::string too_big_line = "the clipboard is past " + std::to_string(kMaxSnapshotMegabytes) +
                                   " MB, leaving it where it is";
  if (!read) {
    // Half-read contents must never be restored over the user's clipboard.
    say("could not read the clipboard, leaving it where it is: " + read.error());
    return Looked{{}, clipboard.change_count(), false, true};
  }
  if (read->too_big) {
    say(too_big_line);
    return Looked{{}, read->change_count, false, true};
  }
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
  return looked;
}

void restore_on_main(desktop::Clipboard& clipboard, const Kept& kept) {
  if (kept.items.empty() && kept.empty == Kept::Empty::OnlyTransient) {
    say("the clipboard holds only our own write, so it is left as it is");
    return;
  }
  if (kept.items.empty()) {
    if (!clipboard.clear()) {
      say("could not put the previous pasteboard contents back");
      return;
    }
    say("the clipboard was empty before, so it is empty again");
    return;
  }
  // One write replaces the contents, so the clear is part of it.
  if (!clipboard.write(kept.items)) say("could not put the previous pasteboard contents back");
}

desktop::ChangeCount write_text_on_main(desktop::Clipboard& clipboard, const std::string& text) {
  if (!clipboard.write({desktop::own_text_item(text)})) say("the pasteboard refused the write");
  return clipboard.change_count();
}

std::optional<std::string> string_on_main(desktop::Clipboard& clipboard) { return clipboard.plain_text(); }

std::optional<Snapshot> snapshot_for_restore(const desktop::Desktop& desktop) {
  desktop::Clipboard* clipboard = &desktop.clipboard;
  auto looked = on_main(desktop.main, desktop.clock, [clipboard] { return snapshot_on_main(*clipboard); });
  if (!looked) return std::nullopt;
  if (looked->too_big) return Snapshot{nullptr, looked->change_count};
  auto pending = pending_snapshot();
  if (pending && looked->items.empty() && looked->transient && pending->change_count == looked->change_count) {
    say("the clipboard holds only our own write; keeping the snapshot underneath it");
    return Snapshot{std::move(pending->kept), pending->change_count};
  }
  const auto empty = !looked->items.empty() ? Kept::Empty::HadItems
                     : looked->transient    ? Kept::Empty::OnlyTransient
                                            : Kept::Empty::WasEmpty;
  return Snapshot{std::make_shared<const Kept>(Kept{std::move(looked->items), empty}), looked->change_count};
}

void leave_on_clipboard(const desktop::Desktop& desktop, const std::string& text) {
  desktop::Clipboard* clipboard = &desktop.clipboard;
  on_main(desktop.main, desktop.clock, [clipboard, text] { return write_text_on_main(*clipboard, text); });
}

Change wait_for_change(const desktop::Desktop& desktop, desktop::ChangeCount count) {
  const auto deadline = desktop.clock.steady_now() + kChangeWaitMs;
  auto latest = change_count(desktop);
  if (!latest) return Change{false, 0};
  while (*latest == count) {
    if (desktop.clock.steady_now() >= deadline) return Change{false, *latest};
    desktop.clock.sleep_for(kChangePollMs);
    auto next = change_count(desktop);
    if (!next) return Change{false, *latest};
    latest = next;
  }
  return Change{true, *latest};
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
  pending_slot().heal_for_tests();
  pending_slot().write([](std::optional<Pending>& slot) { slot.reset(); });
  if (poisoned) pending_slot().poison();
}

RestoreStart defer_restore(const desktop::Desktop& desktop, SharedKept kept, desktop::ChangeCount count) {
  auto restore = [desktop, kept = std::move(kept), count] {
    desktop.clock.sleep_for(kRestoreDelayMs);
    desktop::Clipboard* clipboard = &desktop.clipboard;
    on_main(desktop.main, desktop.clock, [clipboard, kept, count] {
      if (clipboard->change_count() != count)
        say("the pasteboard changed meanwhile, leaving it alone");
      else if (kept)
        restore_on_main(*clipboard, *kept);
      return true;
    });
    forget_pending(count);
  };
  if (desktop.spawner.spawn("ortavo-restore", restore)) return RestoreStart::Deferred;
  // The paste was posted already: failing now would report a done paste as
  // failed and leave the slot set. The target reads the clipboard only when it
  // handles the keys, so the restore still waits its delay, here.
  say("could not start a thread for the clipboard restore, so it runs here");
  restore();
  return RestoreStart::DoneInline;
}

bool defer_late_restore(const desktop::Desktop& desktop, SharedKept kept, desktop::ChangeCount count) {
  auto watch = [desktop, kept = std::move(kept), count] {
    const auto deadline = desktop.clock.steady_now() + kLateWatchMs;
    desktop::ChangeCount landing = count;
    bool seen = false;
    for (;;) {
      desktop.clock.sleep_for(kLatePollMs);
      const auto now_count = change_count(desktop);
      if (!now_count) return;
      // The first count past the snapshot is the late copy; a later one is the user's.
      if (!seen) {
        landing = *now_count;
        seen = *now_count > count;
      }
      if (desktop.clock.steady_now() >= deadline) break;
    }
    if (!seen) {
      say("copy: nothing ever landed, so the clipboard was never touched");
      return;
    }
    desktop::Clipboard* clipboard = &desktop.clipboard;
    on_main(desktop.main, desktop.clock, [clipboard, kept, landing] {
      if (clipboard->change_count() != landing) {
        say("copy: somebody copied after the late one, leaving the clipboard alone");
      } else {
        say("copy: putting the clipboard back after a late copy");
        if (kept) restore_on_main(*clipboard, *kept);
      }
      return true;
    });
  };
  if (desktop.spawner.spawn("ortavo-late-copy", std::move(watch))) return true;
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

std::optional<CopyRead> clipboard_text(const desktop::Desktop& desktop,
                                       std::optional<desktop::ChangeCount> after,
                                       std::optional<config::CopyMark> mark) {
  if (!after) {
    auto text = plain_text(desktop);
    if (!text) return std::nullopt;
    auto front = front_app(desktop);
    if (!front) return std::nullopt;
    return CopyRead{std::move(*text), pasteboard_source(desktop, front->first)};
  }

  const bool moved = wait_for_change(desktop, *after).changed;
  auto front = front_app(desktop);
  if (!moved) {
    // Copying the same text again may leave the count where it was; the mark
    // of that copy, fresh and from the same application, vouches for it.
    const bool vouched = mark && front && mark->pid == front->first && mark->change_count == *after &&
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
  auto text = plain_text(desktop);
  if (!text) return std::nullopt;
  return CopyRead{std::move(*text), pasteboard_source(desktop, *pid)};
}

}  // namespace platform
